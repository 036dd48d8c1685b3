/*
 * Checks how a time_t and its registry text are turned into each other. The first test hands text
 * straight to the parser and compares the exact error wording. The second goes through the
 * registry in a temporary root, writing in one time zone and reading in another. It changes
 * process-wide state on the way, and at the end puts TZ back and clears the debug sink.
 */
#include "agent/foundation/RegistryDate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/RegistryKeys.h"
#include "platform/debug_output.h"
#include "support/TempRoot.h"

namespace {

TEST(RegistryDate, TextFormAndCorruptionMessages) {
  // The text puts the day first, while the messages list year, month, day, hour, minute. Month 13,
  // hour 24 and year 2037 are refused as invalid data, while 31 February, day 0 and year 1899 are
  // reported as a CTime exception. A year too large for 32 bits shows up as 0 in the message.
  struct Case {
    const char* text;
    bool ok;
    const char* message;  // the error's text when not ok
  } cases[] = {
      {"5/3/2009 7:04 GMT", true, ""},
      {"31/12/2036 23:59 GMT", true, ""},
      {"31/2/2010 10:00 GMT", false, "Registry date is corrupt (CTime exception). Date values 2010, 2, 31, 10, 0"},
      {"1/13/2010 10:00 GMT", false, "Registry date is corrupt (invalid data). Date values 2010, 13, 1, 10, 0"},
      {"1/1/2037 00:00 GMT", false, "Registry date is corrupt (invalid data). Date values 2037, 1, 1, 0, 0"},
      {"1/1/2010 24:00 GMT", false, "Registry date is corrupt (invalid data). Date values 2010, 1, 1, 24, 0"},
      {"1/1/1899 10:00 GMT", false, "Registry date is corrupt (CTime exception). Date values 1899, 1, 1, 10, 0"},
      {"0/1/2010 10:00 GMT", false, "Registry date is corrupt (CTime exception). Date values 2010, 1, 0, 10, 0"},
      {"1/1/2010", false, "Registry date is corrupt (invalid number of tokens)"},
      {"1/1/99999999999 1:1", false, "Registry date is corrupt (invalid data). Date values 0, 1, 1, 1, 1"},
  };
  for (const auto& c : cases) {
    std::time_t t = 0;
    std::string error;
    EXPECT_EQ(c.ok, ParseRegistryDateText(c.text, &t, &error)) << c.text;
    if (!c.ok) {
      EXPECT_EQ(c.message, error) << c.text;
    }
  }
  // The hour is padded to two digits, the day and month are not.
  EXPECT_EQ("5/3/2009 07:04 GMT", FormatRegistryDate(1236236640));  // 2009-03-05 07:04:00 UTC
}

TEST(RegistryDate, WriteThenReadGivesTheSameMinuteInAnyTimeZone) {
  testsupport::TempRoot root;
  platform::SetDebugOutputSink([](const std::string&) {});
  CRegHelper::SetDefaultRoot(platform::RegRoot::LocalMachine);
  // Kept as a copy because setenv may invalidate the pointer getenv returned.
  const std::string savedTz = std::getenv("TZ") ? std::getenv("TZ") : "";
  const std::time_t written = 1700000000;  // 2023-11-14 22:13:20 UTC; seconds are not stored
  const char* const zones[] = {"UTC", "Europe/London", "America/Los_Angeles", "Asia/Kolkata"};
  // Written in each zone, the stored text is the same UTC minute; read back in
  // every other zone, that text is the same instant.
  for (const char* writeZone : zones) {
    setenv("TZ", writeZone, 1);
    tzset();
    ASSERT_TRUE(WriteRegistryDate(std::string(kAgentKey) + "\\NTPSync", "LastRun", written, false));
    std::string stored;
    ASSERT_EQ(S_OK, CRegHelper().GetString(std::string(kAgentKey) + "\\NTPSync", "LastRun", &stored));
    EXPECT_EQ("14/11/2023 22:13 GMT", stored) << "written in " << writeZone;
    for (const char* readZone : zones) {
      setenv("TZ", readZone, 1);
      tzset();
      std::time_t read = 0;
      ASSERT_TRUE(ParseRegistryDate("NTPSync", "LastRun", &read, false)) << readZone;
      // 1700000000 leaves 20 when divided by 60, so 1699999980 is expected.
      EXPECT_EQ(written - written % 60, read) << "written in " << writeZone << ", read in " << readZone;
    }
  }
  savedTz.empty() ? unsetenv("TZ") : setenv("TZ", savedTz.c_str(), 1);
  tzset();
  std::time_t t = 0;
  EXPECT_FALSE(ParseRegistryDate("NTPSync", "NextRun", &t, false)) << "a missing value is quietly false";
  EXPECT_FALSE(ParseRegistryDate("NoSuchTask", "LastRun", &t, false));
  platform::SetDebugOutputSink(nullptr);
}

}  // namespace
