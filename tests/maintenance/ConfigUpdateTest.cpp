// Configuration update against the lab configuration service: what is
// installed, what is refused, and that the file in use survives every failure.
#include <gtest/gtest.h>
#include <signal.h>

#include "ConfigFixture.h"
#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/maintenance/CConfigUpdate.h"
#include "agent/server/CMD5Checksum.h"
#include "agent/server/DatabasePost.h"
#include "platform/paths.h"
#include "support/Process.h"

namespace {

using maintenancetest::ConfigFixture;
using testsupport::ReadFile;

// Each test starts with a configuration whose value is "old" loaded and in use. Both counters
// start above zero, so that a reset to 0 and a step up by one can each be told from no change.
class ConfigUpdateTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    if (HasFatalFailure()) return;
    oldText = ConfigText("old");
    ASSERT_TRUE(testsupport::WriteFile(CUpdater::ConfigFilePath(), oldText));
    ASSERT_TRUE(testsupport::WriteFile(lab->DataFolder() + "/update/update.ini", "[Update]\n"));
    ASSERT_EQ(S_OK, updater->LoadConfiguration());
    // The configuration was loaded before the consumer was added, so the check on the next line
    // needs AddConsumer to pass on what is already loaded. The load count is taken after that,
    // which keeps this first call out of the comparisons.
    updater->AddConsumer(consumer.get());
    ASSERT_EQ("old", consumer->lastValue);
    Settings().SetLong("CriticalConfigFailures", 4, true);
    Settings().SetLong("PostedConfigLogs", 2, true);
    loadsBefore = consumer->loads;
  }
  // Checks the file on disk and the updater's path, value and digest in memory, because a failed
  // update could restore one and not the other.
  void ExpectOldInUse() {
    EXPECT_EQ(oldText, ReadFile(CUpdater::ConfigFilePath()));
    EXPECT_EQ(CUpdater::ConfigFilePath(), updater->Ini().GetPath());
    EXPECT_EQ("old", updater->GetString("Test", "Value"));
    EXPECT_EQ(CMD5Checksum::GetMD5(oldText), updater->ConfigDigest());
  }

  std::string oldText;
  int loadsBefore = 0;
};

TEST_F(ConfigUpdateTest, UnchangedFileChangesNothingAndResetsTheCounters) {
  ServeConfig(oldText);
  CConfigUpdate update(updater.get());
  EXPECT_EQ(S_OK, update.UpdateConfig());
  ExpectOldInUse();
  EXPECT_FALSE(platform::paths::FileExists(CConfigUpdate::CandidateFilePath()));
  // Equal digests end the update before any reload, so the consumer hears nothing.
  EXPECT_EQ(loadsBefore, consumer->loads);
  EXPECT_EQ(0, Setting("CriticalConfigFailures"));
  EXPECT_EQ(0, Setting("PostedConfigLogs"));
  const std::string digest = CMD5Checksum::GetMD5(oldText);
  EXPECT_NE(std::string::npos, Log().find("Current Config CRC = " + digest + ", Downloaded Config CRC = " + digest));
  EXPECT_NE(std::string::npos, Log().find("Config has not changed."));
  // The version is empty because this updater was given a program path that does not exist, and
  // the device name because SetUp cleared the common values.
  EXPECT_NE(std::string::npos, lab->LastQuery("/config").find("&type=desktop&swver=&profile=0&device_name="))
      << lab->LastQuery("/config");
}

TEST_F(ConfigUpdateTest, NewValidFileIsInstalledAndConsumersTold) {
  const std::string newText = ConfigText("new");
  ServeConfig(newText);
  CConfigUpdate update(updater.get());
  EXPECT_EQ(S_OK, update.UpdateConfig());
  EXPECT_EQ(newText, ReadFile(CUpdater::ConfigFilePath()));
  // The backup receives the configuration that was in use, not the new one.
  EXPECT_EQ(oldText, ReadFile(CUpdater::BackupFilePath()));
  EXPECT_EQ(newText, ReadFile(CConfigUpdate::CandidateFilePath()));  // left behind
  EXPECT_EQ(CUpdater::ConfigFilePath(), updater->Ini().GetPath());
  EXPECT_EQ(CMD5Checksum::GetMD5(newText), updater->ConfigDigest());
  EXPECT_EQ(loadsBefore + 1, consumer->loads);
  EXPECT_EQ("new", consumer->lastValue);
  EXPECT_EQ(0, Setting("CriticalConfigFailures"));
  EXPECT_NE(std::string::npos, Log().find("Config has changed, validating new config..."));
}

