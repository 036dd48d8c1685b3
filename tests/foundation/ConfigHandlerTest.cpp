/*
 * Checks CConfigHandler, an in-memory store of typed settings, against the registry it loads from
 * and saves to, along with CRegHelper and the startup defaults. Tests change one side and read the
 * other: values written through reg are loaded into the store, and values set in the store are
 * read back through reg or a second store. Each entry has a kind, which decides which getters
 * answer for it.
 */
#include "agent/foundation/CConfigHandler.h"

#include <gtest/gtest.h>

#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/foundation/StartupDefaults.h"
#include "platform/debug_output.h"
#include "support/TempRoot.h"

namespace {

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetDebugOutputSink([](const std::string&) {});
    CRegHelper::SetDefaultRoot(platform::RegRoot::LocalMachine);
    // Load and Save fail on a key that does not exist, so the agent key has to be there first.
    ASSERT_EQ(S_OK, reg.CreatePath(kAgentKey));
  }
  void TearDown() override { platform::SetDebugOutputSink(nullptr); }

  testsupport::TempRoot root;
  CRegHelper reg{platform::RegRoot::LocalMachine};
  CConfigHandler store;
};

TEST_F(SettingsStoreTest, LoadClassifiesRegistryValuesByTheirText) {
  reg.SetString(kAgentKey, "Ratio", "12.50");
  reg.SetString(kAgentKey, "Negative", "-0.5");
  reg.SetString(kAgentKey, "Count", "12");
  reg.SetString(kAgentKey, "Name", "abc");
  reg.SetString(kAgentKey, "Dotted", "a.b");
  // Does not fit a signed 32-bit long, so it comes back as 4000000000 - 4294967296 = -294967296.
  reg.SetDWORD(kAgentKey, "Profile", 4000000000u);
  const unsigned char blob[] = {1, 2, 3};
  reg.SetBinary(kAgentKey, "Defs", blob, sizeof blob);
  ASSERT_TRUE(store.Load(kAgentRootPath, kAgentSubkey));

  struct Case {
    const char* name;
    ConfigKind kind;
    const char* text;
  } cases[] = {
      {"Ratio", ConfigKind::Double, "12.500000"}, {"Negative", ConfigKind::Double, "-0.500000"},
      {"Count", ConfigKind::String, "12"},        {"Name", ConfigKind::String, "abc"},
      {"Dotted", ConfigKind::String, "a.b"},      {"Profile", ConfigKind::Long, "-294967296"},
  };
  // A string becomes a Double only if it is a number with a decimal point, and is then printed
  // with six decimals: "12.50" gives "12.500000", while "12" and "a.b" stay strings.
  for (const auto& c : cases) {
    std::string text;
    EXPECT_TRUE(store.Get(c.name, c.kind, &text)) << c.name;
    EXPECT_EQ(c.text, text) << c.name;
  }
  ConfigKind kind;
  EXPECT_FALSE(store.KindOf("Defs", &kind)) << "binary values are not settings";
  long count = 0;
  EXPECT_FALSE(store.GetLong("Count", &count)) << "a string entry does not answer as a long";
}

TEST_F(SettingsStoreTest, AnEntryKeepsItsFirstKindAndABoolSurvivesAReload) {
  store.Load(kAgentRootPath, kAgentSubkey);
  store.SetBool("ShowTestBubble", true, true);
  // The last argument decides whether the change is also written to the registry. The bool above
  // was saved and this text is not, so the reloaded store still finds 1 and reads true.
  store.SetString("ShowTestBubble", "0", false);  // another kind: the text changes, the kind stays
  ConfigKind kind;
  ASSERT_TRUE(store.KindOf("ShowTestBubble", &kind));
  EXPECT_EQ(ConfigKind::Bool, kind);

  CConfigHandler reloaded;
  ASSERT_TRUE(reloaded.Load(kAgentRootPath, kAgentSubkey));
  ASSERT_TRUE(reloaded.KindOf("ShowTestBubble", &kind));
  EXPECT_EQ(ConfigKind::Long, kind) << "saved as REG_DWORD, so it comes back as a long";
  bool flag = false;
  EXPECT_TRUE(reloaded.GetBool("ShowTestBubble", &flag));
  EXPECT_TRUE(flag);
}

