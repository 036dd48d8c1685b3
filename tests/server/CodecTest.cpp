// URL encoding, address splitting and MD5 digest texts.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "agent/server/CMD5Checksum.h"
#include "agent/server/CURLEncode.h"
#include "agent/server/UrlSplit.h"
#include "support/TempRoot.h"

namespace {

// The input is UTF-16 because the encoder is checked one 16-bit unit at a time; the expected text
// is plain ASCII.
struct EncodeCase {
  std::u16string input;
  std::string expected;
};

// Each unsafe unit becomes a percent sign and its value in uppercase hex, with at least two digits
// and no upper padding. So 0x09 gives %09, 0xE9 gives %E9 and 0x20AC gives %20AC, not the three
// UTF-8 bytes of that character. Letters, digits, dot, hyphen and underscore pass through, while
// the tilde is encoded.
TEST(URLEncodeTest, EncodesUnsafeUnitsAndCopiesSafeOnes) {
  const EncodeCase cases[] = {
      {u"a b,c", "a%20b%2Cc"},
      {u"\r\n", "%0D%0A"},
      {u"it's", "it%27s"},
      {u"Az09-._", "Az09-._"},
      {u"\x20AC", "%20AC"},          // above 255: every hex digit
      {u"\x0100", "%100"},
      {u"\x09", "%09"},              // below 16: leading zero
      {u"{|}~\x7F", "%7B%7C%7D%7E%7F"},
      {u"\x00E9", "%E9"},
      {u"\"'<>%\\^[]`+$,@:;/!#?=&",
       "%22%27%3C%3E%25%5C%5E%5B%5D%60%2B%24%2C%40%3A%3B%2F%21%23%3F%3D%26"},
      {u"", ""},
  };
  for (const EncodeCase& c : cases) {
    EXPECT_EQ(CURLEncode::Encode(std::u16string_view(c.input)), c.expected) << c.expected;
  }
}

TEST(URLEncodeTest, EightBitFormReadsUtf8) {
  // The bytes C3 A9 are first joined into the unit 0x00E9 and E2 82 AC into 0x20AC, and then
  // encoded as above. The %20 in the middle is the space; the next %20AC is one unit.
  EXPECT_EQ(CURLEncode::Encode(std::string_view("caf\xC3\xA9 \xE2\x82\xAC")), "caf%E9%20%20AC");
}

// The object is kept without its leading slash, and the request URL puts it back. Port 0 means
// that no usable port was written, and the request URL then leaves the port out.
struct SplitCase {
  std::string url;
  std::string server;
  unsigned port;
  std::string object;
  std::string query;
  std::string requestUrl;
};

// The object keeps the whole text after the host, while the query stops at a slash:
// "host:8080?a=1/b" gives the object "?a=1/b" but the query "a=1". A port that is not a number, as
// in "host:abc/x", counts as absent and still leaves portValid true.
TEST(UrlSplitTest, SplitsServerPortObjectAndQuery) {
  const SplitCase cases[] = {
      {"host:81/path?x=y", "host", 81, "path?x=y", "x=y", "http://host:81/path?x=y"},
      {"http://host/a/b?c=d&e=f", "host", 0, "a/b?c=d&e=f", "c=d&e=f", "http://host/a/b?c=d&e=f"},
      {"http://host", "host", 0, "", "", "http://host/"},
      {"host/", "host", 0, "", "", "http://host/"},
      {"host:abc/x", "host", 0, "x", "", "http://host/x"},
      // A query written after the host stays off the host name.
      {"http://host?a=1", "host", 0, "?a=1", "a=1", "http://host/?a=1"},
      {"host:8080?a=1/b", "host", 8080, "?a=1/b", "a=1", "http://host:8080/?a=1/b"},
      // An IPv6 literal keeps its brackets; only the colon after them starts the port.
      {"http://[::1]:8080/x?a=1", "[::1]", 8080, "x?a=1", "a=1", "http://[::1]:8080/x?a=1"},
      {"[fd00:1::2]/gateway", "[fd00:1::2]", 0, "gateway", "", "http://[fd00:1::2]/gateway"},
      {"http://[::ffff:10.0.0.1]?a=1", "[::ffff:10.0.0.1]", 0, "?a=1", "a=1", "http://[::ffff:10.0.0.1]/?a=1"},
  };
  for (const SplitCase& c : cases) {
    SplitUrl split = SplitHttpUrl(c.url);
    EXPECT_EQ(split.server, c.server) << c.url;
    EXPECT_EQ(split.port, c.port) << c.url;
    EXPECT_EQ(split.object, c.object) << c.url;
    EXPECT_EQ(split.query, c.query) << c.url;
    EXPECT_TRUE(split.portValid) << c.url;
    EXPECT_EQ(RequestUrlOf(split), c.requestUrl) << c.url;
  }
}

TEST(UrlSplitTest, PortBeyondSixteenBitsOrOtherSchemesAreInvalid) {
  EXPECT_FALSE(SplitHttpUrl("host:70000/x").portValid);
  EXPECT_TRUE(SplitHttpUrl("host:65535/x").portValid);
  EXPECT_FALSE(SplitHttpUrl("https://host/x").schemeValid);
  EXPECT_TRUE(SplitHttpUrl("host/x?next=https://other/").schemeValid);
}

// Brackets, user name, password and port are dropped, and %25 before an IPv6 zone turns back into
// a percent sign. A missing closing bracket still gives the address, and a URL without a host
// gives an empty text.
TEST(UrlSplitTest, HostOfUrlIsWhatTheResolverTakes) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://[::1]:8080/x", "::1"},
      {"HTTPS://user:pw@[fe80::1%25eth0]:443/", "fe80::1%eth0"},
      {"http://name.example:81/a.gif", "name.example"},
      {"https://10.0.0.1?next=http://other/", "10.0.0.1"},
      {"host:81/path?to=https://other/", "host"},
      {"http://[::1", "::1"},
      {"http:///x", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(host, HostOfUrl(url)) << url;
}

TEST(MD5ChecksumTest, BufferDigestsAreLowercaseHex) {
  EXPECT_EQ(CMD5Checksum::GetMD5(std::string_view("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(CMD5Checksum::GetMD5(std::string_view("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(CMD5Checksum::GetMD5(std::string_view("message digest")), "f96b697d7cb7938d525a2f31aaf161d0");
  // The length is given because a literal with a leading zero byte would otherwise make an empty
  // string.
  const std::string binary("\0\xff\0", 3);
  EXPECT_EQ(CMD5Checksum::GetMD5(binary.data(), binary.size()), CMD5Checksum::GetMD5(binary));
}

TEST(MD5ChecksumTest, FileDigestMatchesBufferAcrossPieceBoundaries) {
  testsupport::TempRoot root;
  // The sizes cover an empty file, exactly 1024 bytes, one byte more, and 5000 bytes, which is
  // four times 1024 and a rest of 904.
  for (std::size_t size : {std::size_t{0}, std::size_t{1024}, std::size_t{1025}, std::size_t{5000}}) {
    std::string content(size, '\0');
    // The cast keeps the low byte, so index 37 gives 259 and is stored as 3. The pattern passes
    // through all 256 byte values, zero bytes included, before it repeats.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7);
    const std::string path = root.Join("piece" + std::to_string(size));
    ASSERT_TRUE(testsupport::WriteFile(path, content));
    std::string digest;
    EXPECT_EQ(CMD5Checksum::GetFileMD5(path, &digest), S_OK);
    EXPECT_EQ(digest, CMD5Checksum::GetMD5(content)) << size;
  }
}

TEST(MD5ChecksumTest, FileErrorsReachTheCaller) {
  testsupport::TempRoot root;
  // The old text shows that a failed call empties the digest rather than leaving an earlier result
  // for the caller to take as new.
  std::string digest = "stale";
  EXPECT_EQ(CMD5Checksum::GetFileMD5(root.Join("missing"), &digest), HResultFromWin32(2));
  EXPECT_TRUE(digest.empty());
  // A folder opens but cannot be read.
  EXPECT_TRUE(Failed(CMD5Checksum::GetFileMD5(root.path(), &digest)));
}

}  // namespace
