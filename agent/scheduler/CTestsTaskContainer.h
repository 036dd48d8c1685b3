// Creates the test sets of the configuration ("Task.ExecuteTests.1" up to
// the first number without a "ResultsUrl") and hands them to the scheduler;
// sets that leave the configuration are disabled, never removed.
#pragma once
#include <functional>
#include <memory>
#include <vector>

#include "agent/foundation/CUpdateConsumer.h"
#include "agent/scheduler/CTestsTask.h"

class CScheduler;
class CUpdater;

class CTestsTaskContainer : public CUpdateConsumer {
 public:
  static constexpr int kMaxSets = 100;
  // Makes the modules of a new set; the real ones unless a test gives others.
  using ModuleFactory = std::function<CTestsTask::Modules()>;

  // Registers with the configuration owner at once, which creates the sets.
  CTestsTaskContainer(CScheduler* scheduler, CUpdater* updater = nullptr, ModuleFactory factory = {});
  ~CTestsTaskContainer() override;

  void OnConfigLoaded() override;
  HRESULT ValidateConfig(std::string*) override { return S_OK; }

  const std::vector<std::unique_ptr<CTestsTask>>& Tasks() const { return tasks_; }
  // Tells every set's framework to stop after the running test (service stop).
  void CancelRunning();
  // The five real modules: web page, DNS, ping, traceroute and line speed.
  static CTestsTask::Modules RealModules();

 private:
  CUpdater& Config() const;

  std::vector<std::unique_ptr<CTestsTask>> tasks_;
  CScheduler* scheduler_;
  CUpdater* updater_;
  ModuleFactory factory_;
};
