/*
 * Prepares and clears the process-wide state that the maintenance tests run on. LoadFreshSettings
 * comes first, because the steps after it write settings. SetUp then starts the lab services,
 * collects debug output in the log, and creates the updater and its consumer. ConfigText needs the
 * lab running, since it asks it for the addresses.
 */
#include "ConfigFixture.h"

#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/server/CWebAccess.h"
#include "agent/server/DatabasePost.h"
#include "platform/debug_output.h"

namespace maintenancetest {

void LoadFreshSettings() {
  CRegHelper::SetDefaultRoot(platform::RegRoot::LocalMachine);
  ASSERT_EQ(S_OK, CRegHelper().CreatePath(kAgentKey));
  // The store is shared by the whole process, so values from an earlier test are dropped before
  // loading.
  Settings().Reset();
  Settings().Load(kAgentRootPath, kAgentSubkey);
}

void ConfigFixture::SetUp() {
  LoadFreshSettings();
  // An ASSERT in the helper ends only the helper; this check ends SetUp too.
  if (HasFatalFailure()) return;
  Settings().SetLong("MD5Check", 3);
  CWebAccess::ResetMD5CheckForTests();
  ClearCommonValues();
  ASSERT_TRUE(servertest::InstallAgentSalt());
  lab = std::make_unique<servertest::LabWebServices>(root.path());
  ASSERT_TRUE(lab->Started());
  platform::SetDebugOutputSink([this](const std::string& line) {
    std::lock_guard<std::mutex> guard(logLock);
    log += line;
  });
  updater = std::make_unique<CUpdater>("/nonexistent/QuorlaneAgent");
  consumer = std::make_unique<TestConsumer>(*updater);
}

void ConfigFixture::TearDown() {
  // The sink writes into this fixture, so it is taken away before anything else is dismantled.
  platform::SetDebugOutputSink({});
  lab.reset();
  ClearCommonValues();
  Settings().Reset();
}

std::string ConfigFixture::ConfigText(const std::string& value, bool reject, const std::string& configPath,
                                      const std::string& updatePath) const {
  return "[Task.ConfigUpdate]\nConfigUrl=" + lab->Url(configPath) + "\n[Task.SoftwareUpdate]\nSoftwareUpdateUrl=" +
         lab->Url(updatePath) + "\n[Test]\nValue=" + value + "\nReject=" + (reject ? "1" : "0") + "\n";
}

void ConfigFixture::ServeConfig(const std::string& text) {
  ASSERT_TRUE(testsupport::WriteFile(lab->DataFolder() + "/config/AGC.bin", text));
}

std::string ConfigFixture::Log() {
  std::lock_guard<std::mutex> guard(logLock);
  return log;
}

void ConfigFixture::ClearCommonValues() {
  for (const auto& entry : ResultsStore().CopyCommon()) ResultsStore().RemoveCommon(entry.first);
}

long ConfigFixture::Setting(const char* name) {
  long value = 0;
  Settings().GetLong(name, &value);
  return value;
}

}  // namespace maintenancetest
