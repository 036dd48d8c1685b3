// A temporary root with a registry, the shared salt, the lab web services and
// an updater whose configuration names the lab's addresses.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LabWebServices.h"
#include "agent/foundation/CUpdater.h"
#include "support/TempRoot.h"

namespace maintenancetest {

// The agent key in the current root's registry and a settings store freshly loaded from it.
void LoadFreshSettings();

// Follows the configuration: rejects one whose [Test] section says Reject=1.
class TestConsumer : public CUpdateConsumer {
 public:
  explicit TestConsumer(const CUpdater& updater) : updater_(updater) {}
  void OnConfigLoaded() override {
    ++loads;
    lastValue = updater_.GetString("Test", "Value");
  }
  HRESULT ValidateConfig(std::string* errorText) override {
    if (updater_.GetInt("Test", "Reject") != 1) return S_OK;
    *errorText = "Test section";
    return E_FAIL;
  }
  int loads = 0;
  std::string lastValue;

 private:
  const CUpdater& updater_;
};

class ConfigFixture : public ::testing::Test {
 public:
  static void ClearCommonValues();

 protected:
  void SetUp() override;
  void TearDown() override;

  // A configuration text with the lab's addresses (or the given ones).
  std::string ConfigText(const std::string& value, bool reject = false, const std::string& configPath = "/config",
                         const std::string& updatePath = "/update") const;
  void ServeConfig(const std::string& text);
  std::string Log();
  long Setting(const char* name);

  testsupport::TempRoot root;
  std::unique_ptr<servertest::LabWebServices> lab;
  std::unique_ptr<CUpdater> updater;
  std::unique_ptr<TestConsumer> consumer;
  std::mutex logLock;
  std::string log;
};

}  // namespace maintenancetest
