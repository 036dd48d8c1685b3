/*
 * Checks that CIni reads and writes INI files by its rules, using small files in a temporary
 * folder. The fixture writes one sample before each test and keeps a CIni on its path; tests that
 * need other content overwrite that file, and the same object must then read the new text. Reading
 * comes first, from strings and numbers to key lists, then damaged or absent files. The write
 * tests compare the raw file as well, since the lines around a change must survive, and the last
 * test lets a reader race a writer.
 */
#include "agent/foundation/CIni.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/TempRoot.h"

namespace {

// The write test searches for exact runs of these lines, such as "Key=other" directly before
// "[MAIN]", so a line added there breaks it. The second Dup and the second Main differ from the
// first in case only.
const char* const kSample =
    "; leading comment\r\n"
    "[Main]\r\n"
    "  Name  =  value with blanks  \r\n"
    "Quoted = \"quoted text\"\r\n"
    "Single='single'\r\n"
    "Mismatch=\"left only\r\n"
    "Empty=\r\n"
    "Dup=first\r\n"
    "dup=second\r\n"
    "Neg=-1\r\n"
    "Hex=ff\r\n"
    "Hex0x=0x1F\r\n"
    "Bin=101\r\n"
    "Oct=17\r\n"
    "Big=4294967296\r\n"
    "BigNeg=-4294967296\r\n"
    "Plus=+42\r\n"
    "Junk=12abc\r\n"
    "Lead=   7\r\n"
    "TwoSigns=--5\r\n"
    "Yes=YES\r\n"
    "True=true\r\n"
    "Zero=0\r\n"
    "Two=2\r\n"
    "No=no\r\n"
    ";Commented=1\r\n"
    "NoEquals\r\n"
    "\t[ Other ]\r\n"
    "Key=other\r\n"
    "[MAIN]\r\n"
    "Late=from the duplicate section\r\n"
    "Name=from the duplicate section\r\n";

class CIniTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testsupport::WriteFile(path, kSample)); }
  // Initialised from the top down: path needs root, and ini needs path. The file does not exist
  // yet when ini is made; SetUp writes it afterwards.
  testsupport::TempRoot root;
  std::string path = root.Join("sample.ini");
  CIni ini{path.c_str()};
};

struct StringCase {
  const char* section;
  const char* key;
  const char* def;
  const char* expected;
};

TEST_F(CIniTest, GetStringFollowsTheProfileRules) {
  // Quotes go only as a matching pair. A key with an empty value, or a line without an equals
  // sign, counts as present and gives an empty string, not the default.
  const StringCase cases[] = {
      {"main", "NAME", "d", "value with blanks"},  // names ignore case, blanks dropped
      {"Main", " Name ", "d", "value with blanks"},
      {"Main", "Quoted", "d", "quoted text"},
      {"Main", "Single", "d", "single"},
      {"Main", "Mismatch", "d", "\"left only"},
      {"Main", "Empty", "d", ""},
      {"Main", "Dup", "d", "first"},  // the first of duplicate keys wins
      {"Main", "Late", "d", "d"},     // a duplicate section is never read
      {"Main", "Commented", "d", "d"},
      {"Main", "NoEquals", "d", ""},
      {"Other", "Key", "d", "other"},
      {"Main", "Missing", "fallback", "fallback"},
      {"Main", "Missing", nullptr, ""},
      {"Nowhere", "Key", "d", "d"},
      {nullptr, "Key", "d", "d"},
      {"Main", nullptr, "d", "d"},
  };
  for (const auto& c : cases) {
    // The null names are replaced for the message, since a null char pointer must not be streamed.
    EXPECT_EQ(c.expected, ini.GetString(c.section, c.key, c.def))
        << (c.section ? c.section : "(null)") << "/" << (c.key ? c.key : "(null)");
  }
}

