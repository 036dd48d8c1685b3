// One test set: the section "Task.ExecuteTests.<N>" of the configuration. A
// capped scheduled task that owns a test framework and one instance of each
// measurement module; when due it checks its preconditions and announces the
// tests to the tray, and when run it fills the session values, runs the
// framework and posts the results.
#pragma once
#include <array>
#include <memory>
#include <string>

#include "agent/measure/CTestFramework.h"
#include "agent/scheduler/CCappedTask.h"
#include "agent/server/CResultsPoster.h"

class CTestModule;

class CTestsTask : public CCappedTask {
 public:
  static constexpr int kModuleKinds = 5;  // HTTP, DNS, ping, traceroute, line speed
  static constexpr const char* kTestBalloon = "SHOW_BALLOON 10|1|Online tests are being performed...";
  using Modules = std::array<std::unique_ptr<CTestModule>, kModuleKinds>;

  // The modules in selection order (HTTP, DNS, ping, traceroute, line speed);
  // a kind without a module is never selected.
  CTestsTask(int number, Modules modules);
  ~CTestsTask() override;

  void OnConfigLoaded() override;
  int Prepare(bool forced, CScheduler* scheduler, bool first) override;
  bool Finished(CScheduler* scheduler, bool last) override;
  bool Execute(const std::string& ispName, bool* stop) override;

  const std::string& ResultsUrl() const { return resultsUrl_; }
  const std::string& ResultsUrlUser() const { return resultsUrlUser_; }
  bool StartedByUser() const { return startedByUser_; }
  CTestFramework& Framework() { return framework_; }
  CResultsPoster& Poster() { return poster_; }
  // "%ld.%.12s": the agent ID, a full stop and the corrected UTC time as yymmddHHMMSS.
  static std::string SessionId(long agentId, std::time_t correctedNow);

 private:
  void SelectModules();
  void PutSessionValues();

  CTestFramework framework_;
  Modules modules_;
  std::string resultsUrl_;
  std::string resultsUrlUser_;
  bool showTestBalloon_ = false;
  bool startedByUser_ = false;
  CResultsPoster poster_;
};
