/*
 * Keeps one fault per path under a mutex for request handlers to take, and waits out delays on a
 * condition variable so that StopDelays can end them early.
 */
#include "lab/webservices/FaultSwitches.h"

#include <chrono>

void FaultSwitches::Set(const std::string& path, const Fault& fault) {
  std::lock_guard<std::mutex> hold(lock_);
  faults_[path] = fault;
}

void FaultSwitches::Clear(const std::string& path) {
  std::lock_guard<std::mutex> hold(lock_);
  if (path.empty()) {
    faults_.clear();
  } else {
    faults_.erase(path);
  }
}

std::optional<Fault> FaultSwitches::Take(const std::string& path) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = faults_.find(path);
  if (found == faults_.end()) return std::nullopt;
  Fault fault = found->second;
  // The copy above is returned even on the last use: with remaining 2, the second Take erases the
  // entry. Zero or below never runs out.
  if (found->second.remaining > 0 && --found->second.remaining == 0) faults_.erase(found);
  return fault;
}

void FaultSwitches::Delay(int ms) {
  std::unique_lock<std::mutex> hold(lock_);
  wake_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void FaultSwitches::StopDelays() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
}