TEST_F(CIniTest, GetIntUsesTheUnsignedConversion) {
  // Digits are read up to the first that does not fit, so "12abc" is 12 and "--5" is 0. A value
  // past 32 bits, like 4294967296, becomes the largest unsigned number, which is -1 as an int. The
  // default 99 is for empty or missing values, not for text without digits.
  struct Case {
    const char* key;
    int base;
    int expected;
  } const cases[] = {
      {"Neg", 10, -1},        {"Hex", 16, 255},     {"Hex0x", 16, 31}, {"Bin", 2, 5},
      {"Oct", 8, 15},         {"Big", 10, -1},      {"BigNeg", 10, -1}, {"Plus", 10, 42},
      {"Junk", 10, 12},       {"Lead", 10, 7},      {"TwoSigns", 10, 0}, {"Hex", 7, 0},  // base 7 means 10
      {"Empty", 10, 99},      {"Missing", 10, 99},  {"Name", 10, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, ini.GetInt("Main", c.key, 99, c.base)) << c.key << " base " << c.base;
}

TEST_F(CIniTest, GetIntReadsAtMost64Characters) {
  // Short is 63 zeros and a 5, 64 characters in all, and reads as 5. Long has one zero more, so
  // its 5 is cut off and 0 remains, not the default.
  ASSERT_TRUE(testsupport::WriteFile(path, "[S]\nShort=" + std::string(63, '0') + "5\nLong=" + std::string(64, '0') + "5\n"));
  EXPECT_EQ(5, ini.GetInt("S", "Short", -7, 10));
  EXPECT_EQ(0, ini.GetInt("S", "Long", -7, 10));
}

// What GetInt would wrap or saturate is reported instead; in range reads as GetInt.
TEST(CIniNumbers, OverflowingNumbersAreReportedNotWrapped) {
  // 4294967356 is 4294967296 + 60 and would wrap to a harmless-looking 60. Text without a number
  // is no overflow: it succeeds with 0.
  struct Case {
    const char* text;
    bool fitsInt;
    std::int64_t value;
  } const cases[] = {
      {"60", true, 60},           {" -5", true, -5},          {"+7x", true, 7},
      {"2147483647", true, 2147483647}, {"-2147483648", true, -2147483648LL},
      {"2147483648", false, 0},   {"-2147483649", false, 0},  {"4294967356", false, 0},
      {"99999999999", false, 0},  {"9999999999999999999999999999999999999999", false, 0},
      {"", true, 0},              {"junk", true, 0},
  };
  for (const Case& c : cases) {
    // A start value that no case expects, so a success that stored nothing is noticed.
    std::int64_t value = -99;
    EXPECT_EQ(c.fitsInt, CIni::ParseDecimal(c.text, INT32_MIN, INT32_MAX, &value)) << c.text;
    if (c.fitsInt) {
      EXPECT_EQ(c.value, value) << c.text;
      EXPECT_EQ(c.value, CIni::ConvertUnsigned(c.text, 10)) << c.text;
    }
  }
  std::int64_t id = 0;
  // The range comes from the caller: an unsigned 32-bit id may go past the int limit, while -1 is
  // refused instead of turning into 4294967295.
  EXPECT_TRUE(CIni::ParseDecimal("4294967295", 0, UINT32_MAX, &id));
  EXPECT_EQ(4294967295LL, id);
  EXPECT_FALSE(CIni::ParseDecimal("4294967296", 0, UINT32_MAX, &id));
  EXPECT_FALSE(CIni::ParseDecimal("-1", 0, UINT32_MAX, &id));
}

TEST_F(CIniTest, GetBool) {
  // Any number but 0 is true, negative ones included. Empty is tried with both defaults because it
  // must return whichever is given.
  struct Case {
    const char* key;
    bool def;
    bool expected;
  } const cases[] = {{"Yes", false, true}, {"True", false, true}, {"Two", false, true},    {"Neg", false, true},
                     {"Zero", true, false}, {"No", true, false},  {"Empty", true, true},  {"Empty", false, false},
                     {"Missing", true, true}};
  for (const auto& c : cases) EXPECT_EQ(c.expected, ini.GetBool("Main", c.key, c.def)) << c.key;
}

TEST_F(CIniTest, KeyNamesAndSectionLines) {
  ASSERT_TRUE(testsupport::WriteFile(path, "[Keys]\n first \t= 1\nsecond=2\n; note=3\nlonely\n=orphan\nthird =3\n[Next]\nx=1\n"));
  // The old entry must be gone afterwards: the list is replaced, not extended. Lines with no
  // equals sign or no name before it give no key.
  std::vector<std::string> names{"stale"};
  ini.GetKeyNames("KEYS", &names);
  EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), names);

  // Unlike the key list, the section keeps "lonely" and "=orphan" and drops only the comment and
  // leading blanks. Each line ends in a NUL and one more closes the list; that last one is the
  // literal's own.
  const char kExpected[] = "first \t= 1\0second=2\0lonely\0=orphan\0third =3\0";
  const std::string expected(kExpected, sizeof kExpected);  // with the final NUL
  ASSERT_EQ(expected.size(), ini.GetSection("Keys", nullptr, 0)) << "size needed, final NUL included";
  std::vector<char> buffer(expected.size(), 'x');
  // With a buffer the result leaves out the final NUL, while the size query above includes it.
  EXPECT_EQ(expected.size() - 1, ini.GetSection("Keys", buffer.data(), buffer.size()));
  EXPECT_EQ(expected, std::string(buffer.data(), buffer.size()));

  // The first line takes 11 bytes with its NUL. The second needs 9 and the closing NUL 1, together
  // 21 of 16, so it is left out whole rather than cut.
  std::vector<char> small(16, 'x');  // room for "first \t= 1" and "second" does not fit
  EXPECT_EQ(11u, ini.GetSection("Keys", small.data(), small.size()));
  EXPECT_EQ(std::string("first \t= 1\0\0", 12), std::string(small.data(), 12));
}

