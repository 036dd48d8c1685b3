// The runtime environment report: posts the machine's operating system,
// processor and memory to the environment service whenever one of them
// changed since the last report (kept in the task's registry subkey).
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "agent/scheduler/CScheduledTask.h"
#include "agent/server/CResultsPoster.h"
#include "platform/machine_facts.h"

class NTPSyncTask;

class RuntimeEnvironmentTask : public CScheduledTask {
 public:
  static constexpr const char* kTable = "env";
  static constexpr const char* kUnknownCpu = "Unknown CPU";
  using FactsSource = std::function<platform::MachineFacts()>;

  // Reads the last reported values from the registry.
  RuntimeEnvironmentTask();
  // Reads the results address, then the timing keys.
  void OnConfigLoaded() override;
  // Reports when the machine changed; always true.
  bool Execute(const std::string& ispName, bool* stop) override;

  // The clock task whose last measured offset stamps the report.
  void SetClockSource(const NTPSyncTask* ntp) { ntp_ = ntp; }
  // For tests: other machine facts than the platform's.
  void SetFactsSource(FactsSource source) { facts_ = std::move(source); }
  CResultsPoster& Poster() { return poster_; }

  // "<name> <MHz> MHz", or "Unknown CPU" when either is unknown.
  static std::string ProcessorText(const platform::MachineFacts& facts);
  const std::string& ResultsUrl() const { return resultsUrl_; }
  const std::string& StoredOs() const { return os_; }
  const std::string& StoredCpu() const { return cpu_; }
  std::uint64_t StoredRam() const { return ram_; }

 private:
  void ReadStored();
  void Store(const std::string& os, const std::string& cpu, std::uint64_t ram);
  void FillRecord(const std::string& os, const std::string& cpu, std::uint64_t ram);

  std::string resultsUrl_;
  const NTPSyncTask* ntp_ = nullptr;
  FactsSource facts_;
  std::string os_;
  std::string cpu_;
  std::uint64_t ram_ = 0;
  CResultsPoster poster_;
};