TEST_F(ConfigUpdateTest, RefusedCandidatesLeaveTheWorkingSet) {
  struct Case {
    const char* what;
    std::string candidate;
    const char* message;
  } const cases[] = {
      {"a consumer rejects it", ConfigText("bad", true), "Validation failed in config: Test section"},
      {"its configuration address does not answer", ConfigText("bad", false, "/nowhere"),
       "Invalid config URL's found in new config. Reverting to working set"},
      {"its software update address does not answer", ConfigText("bad", false, "/config", "/nowhere"),
       "Invalid config URL's found in new config. Reverting to working set"},
      {"it has no software update address", "[Task.ConfigUpdate]\nConfigUrl=" + lab->Url("/config") + "\n",
       "Update URL's not present in new config. Reverting to working set"},
  };
  // The count is followed across the cases: it starts at 4 and each refusal adds one, giving 5, 6,
  // 7 and 8.
  long failures = Setting("CriticalConfigFailures");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServeConfig(c.candidate);
    CConfigUpdate update(updater.get());
    EXPECT_EQ(CConfigUpdate::kAbort, update.UpdateConfig());
    ExpectOldInUse();
    // A refusal comes before the backup step, so no backup may exist afterwards.
    EXPECT_FALSE(platform::paths::FileExists(CUpdater::BackupFilePath()));
    // The consumer must not have been told of a candidate that was turned down, even when it was
    // asked to validate it.
    EXPECT_EQ(loadsBefore, consumer->loads);
    EXPECT_EQ(++failures, Setting("CriticalConfigFailures"));
    EXPECT_NE(std::string::npos, Log().find(c.message)) << Log();
  }
  EXPECT_NE(std::string::npos,
            Log().find("New config file failed to validate with all modules. Reverting to working set"));
}

TEST_F(ConfigUpdateTest, FailedDownloadsLeaveTheRunningConfiguration) {
  // The last one streams 2 GB: the fetch must stop at the configuration's cap.
  const char* faults[] = {"digest=wrong", "digest=missing", "status=404", "empty=1", "drop=1",
                          "bytes=2147483648&stream=1"};
  ServeConfig(ConfigText("new"));
  long failures = Setting("CriticalConfigFailures");
  // Six faults take the failure count from 4 to 10. The good configuration is served throughout,
  // so each failure comes from the fault alone.
  for (const char* fault : faults) {
    SCOPED_TRACE(fault);
    lab->Control(std::string("/lab/fault?path=/config&") + fault);
    CConfigUpdate update(updater.get());
    EXPECT_EQ(1, update.UpdateConfig());
    ExpectOldInUse();
    // Neither a broken nor an oversized answer may leave a candidate file behind.
    EXPECT_FALSE(platform::paths::FileExists(CConfigUpdate::CandidateFilePath()));
    EXPECT_EQ(++failures, Setting("CriticalConfigFailures"));
    EXPECT_NE(std::string::npos, Log().find("Failed to retrieve latest config. Error ")) << Log();
    // Cleared in every round so that the next fault acts by itself.
    lab->Control("/lab/fault/clear?path=/config");
  }
  EXPECT_NE(std::string::npos, Log().find("Failed to retrieve latest config. Error -24 (Answer too large)")) << Log();
}

TEST_F(ConfigUpdateTest, FirstAddressEverLoadedIsTriedWhenTheCurrentOneFails) {
  // The configuration in use moved to an address that no longer answers;
  // "Defs" still holds the first one.
  const std::string moved = ConfigText("old", false, "/update");
  // SetUp has already loaded a configuration naming "/config", which makes that the first address.
  // This file replaces it with one naming "/update", which is then made to answer 500.
  ASSERT_TRUE(testsupport::WriteFile(CUpdater::ConfigFilePath(), moved));
  ASSERT_EQ(S_OK, updater->LoadConfiguration());
  ServeConfig(ConfigText("new"));
  lab->Control("/lab/fault?path=/update&status=500");
  // Counted beforehand so that only the requests of this update are compared.
  const long before = lab->Count("/config");

  CConfigUpdate update(updater.get());
  EXPECT_EQ(S_OK, update.UpdateConfig());
  // The failing address gets a single request before the first one is used.
  EXPECT_EQ(1, lab->Count("/update"));
  // The download from "Defs", then the check that the candidate's own address answers.
  EXPECT_EQ(before + 2, lab->Count("/config"));
  EXPECT_EQ("new", updater->GetString("Test", "Value"));
  // Once installed, the new file's own address is the one in use, so the fallback is over.
  EXPECT_EQ(lab->Url("/config"), updater->ConfigUrl());
}

// The first update replaces the configuration installed with the program: it
// is copied to the backup and stays where the package put it.
TEST_F(ConfigUpdateTest, FirstUpdateKeepsTheInstalledConfigurationInPlace) {
  // Removing the file written by SetUp leaves only the one beside the program. Its path is the
  // program path with ".cfg" added, which is why a separate updater is made with a program path
  // inside the root.
  ASSERT_EQ(0, std::remove(CUpdater::ConfigFilePath().c_str()));
  const std::string installed = root.Join("opt/quorlane/QuorlaneAgent.cfg");
  ASSERT_TRUE(testsupport::WriteFile(installed, oldText));
  CUpdater fresh(root.Join("opt/quorlane/QuorlaneAgent"));
  ASSERT_EQ(S_OK, fresh.LoadConfiguration());
  ASSERT_EQ(installed, fresh.Ini().GetPath());
  const std::string newText = ConfigText("new");
  ServeConfig(newText);

  CConfigUpdate update(&fresh);
  EXPECT_EQ(S_OK, update.UpdateConfig());
  EXPECT_EQ(newText, ReadFile(CUpdater::ConfigFilePath()));
  EXPECT_EQ(oldText, ReadFile(CUpdater::BackupFilePath()));
  // The old text now exists twice, as the backup and in its installed place, while the new text is
  // in the working file.
  EXPECT_EQ(oldText, ReadFile(installed));
  EXPECT_EQ("new", fresh.GetString("Test", "Value"));
}

