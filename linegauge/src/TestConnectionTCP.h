// TCP test connections. Only the asynchronous (ASIO) kinds
// exist: the DIRECT socket type carries no test and DoTest refuses it.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "Deadline.h"
#include "NameLookup.h"
#include "MMTimer.h"
#include "TestConnection.h"

namespace linegauge {

class TimeBoundedClock;

class TestConnection_TCP : public TestConnection {
 public:
  using TestConnection::TestConnection;
};

class TestConnection_TCP_ASIO : public TestConnection_TCP {
 public:
  TestConnection_TCP_ASIO(boost::asio::io_context& service, TheResults* record, std::size_t bufferSize);
  ~TestConnection_TCP_ASIO() override;

  void Start() override;
  void StartUpload() override;
  void ReleaseBuffers() override;
  void Close() override;

 protected:
  enum class Pending { None, Connect, Write, Read };

  // Arms the timer and starts one read (download or drain).
  void ReadStep(bool drain);
  // The kernel's TCP figures at the end of a phase, into the session record.
  void CaptureTcpInfo(bool download);
  virtual void OnDownloadBytes(std::size_t bytes) = 0;
  virtual bool LogsTimeouts() const { return false; }
  virtual void LeaveClock() {}
  template <typename Derived>
  std::shared_ptr<Derived> Self() { return std::static_pointer_cast<Derived>(shared_from_this()); }

  std::size_t bufferSize_;

 private:
  void OnResolved(const boost::system::error_code& error, boost::asio::ip::tcp::resolver::results_type results);
  void OnConnected(const boost::system::error_code& error);
  void WriteStep();
  void OnWritten(const boost::system::error_code& error);
  void OnRead(const boost::system::error_code& error, std::size_t bytes, bool drain);
  void AskAndDrain();
  void OnTimeout();

  boost::asio::ip::tcp::socket socket_;
  NameLookup<boost::asio::ip::tcp> resolver_;
  Deadline deadline_;
  Pending pending_ = Pending::None;
  const unsigned char* payload_ = nullptr;
  std::size_t payloadLength_ = 0;
  // One read buffer per connection, allocated at the first read and reused:
  // a fresh buffer per read cost the single-connection download about a
  // tenth of its throughput on fast links (cache-cold pages every read).
  std::unique_ptr<unsigned char[]> readBuffer_;
  bool readPending_ = false;

  friend std::shared_ptr<TestConnection> MakeTcpConnection(boost::asio::io_context&, TheResults*, std::size_t,
                                                           TestParameters::TestType_T,
                                                           std::shared_ptr<TimeBoundedClock>);
};

class TestConnectionTCP_TimeBounded_ASIO : public TestConnection_TCP_ASIO, public ClockClient {
 public:
  TestConnectionTCP_TimeBounded_ASIO(boost::asio::io_context& service, TheResults* record, std::size_t bufferSize,
                                     std::shared_ptr<TimeBoundedClock> clock);
  void StartDownload() override;
  TheResults* ClockRecord() const override { return record_; }

 protected:
  void OnDownloadBytes(std::size_t bytes) override;
  bool LogsTimeouts() const override { return true; }
  void LeaveClock() override;

 private:
  std::shared_ptr<TimeBoundedClock> clock_;
};

class TestConnectionTCP_ByteBounded_ASIO : public TestConnection_TCP_ASIO {
 public:
  TestConnectionTCP_ByteBounded_ASIO(boost::asio::io_context& service, TheResults* record, std::size_t bufferSize);
  void StartDownload() override;
  void Close() override;

 protected:
  void OnDownloadBytes(std::size_t bytes) override;

 private:
  std::uint64_t runningBytes_ = 0;
  std::uint64_t bytesAtPreviousInterval_ = 0;
  CMMTimer milliseconds_;
  int msAtPreviousInterval_ = 0;
};

// Creates the connection for a TCP ASIO test of the given kind and sets up
// its timer; null for any other kind.
std::shared_ptr<TestConnection> MakeTcpConnection(boost::asio::io_context& service, TheResults* record,
                                                  std::size_t bufferSize, TestParameters::TestType_T type,
                                                  std::shared_ptr<TimeBoundedClock> clock);

}  // namespace linegauge
