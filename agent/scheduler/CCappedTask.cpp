/*
 * Keeps a byte count for the current month in the registry and turns what is left of the allowance
 * into a minimum time between runs. AddUsage raises the count, OnConfigLoaded sets the allowance,
 * and both mark the cached delay stale, so that GetImposedDelay works it out again on its next
 * call. The size of the latest run serves as the estimate for the runs to come. The mutex guards
 * these members once the object is built.
 */
#include "agent/scheduler/CCappedTask.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/CUpdater.h"

CCappedTask::CCappedTask(std::string registryName, std::string sectionName)
    : CScheduledTask(std::move(registryName), std::move(sectionName)) {
  unitSize_ = ReadSize("UnitSize");
  cumulativeUnitSize_ = ReadSize("CumulativeUnitSize");
  // A month that is missing or cannot be read stays 0, which matches no calendar month, so the
  // first AddUsage starts a fresh count.
  std::uint32_t month = 0;
  if (CRegHelper().ValueMissing(RegistryKeyPath(), "CurrentMonth") == 0 &&
      CRegHelper().GetDWORD(RegistryKeyPath(), "CurrentMonth", &month) == S_OK) currentMonth_ = static_cast<int>(month);
}

// Sizes are written as REG_QWORD; a REG_DWORD left by an older agent still reads.
std::uint64_t CCappedTask::ReadSize(const char* name) {
  CRegHelper registry;
  // A first start has none of them: not an error worth logging.
  if (registry.ValueMissing(RegistryKeyPath(), name) != 0) return 0;
  std::uint64_t value = 0;
  return registry.GetQWORD(RegistryKeyPath(), name, &value) == S_OK ? value : 0;
}

void CCappedTask::WriteSize(const char* name, std::uint64_t value) {
  CRegHelper().SetQWORD(RegistryKeyPath(), name, value);
}

std::tm CCappedTask::LocalNow() const { return platform::LocalTime(CorrectedNow()); }

void CCappedTask::OnConfigLoaded() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    capAllowance_ = Config().GetInt(SectionName().c_str(), "CapAllowance");
    monthlyCapMb_ = Config().GetInt("Scheduler", "MonthlyCapMb");
    // The product is formed in double, so two large ints cannot overflow; the result is cut to
    // whole MB: 15 percent of 1010 MB is 151.5, kept as 151.
    allowanceMb_ = static_cast<std::int64_t>(static_cast<double>(capAllowance_) * monthlyCapMb_ / 100.0);
    recompute_ = true;
  }
  // Called after the guard's block has ended: the mutex is not recursive, and a call from the base
  // back into GetImposedDelay would deadlock.
  CScheduledTask::OnConfigLoaded();
}

void CCappedTask::ResetIfNewMonth() {
  const int month = LocalNow().tm_mon + 1;
  if (month == currentMonth_) return;
  Report("Cap totals reset due to new calendar month");
  // unitSize_ is kept, so the new month has an estimate before its first run.
  cumulativeUnitSize_ = 0;
  currentMonth_ = month;
  recompute_ = true;
  CRegHelper().CreatePath(RegistryKeyPath());
  CRegHelper().SetDWORD(RegistryKeyPath(), "CurrentMonth", static_cast<std::uint32_t>(month));
}

void CCappedTask::AddUsage(std::uint64_t bytes) {
  if (bytes == 0) return;
  std::lock_guard<std::mutex> guard(lock_);
  // The month is checked before the bytes are added; the other way round, the first run of a month
  // would be wiped with the old total.
  ResetIfNewMonth();
  cumulativeUnitSize_ += bytes;
  unitSize_ = bytes;
  WriteSize("UnitSize", unitSize_);
  WriteSize("CumulativeUnitSize", cumulativeUnitSize_);
  recompute_ = true;
}

std::int64_t CCappedTask::GetImposedDelay() {
  std::lock_guard<std::mutex> guard(lock_);
  // Also keeps a zero unitSize_ from becoming the divisor further down.
  if (unitSize_ == 0 || allowanceMb_ <= 0) return 0;
  // The month is looked at before the cached delay: an allowance exhausted
  // late in a month would otherwise keep its 31-day delay into the next one.
  if (currentMonth_ != 0) ResetIfNewMonth();
  if (!recompute_) return imposedDelay_;

  // Counts today and takes every month as 31 days long: 31 on the 1st and 1 on the 31st, so the
  // divisor is never zero.
  const int daysLeft = 32 - LocalNow().tm_mday;
  const std::uint64_t allowanceBytes = static_cast<std::uint64_t>(allowanceMb_) * kBytesPerMb;
  double testsLeft = 0;
  // The sizes are unsigned, so a total above the allowance would wrap to a huge remainder without
  // this test.
  if (cumulativeUnitSize_ < allowanceBytes)
    testsLeft = static_cast<double>(allowanceBytes - cumulativeUnitSize_) / static_cast<double>(unitSize_);
  const double testsPerDay = testsLeft / daysLeft;

  char text[64] = "0";
  if (testsLeft > 0) std::snprintf(text, sizeof text, "%lf", testsLeft);
  CRegHelper().SetString(RegistryKeyPath(), "TestsLeft", text);
  Report("Tests left for %s this month: %s", RegistryName().c_str(), text);

  const double hours = testsPerDay > 0 ? 24.0 / testsPerDay : kHoursWhenExhausted;
  // Whole minutes; the small addend keeps 26.666... hours at 26 h 40 min
  // instead of a binary fraction's 39.999... minutes.
  const std::int64_t minutes = static_cast<std::int64_t>(hours * 60 + 1e-6);
  // Nine tests over ten days are 0.9 a day, or 26.67 hours apart: 1600 minutes, 96000 seconds.
  imposedDelay_ = minutes * 60;
  recompute_ = false;
  return imposedDelay_;
}

std::int64_t CCappedTask::AllowanceMb() const {
  std::lock_guard<std::mutex> guard(lock_);
  return allowanceMb_;
}
std::uint64_t CCappedTask::UnitSize() const {
  std::lock_guard<std::mutex> guard(lock_);
  return unitSize_;
}
std::uint64_t CCappedTask::CumulativeUnitSize() const {
  std::lock_guard<std::mutex> guard(lock_);
  return cumulativeUnitSize_;
}
int CCappedTask::CurrentMonth() const {
  std::lock_guard<std::mutex> guard(lock_);
  return currentMonth_;
}
