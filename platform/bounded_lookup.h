// A lookup of the system's resolver with a bounded wait.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace platform {

// Runs a lookup of the system's resolver on a thread of its own and waits for
// it at most timeoutMs. A lookup that takes longer finishes in the background
// (the resolver's own time-outs are seconds per server) and is dropped.
template <typename Result, typename Lookup>
bool BoundedLookup(Lookup lookup, std::uint32_t timeoutMs, Result* result) {
  struct Shared {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool found = false;
    Result value{};
  };
  auto shared = std::make_shared<Shared>();
  // The thread shares the caller's network namespace and owns its share of the state.
  std::thread([shared, lookup] {
    Result value{};
    const bool found = lookup(&value);
    std::lock_guard<std::mutex> hold(shared->lock);
    shared->value = std::move(value);
    shared->found = found;
    shared->finished = true;
    shared->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> hold(shared->lock);
  shared->done.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return shared->finished; });
  if (!shared->finished || !shared->found) return false;
  *result = shared->value;
  return true;
}

}  // namespace platform