TEST_F(CIniTest, ValuesOfAnyLengthAndWideText) {
  const std::string value2000(2000, 'v');
  const std::string line100k(100000, 'w');
  // The literal is split before the e, which would otherwise be read as part of the hex escape.
  ASSERT_TRUE(testsupport::WriteFile(path, "[S]\nLong=" + value2000 + "\nHuge=" + line100k + "\nText=Gr\xC3\xBC\xC3\x9F" "e\n"));
  EXPECT_EQ(value2000, ini.GetString("S", "Long", ""));
  EXPECT_EQ(line100k, ini.GetString("S", "Huge", ""));
  EXPECT_EQ(u"Gr\u00FC\u00DFe", ini.GetStringW("S", "Text", u"d"));
  EXPECT_EQ(u"d", ini.GetStringW("S", "Missing", u"d"));
}

TEST_F(CIniTest, BadFilesGiveDefaults) {
  // A fixed seed gives the same garbage on every run. Opening brackets are replaced so that it
  // cannot form a section by chance.
  std::mt19937 random(12345);
  std::string garbage;
  for (int i = 0; i < 20000; ++i) {
    char c = static_cast<char>(random() & 0xFF);
    garbage.push_back(c == '[' ? 'x' : c);
  }
  ASSERT_TRUE(testsupport::WriteFile(path, garbage + "\n[S]\nk=v\n"));
  EXPECT_EQ("v", ini.GetString("S", "k", "d")) << "a section after binary garbage is still found";
  EXPECT_EQ("d", ini.GetString("T", "k", "d"));

  ASSERT_TRUE(testsupport::WriteFile(path, "k=v\nother=1\n"));
  EXPECT_EQ("d", ini.GetString("", "k", "d")) << "keys outside any section belong to none";
  std::vector<std::string> names;
  ini.GetKeyNames("", &names);
  EXPECT_TRUE(names.empty());

  CIni missing(root.Join("absent.ini").c_str());
  EXPECT_EQ("d", missing.GetString("S", "k", "d"));
  EXPECT_EQ(3, missing.GetInt("S", "k", 3, 10));
  CIni none;
  EXPECT_FALSE(none.HasPath());
  EXPECT_EQ("d", none.GetString("S", "k", "d"));
  none.SetPath(path.c_str());
  EXPECT_EQ(path, none.GetPath());
  none.SetPath(nullptr);
  EXPECT_FALSE(none.HasPath());
}

