// UDP test connections: one UDP socket connected to the
// server's test port; byte-, time- and flow-bounded kinds.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Deadline.h"
#include "NameLookup.h"
#include "MMTimer.h"
#include "TestConnection.h"

namespace linegauge {

class TimeBoundedClock;

// Common part of the UDP kinds. An instance must be owned by a shared_ptr, since its handlers call
// shared_from_this(). A derived kind supplies OnReceived and DrainSize, and chooses how it
// uploads.
class TestConnection_UDP : public TestConnection {
 public:
  TestConnection_UDP(boost::asio::io_context& service, TheResults* record);
  ~TestConnection_UDP() override;

  void Start() override;
  void ReleaseBuffers() override;
  void Close() override;

 protected:
  // Tells OnTimeout which error to report. It stays None during the drain, which draining_ marks,
  // and during a flow-bounded upload, which arms no timer.
  enum class Pending { None, Resolve, Upload, Download };

  // Called by the base ReleaseBuffers before the drain; a kind that registers with a clock
  // overrides it to unregister.
  virtual void LeaveClock() {}
  virtual std::size_t DrainSize() const = 0;
  // The read step shared by the byte- and time-bounded downloads.
  void ReceiveStep(std::size_t size, int bufferFailureCategory);
  // Must either start the next ReceiveStep or complete the download, because nothing else keeps
  // the reading going. The data is freed when the handler returns, so anything needed later has to
  // be copied.
  virtual void OnReceived(const unsigned char* data, std::size_t bytes) = 0;
  virtual void OnReceiveError(const boost::system::error_code& error) { FailSocket(error); }
  // Back-to-back upload of the whole payload (byte- and time-bounded kinds).
  void StartBlastUpload();
  // The cast is not checked at run time: Derived must be the object's real class or one of its
  // bases. It may not be called from a constructor, where no shared pointer owns the object yet.
  template <typename Derived>
  std::shared_ptr<Derived> Self() { return std::static_pointer_cast<Derived>(shared_from_this()); }

  boost::asio::ip::udp::socket socket_;
  NameLookup<boost::asio::ip::udp> resolver_;
  Deadline deadline_;
  Pending pending_ = Pending::None;
  // Borrowed from the processor's Signature and never freed here.
  const unsigned char* payload_ = nullptr;
  std::size_t payloadLength_ = 0;
  unsigned char* readBuffer_ = nullptr;  // none when no read is pending
  // Set when the first leftover datagram is found and not reset afterwards.
  bool draining_ = false;

 private:
  void OnResolved(const boost::system::error_code& error, boost::asio::ip::udp::resolver::results_type results);
  void SendBlast();
  void AskAndDrain();
  void OnTimeout();

  friend std::shared_ptr<TestConnection> MakeUdpConnection(boost::asio::io_context&, TheResults*, std::size_t,
                                                           TestParameters::TestType_T,
                                                           std::shared_ptr<TimeBoundedClock>);
};

// Ends the download after a number of bytes and makes an interval entry each time enough bytes
// have come in, so the entries differ in time as well as in size.
class TestConnectionUDP_ByteBounded : public TestConnection_UDP {
 public:
  TestConnectionUDP_ByteBounded(boost::asio::io_context& service, TheResults* record, std::size_t bufferSize);
  void StartUpload() override { StartBlastUpload(); }
  void StartDownload() override;
  void Close() override;

 protected:
  std::size_t DrainSize() const override { return bufferSize_; }
  void OnReceived(const unsigned char* data, std::size_t bytes) override;

 private:
  std::size_t bufferSize_;
  std::uint64_t runningBytes_ = 0;
  std::uint64_t bytesAtPreviousInterval_ = 0;
  CMMTimer milliseconds_;
  int msAtPreviousInterval_ = 0;
};

// The second base class is what the clock sees of the connection: the byte count, the done flag
// and the record returned by ClockRecord.
class TestConnectionUDP_TimeBounded : public TestConnection_UDP, public ClockClient {
 public:
  TestConnectionUDP_TimeBounded(boost::asio::io_context& service, TheResults* record, std::size_t bufferSize,
                                std::shared_ptr<TimeBoundedClock> clock);
  void StartUpload() override { StartBlastUpload(); }
  void StartDownload() override;
  TheResults* ClockRecord() const override { return record_; }

 protected:
  std::size_t DrainSize() const override { return bufferSize_; }
  void OnReceived(const unsigned char* data, std::size_t bytes) override;
  void LeaveClock() override;

 private:
  std::size_t bufferSize_;
  // Shared with the other connections of the test. When it is null, StartDownload fails the test
  // with -3007.
  std::shared_ptr<TimeBoundedClock> clock_;
};

// Sends one datagram per packet interval instead of back to back, and records each numbered
// datagram it receives with its sequence numbers and times.
class TestConnectionUDP_FlowBounded : public TestConnection_UDP {
 public:
  // Datagrams up to this size carry the sequence number and send time.
  static constexpr std::size_t kMaxNumberedPacket = 1460;

  TestConnectionUDP_FlowBounded(boost::asio::io_context& service, TheResults* record);
  void StartUpload() override;
  void StartDownload() override;
  // Receives the datagrams still in flight when the download ended (the
  // server sends until it sees "STOP"), so that they count as read, not as
  // lost; finished after a quiet gap.
  void ReleaseBuffers() override;
  void Close() override;

 protected:
  std::size_t DrainSize() const override { return packetSize_; }
  void OnReceived(const unsigned char* data, std::size_t bytes) override;
  void OnReceiveError(const boost::system::error_code& error) override;

 private:
  void SendStep();
  void OnSent(const boost::system::error_code& error);
  void PaceOrSend();
  void FinishUpload();
  std::int64_t StampNow() const;
  void LogDatagram(const unsigned char* data, std::size_t bytes);
  void CheckTail();
  void EndTail();

  // Both flags are false until ReleaseBuffers, tail_ alone is true while late datagrams are
  // collected, and tailDone_ alone is true after EndTail.
  bool tail_ = false;
  bool tailDone_ = false;
  std::chrono::steady_clock::time_point lastTailDatagram_{};
  std::chrono::steady_clock::time_point tailUntil_{};

  // Not const, unlike payload_: SendStep writes the sequence number and time into it before each
  // send.
  unsigned char* payloadData_ = nullptr;
  // The signature's length during the upload, the packetSize parameter from StartDownload on.
  std::size_t packetSize_ = 0;
  std::uint32_t packetInterval_ = 0;
  std::uint32_t sendSequence_ = 0;
  std::uint32_t receiveSequence_ = 0;
  int datagramsSent_ = 0;
  int datagramsReceived_ = 0;
  std::uint64_t runningBytes_ = 0;
  // Restarted at each send to measure the gap between datagrams, whereas milliseconds_ measures
  // the whole download.
  CMMTimer pacing_;
  CMMTimer milliseconds_;
  CHiResTimer clock_;
  // Serves the upload's pacing and later the tail check. The two never overlap, as the tail starts
  // only after the download.
  boost::asio::steady_timer pacingWait_;
};

std::shared_ptr<TestConnection> MakeUdpConnection(boost::asio::io_context& service, TheResults* record,
                                                  std::size_t bufferSize, TestParameters::TestType_T type,
                                                  std::shared_ptr<TimeBoundedClock> clock);

}  // namespace linegauge
