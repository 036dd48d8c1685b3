// The pool of I/O services, each run by a thread of its own.
// At most one exists; DoTest creates it, runs it through the test processor
// and destroys it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace linegauge {

class IOServicePool {
 public:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  // Logs "IO Services Created, Pool Size :<n>"; makes the pool when none exists.
  static void Create(int size);
  static IOServicePool* Get();
  // Stops what still runs, completes the handlers still queued (aborted
  // operations) on the caller's thread, then frees every service.
  static void Destroy();

  explicit IOServicePool(int size);
  ~IOServicePool();
  IOServicePool(const IOServicePool&) = delete;
  IOServicePool& operator=(const IOServicePool&) = delete;

  // Round robin: services 0, 1, ..., size-1, 0, 1, ...
  boost::asio::io_context& Next();
  std::size_t NextIndex();  // the index Next would hand out, and advances
  boost::asio::io_context& At(std::size_t index) { return *services_.at(index); }
  int Size() const { return size_; }

  // Logs "IO Services Started", runs one thread per service and waits until
  // all have ended. An exception thrown by a handler is passed to
  // `onException` (which should end the test) and rethrown here after the
  // threads have ended.
  void Run(const std::function<void()>& onException);
  // Logs "IO Services Stopped" and lets every service's loop end: the work
  // guards are released, so each loop ends once the operations aborted by
  // the end of the test have completed. Loops still busy after the grace
  // period are stopped outright.
  void Stop();

  static constexpr int kStopGraceMs = 15'000;

 private:
  void Drain();

  std::vector<std::shared_ptr<std::thread>> threads_;
  std::vector<std::shared_ptr<boost::asio::io_context>> services_;
  std::vector<std::shared_ptr<WorkGuard>> work_;
  std::atomic<unsigned> next_{0};
  int size_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopRequested_ = false;
  int threadsRunning_ = 0;
  std::exception_ptr firstException_;
};

}  // namespace linegauge