// The process is killed between the install steps: "AGC.bin" always holds
// one whole configuration, the old one until the last step, then the new one.
TEST_F(ConfigUpdateTest, KilledBetweenInstallStepsLeavesAWholeConfiguration) {
  const std::string newText = ConfigText("new");
  const std::string candidateFile = root.Join("candidate.ini");
  ASSERT_TRUE(testsupport::WriteFile(candidateFile, newText));
  const char* steps[] = {"candidate", "validated", "backup", "installed"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    // The working file and the backup are put back in every round, since the previous child may
    // have changed both.
    ASSERT_TRUE(testsupport::WriteFile(CUpdater::ConfigFilePath(), oldText));
    std::remove(CUpdater::BackupFilePath().c_str());
    // The installation runs in a child process because SIGKILL would end the test program as well.
    // The root passed in its environment makes it work on this test's files.
    auto result = testsupport::Run({std::string(QUORLANE_BIN_DIR) + "/config_install_child", step, candidateFile},
                                   {"QUORLANE_ROOT=" + root.path()}, 30000);
    EXPECT_EQ(SIGKILL, result.signal) << result.err;
    const bool installed = std::string(step) == "installed";
    EXPECT_EQ(installed ? newText : oldText, ReadFile(CUpdater::ConfigFilePath()));
    // Killed at "candidate" or "validated", the old text is in use and the backup is not looked
    // at; at "backup" the old text is in both files; at "installed" the new text is in use and the
    // old one is in the backup.
    if (installed || std::string(step) == "backup") {
      EXPECT_EQ(oldText, ReadFile(CUpdater::BackupFilePath()));
    }

    // A new updater sees only what is on disk, as the program would after a restart.
    CUpdater restarted("/nonexistent/QuorlaneAgent");
    ASSERT_EQ(S_OK, restarted.LoadConfiguration());
    EXPECT_EQ(installed ? "new" : "old", restarted.GetString("Test", "Value"));
  }
}

TEST(ConfigRequestUrl, QueryCarriesIdentityInterfaceAndGatewayValues) {
  testsupport::TempRoot root;
  // The results store is shared by the process, so this test clears it here and again at its end.
  maintenancetest::ConfigFixture::ClearCommonValues();
  // The test program's own file serves as the agent here, because the version is read from the
  // file at this path.
  CUpdater updater(std::string(QUORLANE_BIN_DIR) + "/maintenance_tests");
  CConfigUpdate update(&updater);
  std::string version;
  updater.GetFileVersion(&version, true);
  ASSERT_EQ("3.1.4.1", version);

  const std::string plain = update.BuildRequestUrl("http://h/config");
  const auto at = plain.find("?rand=");
  ASSERT_NE(std::string::npos, at) << plain;
  // Compared only from "&type=" on, because the value of "rand" before it is not fixed.
  EXPECT_EQ("&type=desktop&swver=3.1.4.1&profile=0&device_name=", plain.substr(plain.find("&type=")));

  updater.SetIdentity(4711, 3);
  // The last argument decides what is added to the query: "region" and "agent_id" with 1 appear,
  // "isp" with 0 does not. The device name is sent in spite of its 0, and the common "profile" of
  // 7 is left out, since the query already carries the identity's profile 3.
  ResultsStore().SetCommonText("device_name", u"Wi-Fi & Co", kCommonText, 0);
  ResultsStore().SetCommonText("region", u"north east", kCommonText, 1);
  ResultsStore().SetCommonText("profile", u"7", kCommonText, 1);
  ResultsStore().SetCommonULong("agent_id", 4711, 1);
  ResultsStore().SetCommonText("isp", u"unflagged", kCommonText, 0);
  const std::string full = update.BuildRequestUrl("http://h/config?v=2");
  // An address that already has a query is continued with "&" instead of a second "?".
  EXPECT_EQ(0u, full.find("http://h/config?v=2&rand=")) << full;
  // Values are percent-encoded, so the "&" in the device name becomes %26 and cannot start a new
  // parameter. The common values do not follow the order in which they were set: "agent_id" comes
  // before "region".
  EXPECT_EQ("&type=desktop&swver=3.1.4.1&agent=4711&profile=3&device_name=Wi-Fi%20%26%20Co&agent_id=4711"
            "&region=north%20east",
            full.substr(full.find("&type=")));
  maintenancetest::ConfigFixture::ClearCommonValues();
}

}  // namespace