TEST_F(SettingsStoreTest, SaveSkipsExcludedNamesAndStopsAtAFailedWrite) {
  store.ExcludeFromSave("AgentID");
  store.SetLong("AgentID", 1234);
  store.SetLong("Profile", 7);
  ASSERT_TRUE(store.Save(kAgentRootPath, kAgentSubkey));
  EXPECT_NE(0, reg.ValueMissing(kAgentKey, "AgentID"));
  std::uint32_t profile = 0;
  ASSERT_EQ(S_OK, reg.GetDWORD(kAgentKey, "Profile", &profile));
  EXPECT_EQ(7u, profile);
  // Save does not create the key it is given, and Load reports its absence in the same way.
  EXPECT_FALSE(store.Save(kAgentRootPath, "MissingKey")) << "values are written only into an existing key";
  EXPECT_FALSE(store.Load(kAgentRootPath, "MissingKey"));
}

TEST_F(SettingsStoreTest, IncrementCountsFromAbsentAndSavesAtOnce) {
  ASSERT_TRUE(store.Load(kAgentRootPath, kAgentSubkey));
  EXPECT_TRUE(store.Increment("CriticalLoggedFailures", true));
  EXPECT_TRUE(store.Increment("CriticalLoggedFailures", true));
  // Read through reg with no call to Save in between: the first increment makes 1 of the absent
  // value, the second 2.
  std::uint32_t count = 0;
  ASSERT_EQ(S_OK, reg.GetDWORD(kAgentKey, "CriticalLoggedFailures", &count));
  EXPECT_EQ(2u, count);
}

TEST_F(SettingsStoreTest, RegHelperTypeChecksAndMissingValues) {
  reg.SetString(kAgentKey, "Text", "x");
  reg.SetDWORD(kAgentKey, "Number", 3);
  std::string text;
  std::uint32_t number = 0;
  // 0x8007065E is Win32 error 1630, unsupported type: the value exists but has another type. An
  // absent value gives error 2 instead, so callers can tell the two apart.
  EXPECT_EQ(static_cast<HRESULT>(0x8007065Eu), reg.GetDWORD(kAgentKey, "Text", &number));
  EXPECT_EQ(static_cast<HRESULT>(0x8007065Eu), reg.GetString(kAgentKey, "Number", &text));
  EXPECT_EQ(HResultFromWin32(2), reg.GetString(kAgentKey, "Absent", &text));
  EXPECT_EQ(0, reg.ValueMissing(kAgentKey, "Text"));
  EXPECT_NE(0, reg.DeleteValue(kAgentKey, "Absent"));
  EXPECT_EQ(1, reg.CreateSubkey("Software\\Coravel", "Quorlane")) << "1 when it existed";
  EXPECT_EQ(0, reg.CreateSubkey(kAgentKey, "NTPSync"));
  EXPECT_EQ(1, reg.SubkeyMissing(kAgentKey, "Install"));
  EXPECT_EQ(E_POINTER, reg.SetRaw(kAgentKey, "x", platform::RegType::Binary, nullptr, 0));
}

TEST_F(SettingsStoreTest, StartupDefaultsKeepUserValuesAndRewriteTheLogPath) {
  reg.SetDWORD(kAgentKey, "Log Cycle Days", 30);
  reg.SetString(kAgentKey, "Log Path", "/elsewhere/");
  // Three rules at once: the existing 30 days are kept, the absent "Log To File" gets its default,
  // and "Log Path" is replaced by the data folder even though it was set.
  ASSERT_EQ(S_OK, WriteStartupDefaults());
  std::uint32_t days = 0;
  bool toFile = false;
  std::string path;
  reg.GetDWORD(kAgentKey, "Log Cycle Days", &days);
  reg.GetBool(kAgentKey, "Log To File", &toFile);
  reg.GetString(kAgentKey, "Log Path", &path);
  EXPECT_EQ(30u, days);
  EXPECT_TRUE(toFile);
  EXPECT_EQ(root.path() + "/var/lib/Coravel/", path);
}

}  // namespace
