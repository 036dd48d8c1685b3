/*
 * Runs a set of I/O contexts, one thread each, behind a single global pointer with its own mutex.
 * Run starts the threads, blocks until they have ended or Stop is called, then joins them and
 * rethrows the first exception a handler let escape. Work guards keep idle loops alive until Stop
 * or Drain releases them. The thread count, stop flag and first exception are shared under mutex_.
 * Drain, reached from Destroy and the destructor, empties the queues before the contexts are
 * freed.
 */
#include "IOServicePool.h"

#include <chrono>
#include <string>

#include "Logging.h"

namespace linegauge {

namespace {
std::mutex g_poolMutex;
std::unique_ptr<IOServicePool> g_pool;
}  // namespace

void IOServicePool::Create(int size) {
  Log("IO Services Created, Pool Size :" + std::to_string(size));
  std::lock_guard<std::mutex> lock(g_poolMutex);
  if (!g_pool) g_pool = std::make_unique<IOServicePool>(size);
}

IOServicePool* IOServicePool::Get() {
  std::lock_guard<std::mutex> lock(g_poolMutex);
  return g_pool.get();
}

void IOServicePool::Destroy() {
  std::unique_ptr<IOServicePool> pool;
  {
    std::lock_guard<std::mutex> lock(g_poolMutex);
    // Moved out under the lock but drained outside it: a handler run by the drain can then call
    // Get, which returns null, without deadlocking on g_poolMutex.
    pool = std::move(g_pool);
  }
  if (pool) pool->Drain();
}

IOServicePool::IOServicePool(int size) : size_(size > 0 ? size : 1) {
  for (int i = 0; i < size_; ++i) {
    auto service = std::make_shared<boost::asio::io_context>(1);
    services_.push_back(service);
    work_.push_back(std::make_shared<WorkGuard>(service->get_executor()));
  }
}

IOServicePool::~IOServicePool() { Drain(); }

boost::asio::io_context& IOServicePool::Next() { return *services_[NextIndex()]; }

std::size_t IOServicePool::NextIndex() {
  unsigned current = next_.load();
  unsigned following;
  do {
    // With size_ 3, current 2 wraps to 0. A failed exchange reloads current, so following is
    // worked out afresh and concurrent callers each take their own turn.
    following = current + 1 >= static_cast<unsigned>(size_) ? 0 : current + 1;
  } while (!next_.compare_exchange_weak(current, following));
  return current;
}

void IOServicePool::Run(const std::function<void()>& onException) {
  Log("IO Services Started");
  try {
    for (auto& service : services_) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the thread exists; counting inside the thread could let the wait below
        // see zero and go on before any loop had begun.
        ++threadsRunning_;
      }
      try {
        threads_.push_back(std::make_shared<std::thread>([this, service, onException] {
          for (;;) {
            try {
              // An exception leaves run() without stopping the context, so the loop enters run()
              // again for the handlers still queued. Only a normal return ends the thread.
              service->run();
              break;
            } catch (...) {
              {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!firstException_) firstException_ = std::current_exception();
              }
              if (onException) onException();
            }
          }
          std::lock_guard<std::mutex> lock(mutex_);
          --threadsRunning_;
          changed_.notify_all();
        }));
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        --threadsRunning_;
        throw;
      }
    }
  } catch (...) {
    // A thread could not be made: stop and join what runs, then report.
    for (auto& service : services_) service->stop();
    for (auto& thread : threads_)
      if (thread->joinable()) thread->join();
    threads_.clear();
    throw;
  }

  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return threadsRunning_ == 0 || stopRequested_; });
    // Returns at once when the count is already zero; after a Stop it gives the loops up to 15 s
    // to finish their aborted operations.
    if (!changed_.wait_for(lock, std::chrono::milliseconds(kStopGraceMs), [this] { return threadsRunning_ == 0; })) {
      lock.unlock();
      Log("IO Services Forced Stop");
      for (auto& service : services_) service->stop();
    }
  }
  for (auto& thread : threads_)
    if (thread->joinable()) thread->join();
  threads_.clear();

  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failure = firstException_;
    firstException_ = nullptr;
  }
  if (failure) std::rethrow_exception(failure);
}

void IOServicePool::Stop() {
  Log("IO Services Stopped");
  std::lock_guard<std::mutex> lock(mutex_);
  stopRequested_ = true;
  for (auto& guard : work_) guard->reset();
  changed_.notify_all();
}

void IOServicePool::Drain() {
  for (auto& guard : work_) guard->reset();
  for (auto& thread : threads_)
    if (thread->joinable()) {
      for (auto& service : services_) service->stop();
      thread->join();
    }
  threads_.clear();
  // Complete what is still queued (aborted operations, posted closes) so that
  // every object is destroyed while all services still exist.
  for (int round = 0; round < 100; ++round) {
    std::size_t ran = 0;
    for (auto& service : services_) {
      // A context that has stopped or run out of work makes poll() return without running anything
      // until it is restarted.
      service->restart();
      try {
        ran += service->poll();
      } catch (...) {
      }
    }
    // A handler may post to a context already polled in this round, so the rounds go on until one
    // runs nothing.
    if (ran == 0) break;
  }
  work_.clear();
  services_.clear();
}

}  // namespace linegauge