TEST_F(CIniTest, WriteStringKeepsTheRestOfTheFile) {
  // The first Dup line is replaced with the name as spelled in the call, hence "dup=changed" in
  // the file.
  ASSERT_TRUE(ini.WriteString("main", "dup", "changed"));
  // A null value writes "Added=" with nothing behind it; the key then reads as empty, not as
  // missing.
  ASSERT_TRUE(ini.WriteString("Other", "Added", nullptr));
  ASSERT_TRUE(ini.WriteString("New", "Fresh", "1"));
  EXPECT_EQ("changed", ini.GetString("Main", "Dup", ""));
  EXPECT_EQ("", ini.GetString("Other", "Added", "missing"));
  EXPECT_EQ("1", ini.GetString("New", "Fresh", ""));
  EXPECT_EQ("other", ini.GetString("Other", "Key", ""));

  const std::string text = testsupport::ReadFile(path);
  EXPECT_NE(std::string::npos, text.find("; leading comment\r\n[Main]\r\n")) << text;
  EXPECT_NE(std::string::npos, text.find("\r\ndup=changed\r\ndup=second\r\n")) << "only the first duplicate is rewritten";
  EXPECT_NE(std::string::npos, text.find("Key=other\r\nAdded=\r\n[MAIN]\r\n")) << "added inside its own section";
  EXPECT_NE(std::string::npos, text.find("Late=from the duplicate section\r\n"));
  EXPECT_NE(std::string::npos, text.find("[New]\r\nFresh=1\r\n")) << "line ends follow the file";
  EXPECT_EQ(std::string::npos, text.find("\n\n"));

  // A line break in the value would start a new line, and an equals sign in the name would be read
  // back as a shorter key.
  EXPECT_FALSE(ini.WriteString("Main", "Name", "two\nlines"));
  EXPECT_FALSE(ini.WriteString("Main", "a=b", "x"));
  EXPECT_FALSE(ini.WriteString(nullptr, "k", "x"));
  EXPECT_EQ(text, testsupport::ReadFile(path)) << "refused writes leave the file alone";

  CIni created(root.Join("sub-less.ini").c_str());
  ASSERT_TRUE(created.WriteString("S", "k", "v"));
  // With no existing line ends to follow, a new file gets plain \n.
  EXPECT_EQ("[S]\nk=v\n", testsupport::ReadFile(root.Join("sub-less.ini")));
}

// A reader never sees a half-written file while another thread keeps rewriting it.
TEST_F(CIniTest, ReadersSeeWholeFilesWhileTheFileIsReplaced) {
  // Each value is one letter repeated, so a mixed or shortened read equals neither. The first is
  // written before the thread starts, so the key is there from the first read.
  const std::string a(50000, 'a'), b(50000, 'b');
  ASSERT_TRUE(ini.WriteString("Main", "Big", a.c_str()));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The writer has an object of its own; the two threads share only the file.
    CIni other(path.c_str());
    for (int i = 0; i < 300 && !stop; ++i) other.WriteString("Main", "Big", (i % 2) ? a.c_str() : b.c_str());
  });
  // Counted instead of asserted in the loop, because leaving early would skip the join.
  int odd = 0;
  for (int i = 0; i < 300; ++i) {
    std::string value = ini.GetString("Main", "Big", "missing");
    if (value != a && value != b) ++odd;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(0, odd);
  EXPECT_EQ("value with blanks", ini.GetString("Main", "Name", ""));
}

}  // namespace
