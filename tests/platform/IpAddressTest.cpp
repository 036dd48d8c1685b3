/*
 * Checks the address type that carries IPv4 and IPv6 alike, and the resolving and routing calls
 * built on it. Text is parsed, printed again and passed through socket structures to show that
 * nothing is lost on the way. The last test moves a thread into an empty network namespace to see
 * how a missing route is reported.
 */
#include "platform/ip_address.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "platform/net.h"

namespace {

using platform::IpAddress;
using platform::IpFamily;

TEST(IpAddress, ParsesBothFamiliesAndPrintsTheCompressedForm) {
  struct Case {
    const char* text;
    // When this is false the later fields are only placeholders, as the loop goes on to the next
    // case before reading them.
    bool parses;
    IpFamily family;
    const char* printed;
    const char* urlHost;
  };
  const Case cases[] = {
      {"192.0.2.7", true, IpFamily::V4, "192.0.2.7", "192.0.2.7"},
      {"2001:db8:0:0::1", true, IpFamily::V6, "2001:db8::1", "[2001:db8::1]"},
      {"[::1]", true, IpFamily::V6, "::1", "[::1]"},
      {"::ffff:192.0.2.7", true, IpFamily::V6, "::ffff:192.0.2.7", "[::ffff:192.0.2.7]"},
      {"[192.0.2.7]", false, IpFamily::V4, "", ""},  // brackets are for IPv6 only
      {"192.0.2", false, IpFamily::V4, "", ""},
      {"2001:db8::1::2", false, IpFamily::V4, "", ""},
      {"fe80::1%no-such-interface", false, IpFamily::V4, "", ""},
      {"example.test", false, IpFamily::V4, "", ""},
      {"", false, IpFamily::V4, "", ""},
  };
  for (const Case& c : cases) {
    IpAddress address;
    ASSERT_EQ(c.parses, IpAddress::Parse(c.text, &address)) << c.text;
    if (!c.parses) continue;
    EXPECT_EQ(c.family, address.family) << c.text;
    EXPECT_EQ(c.printed, address.Text()) << c.text;
    EXPECT_EQ(c.urlHost, address.UrlHost()) << c.text;
  }
  IpAddress v4;
  ASSERT_TRUE(IpAddress::Parse("10.1.2.3", &v4));
  // The number has the first octet in its highest byte: 10, 1, 2, 3 become 0A, 01, 02, 03.
  EXPECT_EQ(0x0A010203u, v4.IPv4());
  EXPECT_EQ(v4, IpAddress::FromIPv4(0x0A010203u));
}

TEST(IpAddress, SocketAddressesRoundTrip) {
  for (const char* text : {"198.51.100.9", "2001:db8::42"}) {
    IpAddress address;
    ASSERT_TRUE(IpAddress::Parse(text, &address));
    sockaddr_storage storage{};
    const socklen_t length = address.ToSockaddr(5300, &storage);
    // The returned length is that of the family's own structure, not of the larger storage, so it
    // can go straight to socket calls.
    EXPECT_EQ(address.family == IpFamily::V6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in), length);
    IpAddress back;
    ASSERT_TRUE(IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&storage), &back));
    EXPECT_EQ(address, back) << text;
    // Both structures place the port right after the 16-bit family, so the IPv4 view reads it for
    // IPv6 too.
    EXPECT_EQ(5300, ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)) << "port at the same offset";
  }
}

TEST(ResolveAddress, LiteralsOfTheOtherFamilyAreRefusedNotConverted) {
  IpAddress address;
  EXPECT_EQ(0u, platform::ResolveAddress("::1", IpFamily::V6, &address, 1000));
  EXPECT_EQ("::1", address.Text());
  // An IPv4 literal is not turned into a mapped IPv6 address; the caller gets "no data" instead.
  EXPECT_EQ(platform::kWsaNoData, platform::ResolveAddress("127.0.0.1", IpFamily::V6, &address, 1000));
  EXPECT_EQ(platform::kWsaNoData, platform::ResolveAddress("[::1]", IpFamily::V4, &address, 1000));
  EXPECT_EQ(platform::kWsaHostNotFound, platform::ResolveAddress("", IpFamily::V4, &address, 1000));
  // The .invalid domain is reserved and never resolves.
  EXPECT_EQ(platform::kWsaHostNotFound, platform::ResolveAddress("no-such-host.invalid", IpFamily::V4, &address, 2000));
}

// A fresh network namespace has only a loopback that is down: no route of either family.
TEST(RouteTo, FindsTheSourceAddressAndReportsAMissingRoute) {
  IpAddress source;
  IpAddress destination;
  ASSERT_TRUE(IpAddress::Parse("127.0.0.1", &destination));
  EXPECT_EQ(0u, platform::RouteTo(destination, &source));
  EXPECT_EQ("127.0.0.1", source.Text());

  // Starting at 1 keeps a call that never ran from looking like success, which is 0.
  std::uint32_t inside4 = 1;
  std::uint32_t inside6 = 1;
  bool isolated = false;
  // unshare changes only the calling thread, so a short-lived thread keeps the other tests on the
  // machine's network. The join makes its results readable here.
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    isolated = true;
    IpAddress far4;
    IpAddress far6;
    IpAddress ignored;
    IpAddress::Parse("192.0.2.1", &far4);
    IpAddress::Parse("2001:db8::1", &far6);
    inside4 = platform::RouteTo(far4, &ignored);
    inside6 = platform::RouteTo(far6, &ignored);
  }).join();
  // The skip has to stand in the test body, because it returns from the function it is in.
  if (!isolated) GTEST_SKIP() << "cannot make a network namespace (needs root)";
  EXPECT_EQ(10051u, inside4);
  EXPECT_EQ(10051u, inside6);
}

}  // namespace
