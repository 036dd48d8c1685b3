/*
 * Runs one TCP test connection as a chain of asynchronous steps: resolve, connect, upload writes,
 * download reads and a final drain. A step names itself in pending_ and arms the one deadline, so
 * that a timeout can report which step hung; the completion handler disarms it before going on.
 * After the connect, the upload, the download and the drain, the connection reports to the
 * processor, which starts the next phase. The time-bounded and byte-bounded classes differ in what
 * ends the download: the clock's done flag or a byte count.
 */
#include "TestConnectionTCP.h"

#include <new>

#include <boost/asio/write.hpp>

#include "ErrorText.h"
#include "SendBuffer.h"
#include "TcpInfo.h"
#include "Logging.h"
#include "Progress.h"
#include "TestProcessor.h"
#include "TimeBoundedClock.h"

namespace linegauge {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// ---- TestConnection_TCP_ASIO ----------------------------------------------

TestConnection_TCP_ASIO::TestConnection_TCP_ASIO(asio::io_context& service, TheResults* record,
                                                 std::size_t bufferSize)
    : TestConnection_TCP(service, record),
      bufferSize_(bufferSize),
      socket_(service),
      resolver_(service),
      deadline_(service, [this] { OnTimeout(); }) {}

TestConnection_TCP_ASIO::~TestConnection_TCP_ASIO() = default;

void TestConnection_TCP_ASIO::Start() {
  if (closed_) return;
  pending_ = Pending::Connect;
  deadline_.ArmSeconds(processor_->GetTimeouts().connectionSeconds);
  const auto& p = processor_->Parameters();
  // The handler holds a shared pointer to the connection, so the object outlives a Close that
  // comes while the operation is still under way.
  resolver_.AsyncResolve(p.GetServer(), p.GetTestSocket(),
                          [self = Self<TestConnection_TCP_ASIO>()](const boost::system::error_code& e,
                                                                   tcp::resolver::results_type r) {
                            self->OnResolved(e, std::move(r));
                          });
}

void TestConnection_TCP_ASIO::OnResolved(const boost::system::error_code& error,
                                         tcp::resolver::results_type results) {
  if (closed_) return;
  if (error) return FailSocket(error);
  if (results.empty()) return FailSocket(asio::error::host_not_found);
  // The connect gets a full time limit of its own, still under Pending::Connect: with 10 seconds
  // set, resolving and connecting together may take almost 20.
  deadline_.ArmSeconds(processor_->GetTimeouts().connectionSeconds);
  // Only the first resolved endpoint is tried; if it refuses, the test fails.
  socket_.async_connect(results.begin()->endpoint(),
                        [self = Self<TestConnection_TCP_ASIO>()](const boost::system::error_code& e) {
                          self->OnConnected(e);
                        });
}

void TestConnection_TCP_ASIO::OnConnected(const boost::system::error_code& error) {
  if (closed_) return;
  deadline_.Cancel();
  pending_ = Pending::None;
  if (error) return FailSocket(error);
  // The result is ignored because the upload also works with the normal buffer. It runs before the
  // processor hears of the connection, so the width is set before the first write.
  WidenSendBufferOnLongPath(socket_);  // the upload's sender is this end
  processor_->ConnectionReady();
}

void TestConnection_TCP_ASIO::StartUpload() {
  if (closed_) return;
  Signature* signature = processor_->GetSignature();
  // The payload is borrowed from the signature, not copied, and the same block is written again
  // and again; the signature must outlive the last write.
  payload_ = signature->Data();
  payloadLength_ = signature->Length();
  WriteStep();
}

void TestConnection_TCP_ASIO::WriteStep() {
  pending_ = Pending::Write;
  deadline_.ArmSeconds(processor_->GetTimeouts().testSocketSeconds);
  // async_write completes when the whole payload is written or an error occurs, so the deadline
  // covers a full payload and not a single send.
  asio::async_write(socket_, asio::buffer(payload_, payloadLength_),
                    [self = Self<TestConnection_TCP_ASIO>()](const boost::system::error_code& e, std::size_t n) {
                      self->counted_.sent += n;
                      self->OnWritten(e);
                    });
}

void TestConnection_TCP_ASIO::OnWritten(const boost::system::error_code& error) {
  if (closed_) return;
  deadline_.Cancel();
  pending_ = Pending::None;
  if (error) return FailSocket(error);
  progress::AddSent(payloadLength_);
  // The stop flag is looked at only between payloads. An upload that ends normally has therefore
  // written at least one payload, and only whole ones, even if the stop came before the first.
  if (StopRequested()) {
    CaptureTcpInfo(false);
    processor_->UploadComplete();
  } else {
    WriteStep();
  }
}

void TestConnection_TCP_ASIO::CaptureTcpInfo(bool download) {
  if (record_ == nullptr || !processor_->Parameters().GetMeasureLatency()) return;
  (download ? record_->downloadTcp : record_->uploadTcp) = ReadTcpInfo(socket_.native_handle());
}

void TestConnection_TCP_ASIO::ReadStep(bool drain) {
  pending_ = Pending::Read;
  deadline_.ArmSeconds(processor_->GetTimeouts().testSocketSeconds);
  // All reads share one buffer, so a second read begun before the first has completed would write
  // into the same memory; it is reported as a failure instead.
  if (readPending_) return Fail(-1000, -3005, "Read Buffer Not Deleted");
  // When the buffer cannot be allocated no read starts and the armed timer
  // ends the test.
  if (!readBuffer_) readBuffer_.reset(new (std::nothrow) unsigned char[bufferSize_]);
  if (!readBuffer_) return;
  readPending_ = true;
  socket_.async_read_some(asio::buffer(readBuffer_.get(), bufferSize_),
                          [self = Self<TestConnection_TCP_ASIO>(), drain](const boost::system::error_code& e,
                                                                          std::size_t n) {
                            self->OnRead(e, n, drain);
                          });
}

// Drained bytes are added to counted_, but reach neither the progress display nor OnDownloadBytes,
// so they do not change the measured download.
void TestConnection_TCP_ASIO::OnRead(const boost::system::error_code& error, std::size_t bytes, bool drain) {
  readPending_ = false;
  counted_.received += bytes;
  if (closed_) return;
  deadline_.Cancel();
  pending_ = Pending::None;
  if (error) return FailSocket(error);
  if (drain) {
    AskAndDrain();
  } else {
    progress::AddReceived(bytes);
    OnDownloadBytes(bytes);
  }
}

void TestConnection_TCP_ASIO::ReleaseBuffers() {
  if (closed_) return;
  LeaveClock();
  AskAndDrain();
}

// Alternates with ReadStep(true) until nothing is waiting: 100,000 waiting bytes and a 65,536-byte
// buffer can take two reads, of 65,536 and 34,464. Asking first avoids starting a read that would
// wait for data that may never come. An error from the query ends the drain as finished, not as a
// failure.
void TestConnection_TCP_ASIO::AskAndDrain() {
  boost::system::error_code error;
  const std::size_t waiting = socket_.available(error);
  if (error || waiting == 0) {
    processor_->ConnectionFinished();
  } else {
    ReadStep(true);
  }
}

void TestConnection_TCP_ASIO::OnTimeout() {
  if (closed_) return;
  switch (pending_) {
    case Pending::Connect:
      if (LogsTimeouts()) Log("Test Socket Connection Timeout occured");
      Fail(-3000, -3004, "Client Could not Connect to Test Server");
      break;
    case Pending::Write:
      if (LogsTimeouts()) Log("Test Socket Write Timeout occured");
      Fail(-3000, -3003, "Client Write Timeout");
      break;
    case Pending::Read:
      if (LogsTimeouts()) Log("Test Socket Read Timeout occured");
      Fail(-3000, -3003, "Client Read Timeout");
      break;
    // A timeout that arrives after its step has completed finds this state and reports nothing.
    case Pending::None:
      break;
  }
}

void TestConnection_TCP_ASIO::Close() {
  if (closed_) return;
  // Set before anything is cancelled: handlers that complete later return early, and a second
  // Close cannot add the socket's bytes to the tally twice.
  closed_ = true;
  deadline_.Close();
  resolver_.Cancel();
  // Read while the socket is open: what is still unread or unacknowledged
  // has crossed the line (or will) all the same.
  if (processor_) processor_->Tally().AddData(TcpSocketBytes(socket_.is_open() ? socket_.native_handle() : -1, counted_));
  boost::system::error_code ignored;
  socket_.close(ignored);
}

// ---- Time-bounded ------------------------------------------------------------

TestConnectionTCP_TimeBounded_ASIO::TestConnectionTCP_TimeBounded_ASIO(asio::io_context& service,
                                                                       TheResults* record, std::size_t bufferSize,
                                                                       std::shared_ptr<TimeBoundedClock> clock)
    : TestConnection_TCP_ASIO(service, record, bufferSize), clock_(std::move(clock)) {}

void TestConnectionTCP_TimeBounded_ASIO::StartDownload() {
  if (closed_) return;
  if (!clock_) return Fail(-3000, -3007, "Low Memory Error");
  auto self = Self<TestConnectionTCP_TimeBounded_ASIO>();
  // The pointer addresses the ClockClient base but shares ownership of the whole connection.
  // Registering comes before Start, so the clock knows this connection when it begins.
  clock_->Register(std::shared_ptr<ClockClient>(self, static_cast<ClockClient*>(this)));
  clock_->Start();
  ReadStep(false);
}

void TestConnectionTCP_TimeBounded_ASIO::OnDownloadBytes(std::size_t bytes) {
  runningBytes.fetch_add(bytes, std::memory_order_relaxed);
  // The flag is checked only when a read completes, so the bytes of the read that finds it set are
  // still added.
  if (done.load(std::memory_order_relaxed)) {
    CaptureTcpInfo(true);
    processor_->DownloadComplete();
  } else {
    ReadStep(false);
  }
}

void TestConnectionTCP_TimeBounded_ASIO::LeaveClock() {
  if (clock_) clock_->Unregister(this);
}

// ---- Byte-bounded ------------------------------------------------------------

TestConnectionTCP_ByteBounded_ASIO::TestConnectionTCP_ByteBounded_ASIO(asio::io_context& service,
                                                                       TheResults* record, std::size_t bufferSize)
    : TestConnection_TCP_ASIO(service, record, bufferSize) {}

void TestConnectionTCP_ByteBounded_ASIO::StartDownload() {
  if (closed_) return;
  // For the byte-bounded kind the time runs from the start of the download, not from the first
  // byte received.
  if (!milliseconds_.Running()) milliseconds_.Start();
  ReadStep(false);
}

// The test duration and the collection interval are byte counts here. With a duration of
// 1,000,000, an interval of 400,000 and reads of 150,000, entries of 450,000 bytes are made after
// the third and sixth reads. The seventh brings the total to 1,050,000, which ends the download
// with a last entry of 150,000.
void TestConnectionTCP_ByteBounded_ASIO::OnDownloadBytes(std::size_t bytes) {
  runningBytes_ += bytes;
  const auto& p = processor_->Parameters();
  const int now = milliseconds_.Counter();
  auto append = [&] {
    if (record_ != nullptr) {
      record_->clientTimes.push_back(static_cast<std::int64_t>(now - msAtPreviousInterval_));
      record_->clientBytes.push_back(static_cast<std::int64_t>(runningBytes_ - bytesAtPreviousInterval_));
    }
    // The baselines move on even without a record, so the intervals are cut the same way for every
    // connection.
    msAtPreviousInterval_ = now;
    bytesAtPreviousInterval_ = runningBytes_;
  };
  if (runningBytes_ < p.GetTestDuration()) {
    if (runningBytes_ - bytesAtPreviousInterval_ >= p.GetResultsCollectionInterval()) append();
    ReadStep(false);
  } else {
    append();
    milliseconds_.Stop();
    CaptureTcpInfo(true);
    processor_->DownloadComplete();
  }
}

void TestConnectionTCP_ByteBounded_ASIO::Close() {
  TestConnection_TCP_ASIO::Close();
  milliseconds_.Stop();
}

// ---- Factory -------------------------------------------------------------------

std::shared_ptr<TestConnection> MakeTcpConnection(asio::io_context& service, TheResults* record,
                                                  std::size_t bufferSize, TestParameters::TestType_T type,
                                                  std::shared_ptr<TimeBoundedClock> clock) {
  std::shared_ptr<TestConnection_TCP_ASIO> connection;
  if (type == TestParameters::TIMEBOUNDED) {
    connection = std::make_shared<TestConnectionTCP_TimeBounded_ASIO>(service, record, bufferSize, std::move(clock));
  } else if (type == TestParameters::BYTEBOUNDED) {
    connection = std::make_shared<TestConnectionTCP_ByteBounded_ASIO>(service, record, bufferSize);
  } else {
    // Any other test type yields null, which the caller has to check.
    return nullptr;
  }
  // The deadline gets its owner here because no shared pointer to the connection exists while its
  // constructor runs.
  connection->deadline_.SetOwner(connection);
  return connection;
}

}  // namespace linegauge
