/*
 * Runs one UDP test connection from name lookup to close, as a chain of asynchronous steps in
 * which each completion handler starts the next one. The base class resolves, connects, sends and
 * receives, while the bounded kinds decide in OnReceived whether to read again or report the
 * download complete. The processor starts each phase (Start, StartUpload, StartDownload,
 * ReleaseBuffers, Close), and the connection answers with ConnectionReady, UploadComplete,
 * DownloadComplete and ConnectionFinished. Socket handlers hold a shared pointer to their
 * connection, and closed_ turns late completions into no-ops. One Deadline serves the phases in
 * turn, with pending_ and draining_ telling which error an expiry means.
 */
#include "TestConnectionUDP.h"

#include <algorithm>
#include <memory>
#include <new>

#include "ErrorText.h"
#include "PathDatagram.h"
#include "Progress.h"
#include "Protocol.h"
#include "TestProcessor.h"
#include "TimeBoundedClock.h"

namespace linegauge {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// ---- TestConnection_UDP ------------------------------------------------------

TestConnection_UDP::TestConnection_UDP(asio::io_context& service, TheResults* record)
    : TestConnection(service, record), socket_(service), resolver_(service), deadline_(service, [this] { OnTimeout(); }) {}

// A pending receive's handler keeps the connection alive and takes the buffer over, so this delete
// finds a buffer only when that handler was destroyed without having run.
TestConnection_UDP::~TestConnection_UDP() { delete[] readBuffer_; }

// The timer covers the name lookup only: connecting a UDP socket waits for no reply, so OnResolved
// can report the connection ready without hearing from the server.
void TestConnection_UDP::Start() {
  if (closed_) return;
  pending_ = Pending::Resolve;
  deadline_.ArmSeconds(processor_->GetTimeouts().connectionSeconds);
  const auto& p = processor_->Parameters();
  resolver_.AsyncResolve(p.GetServer(), p.GetTestSocket(),
                          [self = Self<TestConnection_UDP>()](const boost::system::error_code& e,
                                                              udp::resolver::results_type r) {
                            self->OnResolved(e, std::move(r));
                          });
}

// Only the first address of the lookup is used. The timer is cancelled before the errors are
// looked at, so a failed lookup is reported by its own error and not by the time-out as well.
void TestConnection_UDP::OnResolved(const boost::system::error_code& error, udp::resolver::results_type results) {
  if (closed_) return;
  deadline_.Cancel();
  pending_ = Pending::None;
  if (error) return FailSocket(error);
  // A lookup can succeed with an empty list; it gets an error code here, because begin() may not
  // be dereferenced in that case.
  if (results.empty()) return FailSocket(asio::error::host_not_found);
  const udp::endpoint peer = results.begin()->endpoint();
  boost::system::error_code e;
  // The socket takes the protocol of the address found, so an IPv6 result gets an IPv6 socket.
  socket_.open(peer.protocol(), e);
  if (!e) socket_.connect(peer, e);  // sets the peer; no packet is sent
  if (e) return FailSocket(e);
  processor_->ConnectionReady();
}

// The timer is not re-armed per datagram. Unless the stop request is noticed within
// testSocketSeconds, OnTimeout ends the test with the write time-out.
void TestConnection_UDP::StartBlastUpload() {
  if (closed_) return;
  Signature* signature = processor_->GetSignature();
  payload_ = signature->Data();
  // Datagrams that fit the path: the server counts bytes, so the size of
  // each datagram is the client's to choose.
  payloadLength_ = PathDatagramSize(socket_, signature->Length());
  pending_ = Pending::Upload;
  deadline_.ArmSeconds(processor_->GetTimeouts().testSocketSeconds);  // one wait for the whole upload
  SendBlast();
}

// One send is outstanding at a time, and its handler starts the next, so the loop needs no thread
// of its own. The buffer is not copied by async_send: the payload must stay valid until the
// handler runs.
void TestConnection_UDP::SendBlast() {
  socket_.async_send(asio::buffer(payload_, payloadLength_),
                     [self = Self<TestConnection_UDP>()](const boost::system::error_code& e, std::size_t n) {
                       self->counted_.sent += n;
                       if (self->closed_) return;
                       if (e) return self->FailSocket(e);
                       progress::AddSent(self->payloadLength_);
                       // The stop flag is looked at only after a completed send, so each upload
                       // puts at least one datagram on the socket.
                       if (self->StopRequested()) {
                         self->deadline_.Cancel();
                         self->pending_ = Pending::None;
                         self->processor_->UploadComplete();
                       } else {
                         self->SendBlast();
                       }
                     });
}

// Starts a single read into a new buffer. A buffer that is still set means that a read is pending,
// and a second call then fails with the caller's category instead of replacing it. A size of 0
// still allocates one byte, which keeps the pointer non-null and the check working.
void TestConnection_UDP::ReceiveStep(std::size_t size, int bufferFailureCategory) {
  if (readBuffer_ != nullptr) return Fail(bufferFailureCategory, -3005, "Read Buffer Not Deleted");
  readBuffer_ = new (std::nothrow) unsigned char[size > 0 ? size : 1];
  if (readBuffer_ == nullptr) return;  // the armed timer ends the test
  socket_.async_receive(asio::buffer(readBuffer_, size),
                        [self = Self<TestConnection_UDP>()](const boost::system::error_code& e, std::size_t n) {
                          // The read buffer is released before anything may start the next read; the
                          // datagram stays readable until this handler returns.
                          std::unique_ptr<unsigned char[]> data(self->readBuffer_);
                          // OnReceived and AskAndDrain below may call ReceiveStep again from
                          // inside this handler; with the member still set, that call would fail
                          // with -3005.
                          self->readBuffer_ = nullptr;
                          self->counted_.received += n;
                          if (self->closed_) return;
                          // A datagram read while draining is thrown away: it reaches neither
                          // OnReceived nor the progress count, and the socket is then asked again.
                          if (self->draining_) {
                            self->deadline_.Cancel();
                            if (e) return self->FailSocket(e);
                            return self->AskAndDrain();
                          }
                          if (e) return self->OnReceiveError(e);
                          progress::AddReceived(n);
                          self->OnReceived(data.get(), n);
                        });
}

// The clock is left before the drain begins. The drain ends in ConnectionFinished, possibly within
// this very call.
void TestConnection_UDP::ReleaseBuffers() {
  if (closed_) return;
  LeaveClock();
  AskAndDrain();
}

// Empties the socket one datagram at a time. With two waiting, two reads follow, and the third
// call finds 0 bytes and reports the connection finished. An error from available() counts as
// nothing waiting. The timer is armed anew for each read.
void TestConnection_UDP::AskAndDrain() {
  boost::system::error_code error;
  const std::size_t waiting = socket_.available(error);
  if (error || waiting == 0) {
    processor_->ConnectionFinished();
    return;
  }
  draining_ = true;
  deadline_.ArmSeconds(processor_->GetTimeouts().testSocketSeconds);
  ReceiveStep(DrainSize(), -1000);
}

// draining_ is tested first because pending_ is already None during the drain. An expiry with
// neither set belongs to a step that has already completed and is ignored.
void TestConnection_UDP::OnTimeout() {
  if (closed_) return;
  if (draining_) return Fail(-3000, -3003, "Client Read Timeout");
  switch (pending_) {
    case Pending::Resolve: Fail(-3000, -3004, "Client Could not Connect to Test Server"); break;
    case Pending::Upload: Fail(-3000, -3003, "Client Write Timeout"); break;
    case Pending::Download: Fail(-3000, -3003, "Client Read Timeout"); break;
    case Pending::None: break;
  }
}

// closed_ is set before the socket is closed, because closing completes pending operations with an
// error and their handlers must not report that as a failure. The check at the top also keeps the
// counts from entering the tally twice.
void TestConnection_UDP::Close() {
  if (closed_) return;
  closed_ = true;
  deadline_.Close();
  resolver_.Cancel();
  // The datagrams' payloads: no kernel count per socket exists for UDP.
  if (processor_) processor_->Tally().AddData(counted_);
  boost::system::error_code ignored;
  socket_.close(ignored);
}

// ---- Byte-bounded --------------------------------------------------------------

TestConnectionUDP_ByteBounded::TestConnectionUDP_ByteBounded(asio::io_context& service, TheResults* record,
                                                             std::size_t bufferSize)
    : TestConnection_UDP(service, record), bufferSize_(bufferSize) {}

void TestConnectionUDP_ByteBounded::StartDownload() {
  if (closed_) return;
  if (!milliseconds_.Running()) milliseconds_.Start();
  pending_ = Pending::Download;
  deadline_.ArmSeconds(processor_->GetTimeouts().testSocketSeconds);  // one wait for the whole download
  ReceiveStep(bufferSize_, -1000);
}

// Test duration and collection interval are byte counts here. With a duration of 3000, an interval
// of 1000 and datagrams of 600 bytes, entries are stored at 1200 and 2400 bytes, and the last one
// at 3000, giving 1200, 1200 and 600.
void TestConnectionUDP_ByteBounded::OnReceived(const unsigned char*, std::size_t bytes) {
  runningBytes_ += bytes;
  const auto& p = processor_->Parameters();
  const int now = milliseconds_.Counter();
  // Stores the time and bytes since the previous entry, not running totals, then moves both marks
  // together. The marks move without a record too.
  auto append = [&] {
    if (record_ != nullptr) {
      record_->clientTimes.push_back(static_cast<std::int64_t>(now - msAtPreviousInterval_));
      record_->clientBytes.push_back(static_cast<std::int64_t>(runningBytes_ - bytesAtPreviousInterval_));
    }
    msAtPreviousInterval_ = now;
    bytesAtPreviousInterval_ = runningBytes_;
  };
  if (runningBytes_ < p.GetTestDuration()) {
    if (runningBytes_ - bytesAtPreviousInterval_ >= p.GetResultsCollectionInterval()) append();
    ReceiveStep(bufferSize_, -1000);
  } else {
    // The remainder since the last mark is stored whatever its size, so the entries add up to
    // runningBytes_.
    append();
    milliseconds_.Stop();
    deadline_.Cancel();
    pending_ = Pending::None;
    processor_->DownloadComplete();
  }
}

void TestConnectionUDP_ByteBounded::Close() {
  TestConnection_UDP::Close();
  milliseconds_.Stop();
}

// ---- Time-bounded --------------------------------------------------------------

TestConnectionUDP_TimeBounded::TestConnectionUDP_TimeBounded(asio::io_context& service, TheResults* record,
                                                             std::size_t bufferSize,
                                                             std::shared_ptr<TimeBoundedClock> clock)
    : TestConnection_UDP(service, record), bufferSize_(bufferSize), clock_(std::move(clock)) {}

// The interval entries are not made here, unlike in the byte-bounded kind: the connection only
// counts bytes and is registered with the clock that the processor hands to all time-bounded
// connections of the test.
void TestConnectionUDP_TimeBounded::StartDownload() {
  if (closed_) return;
  pending_ = Pending::Download;
  deadline_.ArmSeconds(processor_->GetTimeouts().testSocketSeconds);  // one wait, warm-up included
  if (!clock_) return Fail(-3000, -3007, "Low Memory Error");
  auto self = Self<TestConnectionUDP_TimeBounded>();
  // The aliasing constructor gives a pointer to the ClockClient base that shares ownership with
  // the whole connection; a separate shared_ptr made from the raw pointer would delete the object
  // a second time.
  clock_->Register(std::shared_ptr<ClockClient>(self, static_cast<ClockClient*>(this)));
  clock_->Start();
  ReceiveStep(bufferSize_, -1000);
}

// The clock gets its own io_context from the pool, so it may run on another thread; runningBytes
// and done are therefore accessed atomically.
void TestConnectionUDP_TimeBounded::OnReceived(const unsigned char*, std::size_t bytes) {
  runningBytes.fetch_add(bytes, std::memory_order_relaxed);
  // done is looked at only when a datagram arrives, so the download completes with the first
  // datagram handled after the flag is set. Without one, the armed timer ends the wait.
  if (done.load(std::memory_order_relaxed)) {
    // The download's wait is cancelled
    // when it completes, as the byte-bounded download does.
    deadline_.Cancel();
    pending_ = Pending::None;
    processor_->DownloadComplete();
  } else {
    ReceiveStep(bufferSize_, -1000);
  }
}

void TestConnectionUDP_TimeBounded::LeaveClock() {
  if (clock_) clock_->Unregister(this);
}

// ---- Flow-bounded --------------------------------------------------------------

TestConnectionUDP_FlowBounded::TestConnectionUDP_FlowBounded(asio::io_context& service, TheResults* record)
    : TestConnection_UDP(service, record), pacingWait_(service) {}

// The same encoding is undone by DecodeJulianMicros in LogDatagram, so a change to the stamp
// format has to be made in both places and agreed with the server.
std::int64_t TestConnectionUDP_FlowBounded::StampNow() const {
  return EncodeJulianMicros(FromFileTime(clock_.Now()));
}

// Here the datagram size is the signature's length, not the packetSize parameter that the download
// uses. No deadline is armed: the upload runs until the stop request or an error.
void TestConnectionUDP_FlowBounded::StartUpload() {
  if (closed_) return;
  Signature* signature = processor_->GetSignature();
  payloadData_ = signature->Data();
  packetSize_ = signature->Length();
  packetInterval_ = processor_->Parameters().GetTestFlowData().packetInterval;
  if (packetSize_ <= kMaxNumberedPacket) {
    TestResults& results = processor_->Results();
    results.SetResultsType(TestResults::FLOW_RESULTS);
    // Unsigned, the division first; the parameter check refuses an interval of 0.
    const std::uint32_t perSecond = packetInterval_ > 0 ? 1000u / packetInterval_ : 0u;
    // At an interval of 20 ms and 200 bytes this is 50 * 200 * 8 = 80000 bits per second. At 30 ms
    // the division gives 33, so 52800.
    results.SetExpectedSpeedResult(static_cast<std::int64_t>(perSecond * static_cast<std::uint32_t>(packetSize_) * 8u));
  }
  pacing_.Start();
  SendStep();
}

// The header is written over the start of the payload: the sequence number in bytes 0 to 3 and the
// send time in bytes 4 to 11, both little-endian, hence the minimum of 12. The counter is raised
// first, so numbering starts at 1. The previous send has completed by now, so its buffer may be
// changed.
void TestConnectionUDP_FlowBounded::SendStep() {
  if (packetSize_ <= kMaxNumberedPacket && packetSize_ >= 12) {
    ++sendSequence_;
    PutU32LE(payloadData_, sendSequence_);
    PutI64LE(payloadData_ + 4, StampNow());
  }
  socket_.async_send(asio::buffer(payloadData_, packetSize_),
                     [self = Self<TestConnectionUDP_FlowBounded>()](const boost::system::error_code& e,
                                                                    std::size_t n) {
                       self->counted_.sent += n;
                       self->OnSent(e);
                     });
}

void TestConnectionUDP_FlowBounded::OnSent(const boost::system::error_code& error) {
  if (closed_) return;
  if (error) return FailSocket(error);
  progress::AddSent(packetSize_);
  if (packetSize_ <= kMaxNumberedPacket) ++datagramsSent_;
  PaceOrSend();
}

// The pacing wait (left to the implementer): instead of polling the counter
// without sleeping, the service's timer sleeps until the counter should have
// reached the interval, at most 10 ms at a time so that the stop flag is
// noticed promptly; other connections' events are never held up.
void TestConnectionUDP_FlowBounded::PaceOrSend() {
  if (StopRequested()) return FinishUpload();
  const int counter = pacing_.Counter();
  // The counter restarts at 0 on each send, so a late send is not made up by a shorter gap
  // afterwards.
  if (counter >= static_cast<int>(packetInterval_)) {
    pacing_.SetCounter(0);
    pacing_.Notify();
    SendStep();
    return;
  }
  const int remaining = static_cast<int>(packetInterval_) - counter;
  // With an interval of 25 and a counter of 3, the remaining 22 ms become a sleep of 10, then
  // another 10, then 2. The lower bound of 1 keeps the wait from being empty.
  pacingWait_.expires_after(std::chrono::milliseconds(std::clamp(remaining, 1, 10)));
  // The error code is not needed: Close sets closed_ before it cancels this timer, so the check in
  // the handler covers a cancelled wait.
  pacingWait_.async_wait([self = Self<TestConnectionUDP_FlowBounded>()](const boost::system::error_code&) {
    if (self->closed_) return;
    self->PaceOrSend();
  });
}

// The packet count goes into the record before UploadComplete, since the processor may move to the
// next phase on that call.
void TestConnectionUDP_FlowBounded::FinishUpload() {
  pacing_.Stop();
  if (record_ != nullptr) record_->uploadPacketsWritten = datagramsSent_;
  processor_->UploadComplete();
}

void TestConnectionUDP_FlowBounded::StartDownload() {
  if (closed_) return;
  milliseconds_.Start();
  // Replaces the upload's size; from here on it sets the receive buffer and decides whether the
  // datagrams count as numbered.
  packetSize_ = processor_->Parameters().GetTestFlowData().packetSize;
  pending_ = Pending::Download;
  deadline_.ArmSeconds(processor_->GetTimeouts().testSocketSeconds);  // the read time-out
  ReceiveStep(packetSize_, -3000);
}

// The write sequence comes from the datagram and the read sequence is counted here, so comparing
// them shows loss and reordering: when 1, 2 and 4 arrive, they are recorded with read sequences 1,
// 2 and 3. A clock value of 0 leaves the read time unset.
void TestConnectionUDP_FlowBounded::LogDatagram(const unsigned char* data, std::size_t bytes) {
  if (packetSize_ <= kMaxNumberedPacket) {
    ++datagramsReceived_;
    ++receiveSequence_;
    const std::uint64_t now = clock_.Now();
    NetStat record;
    if (bytes >= 12) {  // a shorter datagram carries no numbers: invalid record
      record.writeSequence = GetU32LE(data);
      record.writeTime = ToNetTime(DecodeJulianMicros(GetI64LE(data + 4)));
    }
    record.readSequence = receiveSequence_;
    if (now != 0) record.readTime = ToNetTime(FromFileTime(now));
    if (record_ != nullptr) record_->clientNetStats.push_back(record);
  }
}

// Handles three states. After the tail a datagram is dropped. During the tail it is logged and
// restarts the quiet gap, but adds nothing to runningBytes_. Before that it belongs to the timed
// download.
void TestConnectionUDP_FlowBounded::OnReceived(const unsigned char* data, std::size_t bytes) {
  if (tailDone_) return;
  if (tail_) {
    LogDatagram(data, bytes);
    lastTailDatagram_ = std::chrono::steady_clock::now();
    ReceiveStep(packetSize_, -3000);
    return;
  }
  LogDatagram(data, bytes);
  runningBytes_ += bytes;
  const unsigned duration = processor_->Parameters().GetTestDuration();
  const auto elapsed = static_cast<unsigned>(milliseconds_.Counter());
  // Milliseconds against whole seconds: with a duration of 10, a datagram at 9999 ms gives 9 and
  // reading goes on, while one at 10000 ms ends the download.
  if (elapsed / 1000u < duration) {
    ReceiveStep(packetSize_, -3000);
    return;
  }
  // The whole download is stored as a single entry of total time and total bytes, not one entry
  // per interval.
  if (record_ != nullptr) {
    record_->clientTimes.push_back(static_cast<std::int64_t>(elapsed));
    record_->clientBytes.push_back(static_cast<std::int64_t>(runningBytes_));
    record_->downloadPacketsRead = datagramsReceived_;
  }
  milliseconds_.Stop();
  deadline_.Cancel();
  pending_ = Pending::None;
  processor_->DownloadComplete();
}

// Replaces the base class's drain. The receive loop goes on while CheckTail watches the time, with
// no deadline armed. The upper bound is the socket time-out held between 0 and 5 seconds, so 30
// becomes 5 and 3 stays 3.
void TestConnectionUDP_FlowBounded::ReleaseBuffers() {
  if (closed_) return;
  tail_ = true;
  const auto now = std::chrono::steady_clock::now();
  lastTailDatagram_ = now;
  const int bound = std::clamp(processor_->GetTimeouts().testSocketSeconds, 0, 5);
  tailUntil_ = now + std::chrono::seconds(bound);
  ReceiveStep(packetSize_, -3000);
  CheckTail();
}

// Looks every 20 ms whether the tail is over. The quiet gap is three packet intervals but at least
// 250 ms: an interval of 20 gives 250, and one of 100 gives 300. Once tail_ is false the polling
// stops, so a tail ended by a receive error is not ended again.
void TestConnectionUDP_FlowBounded::CheckTail() {
  if (closed_ || !tail_) return;
  const auto now = std::chrono::steady_clock::now();
  const auto quiet = std::max(std::chrono::milliseconds(250), std::chrono::milliseconds(3 * packetInterval_));
  if (now - lastTailDatagram_ >= quiet || now >= tailUntil_) return EndTail();
  pacingWait_.expires_after(std::chrono::milliseconds(20));
  pacingWait_.async_wait([self = Self<TestConnectionUDP_FlowBounded>()](const boost::system::error_code&) {
    self->CheckTail();
  });
}

void TestConnectionUDP_FlowBounded::OnReceiveError(const boost::system::error_code& error) {
  if (tail_) return EndTail();  // the server has gone: nothing more in flight
  if (tailDone_) return;        // the receive EndTail aborted
  FailSocket(error);
}

// Both flags change before the cancel, so that OnReceiveError takes the aborted receive for the
// expected end and not for a failure. The packet count stored at the end of the download is
// replaced by one that includes the tail.
void TestConnectionUDP_FlowBounded::EndTail() {
  tail_ = false;
  tailDone_ = true;
  boost::system::error_code ignored;
  socket_.cancel(ignored);  // the pending receive completes aborted
  if (record_ != nullptr) record_->downloadPacketsRead = datagramsReceived_;
  processor_->ConnectionFinished();
}

// The base class goes first because it sets closed_; the cancelled pacing wait then returns
// without sending or checking the tail.
void TestConnectionUDP_FlowBounded::Close() {
  TestConnection_UDP::Close();
  pacingWait_.cancel();
  pacing_.Stop();
  milliseconds_.Stop();
}

// ---- Factory -------------------------------------------------------------------

std::shared_ptr<TestConnection> MakeUdpConnection(asio::io_context& service, TheResults* record,
                                                  std::size_t bufferSize, TestParameters::TestType_T type,
                                                  std::shared_ptr<TimeBoundedClock> clock) {
  // Held as the base type because this function is a friend of that class and needs its deadline_
  // below.
  std::shared_ptr<TestConnection_UDP> connection;
  switch (type) {
    case TestParameters::TIMEBOUNDED:
      connection = std::make_shared<TestConnectionUDP_TimeBounded>(service, record, bufferSize, std::move(clock));
      break;
    case TestParameters::BYTEBOUNDED:
      connection = std::make_shared<TestConnectionUDP_ByteBounded>(service, record, bufferSize);
      break;
    case TestParameters::FLOWBOUNDED:
      connection = std::make_shared<TestConnectionUDP_FlowBounded>(service, record);
      break;
    default:
      return nullptr;
  }
  // The timer's owner can be set only once a shared pointer exists, which is not yet so inside the
  // constructor.
  connection->deadline_.SetOwner(connection);
  return connection;
}

}  // namespace linegauge
