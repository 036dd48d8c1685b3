// Runs the modules a test set selected: each module's numbered instances of
// the configuration, in order, with their result rows stamped, the tray told
// what runs, exceptions contained, and each module's summary written to the
// session row. Cancelled by "CANCEL_TEST" between instances.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/comms/CServiceCommsNotify.h"
#include "agent/foundation/CReporter.h"
#include "agent/measure/CTestModule.h"

class CTestFramework : public CReporter, public CServiceCommsNotify {
 public:
  static constexpr int kMaxInstances = 100;

  // Subscribes to the service messages; unsubscribes when destroyed.
  CTestFramework();
  ~CTestFramework() override;
  CTestFramework(const CTestFramework&) = delete;
  CTestFramework& operator=(const CTestFramework&) = delete;

  // The module is not owned.
  void Register(CTestModule* module);
  void ClearModules();
  void GetInstanceNames(std::vector<std::string>* names) const;
  void GetDisplayNames(std::vector<std::u16string>* names) const;
  // Clears each listed module's results table (and "Test.Speed_Detail" with the speed module).
  void ClearModuleTables() const;
  // Runs every listed module; the byte totals of all modules, and whether
  // every module reported its test done. False when cancelled.
  bool RunTests(const std::string& context, std::uint64_t* bytesSent, std::uint64_t* bytesReceived,
                bool* allDone);

  void OnServiceCommand(std::u16string word, std::u16string argument) override;
  bool Cancelled() const { return cancel_.load(); }

 private:
  struct Summary;
  void RunModule(CTestModule& module, const std::string& context, std::uint64_t* bytesSent,
                 std::uint64_t* bytesReceived, bool* allDone);
  void StampRow(const CTestModule& module, const std::string& section, int row) const;
  bool RunInstance(CTestModule& module, const std::string& section, int n, std::uint64_t* bytesSent,
                   std::uint64_t* bytesReceived, bool* allDone, Summary* summary);
  void RefuseFamily(const CTestModule& module, const std::string& section, int row, Summary* summary) const;
  void WriteSummary(const CTestModule& module, const Summary& summary) const;
  // A successful line speed result of this run goes into the local speed history.
  void RecordSpeedHistory() const;

  std::vector<CTestModule*> modules_;
  std::atomic<bool> cancel_{false};
  std::atomic<CTestModule*> running_{nullptr};  // the module whose instance runs now
};
