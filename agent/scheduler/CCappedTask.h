// A scheduled task with a share of the monthly data budget: it counts the
// bytes its runs move in the current calendar month and spreads the runs the
// rest of the budget allows evenly over the days left, by imposing a minimum
// time between runs. Byte counts are 64-bit: a fast line moves more than 4 GiB
// in a few runs.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "agent/scheduler/CScheduledTask.h"

class CCappedTask : public CScheduledTask {
 public:
  static constexpr std::int64_t kBytesPerMb = 1048576;
  static constexpr double kHoursWhenExhausted = 744;  // 31 days

  // Reads "UnitSize", "CumulativeUnitSize" and "CurrentMonth" of the task's
  // registry subkey (missing values read as 0).
  CCappedTask(std::string registryName, std::string sectionName);

  // Reads "CapAllowance" (own section) and "MonthlyCapMb" (section "Scheduler"),
  // then the timing keys.
  void OnConfigLoaded() override;
  // Seconds between runs that the rest of this month's allowance affords; 0
  // without a cap or before the first run.
  std::int64_t GetImposedDelay() override;
  // Counts the bytes a run moved (sent plus received).
  void AddUsage(std::uint64_t bytes);

  std::int64_t AllowanceMb() const;
  std::uint64_t UnitSize() const;
  std::uint64_t CumulativeUnitSize() const;
  int CurrentMonth() const;

 private:
  // The clock used for the month and the day of the month: the task's.
  std::tm LocalNow() const;
  // A new calendar month starts the count afresh (the lock is held).
  void ResetIfNewMonth();
  std::uint64_t ReadSize(const char* name);
  void WriteSize(const char* name, std::uint64_t value);

  mutable std::mutex lock_;
  int capAllowance_ = 0;
  int monthlyCapMb_ = 0;
  std::int64_t allowanceMb_ = 0;
  std::uint64_t unitSize_ = 0;
  std::uint64_t cumulativeUnitSize_ = 0;
  int currentMonth_ = 0;
  std::int64_t imposedDelay_ = 0;
  bool recompute_ = true;
};
