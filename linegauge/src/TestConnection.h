// What the test processor and the time-bounded clock need of a test
// connection. The processor never calls a
// connection's operations directly: it posts them to the connection's own I/O
// service, so each connection's socket and timer are only touched by the one
// thread that runs that service.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "LineGauge.h"
#include "SocketTally.h"

namespace linegauge {

class TestProcessor;

class TestConnection : public std::enable_shared_from_this<TestConnection> {
 public:
  TestConnection(boost::asio::io_context& service, TheResults* record) : service_(service), record_(record) {}
  virtual ~TestConnection() = default;

  virtual void Start() = 0;          // connect
  virtual void StartUpload() = 0;
  virtual void StartDownload() = 0;
  // Drains what is waiting in the socket, then reports connection finished
  // (at once when nothing is waiting).
  virtual void ReleaseBuffers() = 0;
  // Sets the stop flag (any thread); the upload notices it at its next
  // completed write.
  virtual void Stop() { stop_.store(true, std::memory_order_relaxed); }
  // End of test: cancels the timer and closes the socket; handlers that
  // complete afterwards do nothing.
  virtual void Close() = 0;

  void SetProcessor(std::shared_ptr<TestProcessor> processor) { processor_ = std::move(processor); }
  boost::asio::io_context& Service() { return service_; }
  TheResults* Record() const { return record_; }

 protected:
  bool StopRequested() const { return stop_.load(std::memory_order_relaxed); }
  // Reports the test's failure to the processor (only its first failure counts).
  void Fail(int category, int code, const std::string& reason);
  // A socket error: category -1000 with its Winsock number and text.
  void FailSocket(const boost::system::error_code& error);

  boost::asio::io_context& service_;
  TheResults* record_;  // may be null (fewer records than connections)
  std::shared_ptr<TestProcessor> processor_;
  std::atomic<bool> stop_{false};
  bool closed_ = false;
  // The client's own count of what it wrote and read on the socket, drains
  // included (connection's thread only).
  ByteCounts counted_;
};

// A connection registered with a TimeBoundedClock.
class ClockClient {
 public:
  virtual ~ClockClient() = default;
  std::atomic<std::uint64_t> runningBytes{0};  // written by the read handler
  std::uint64_t bytesAtPreviousTick = 0;       // clock only, under its mutex
  std::atomic<bool> done{false};               // set by the clock's end
  virtual TheResults* ClockRecord() const = 0;
};

}  // namespace linegauge
