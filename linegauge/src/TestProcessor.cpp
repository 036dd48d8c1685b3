/*
 * Leads a test through its phases, from negotiation over upload and download to the results, and
 * ends it on success or failure. The negotiation and test connections report each finished step
 * here, and the processor answers by posting the next operation to their io_contexts. Steps that
 * all connections must finish are counted, and only the last report moves the test on. The phase,
 * counters, connection lists and results are changed under mutex_, since reports may come from
 * different threads. Once ended_ is set, late reports start nothing new.
 */
#include "TestProcessor.h"

#include <boost/asio/post.hpp>

#include "IOServicePool.h"
#include "LatencyProbe.h"
#include "Logging.h"
#include "NegotiationConnection.h"
#include "Progress.h"
#include "TestConnection.h"
#include "TestConnectionTCP.h"
#include "TestConnectionUDP.h"
#include "TimeBoundedClock.h"

namespace linegauge {

namespace asio = boost::asio;

// Test and pool are kept as references, so both must outlive the processor.
TestProcessor::TestProcessor(Test& test, IOServicePool& pool, Timeouts timeouts)
    : test_(test), pool_(pool), timeouts_(timeouts) {}

TestProcessor::~TestProcessor() = default;

TestProcessor::Phase TestProcessor::CurrentPhase() {
  std::lock_guard<std::mutex> lock(mutex_);
  return phase_;
}

// Posting instead of calling matters because callers hold mutex_: a connection that reported back
// from a direct call would lock the same non-recursive mutex again and deadlock. The captured
// shared pointer keeps the connection alive until the operation has run, even after negotiation_
// is reset. Without a negotiation connection the operation is dropped.
template <typename F>
void TestProcessor::PostToNegotiation(F operation) {
  if (!negotiation_) return;
  asio::post(negotiation_->Service(), [connection = negotiation_, operation] { operation(*connection); });
}

template <typename F>
void TestProcessor::PostToConnections(F operation) {
  for (auto& connection : LiveConnections())
    asio::post(connection->Service(), [connection, operation] { operation(*connection); });
}

// A test uses a single network type, so only one of the two lists is filled. The reference is
// valid only as long as the caller holds mutex_.
std::vector<std::shared_ptr<TestConnection>>& TestProcessor::LiveConnections() {
  return Parameters().GetNetworkType() == TestParameters::UDP ? udpConnections_ : tcpConnections_;
}

// A session number beyond the list gives null, which the Store methods take as a reason to drop
// the data.
TestConnection* TestProcessor::ConnectionAt(unsigned session) {
  auto& list = LiveConnections();
  return session < list.size() ? list[session].get() : nullptr;
}

void TestProcessor::Run() {
  Log("Establishing Negotiations with Server");
  progress::EnterStep(TestProgress::CONTROL_CONNECTING);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    negotiation_ = NegotiationConnection::Create(pool_.Next(), shared_from_this());
    const std::string server = Parameters().GetServer();
    const std::string port = Parameters().GetNegotiationSocket();
    PostToNegotiation([server, port](NegotiationConnection& c) { c.Connect(server, port); });
  }
  // Called after the lock above is released, because EndTest takes the same mutex. The weak
  // pointer keeps the callback from extending the processor's life; if the processor is gone,
  // nothing happens.
  pool_.Run([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->EndTest();
  });
}

void TestProcessor::Validate() {
  Log("Validating Negotiations Connection");
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return;
  progress::EnterStep(TestProgress::NEGOTIATING);
  PostToNegotiation([](NegotiationConnection& c) { c.Validate(); });
}

void TestProcessor::Negotiate() {
  Log("Negotiating Test Request");
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return;
  // The text is copied into the posted operation, which runs after this function has returned.
  const std::string request = test_.RequestText();
  PostToNegotiation([request](NegotiationConnection& c) { c.SendRequest(request); });
}

// Connections are appended in session order, so a connection's place in the list is the session
// number that the server's results are stored under.
void TestProcessor::EstablishConnections(std::size_t bufferSize) {
  Log("Establishing Test Connections");
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return;
  phase_ = Phase::Connecting;
  progress::EnterStep(TestProgress::CONNECTING);
  const auto& p = Parameters();
  const auto self = shared_from_this();
  for (unsigned i = 0; i < p.GetNumTestConnections(); ++i) {
    TheResults* record = Results().GetResultsAt(i);
    std::shared_ptr<TestConnection> connection;
    if (p.GetNetworkType() == TestParameters::TCP && p.GetSocketType() == TestParameters::ASIO) {
      std::shared_ptr<TimeBoundedClock> clock;
      if (p.GetTestType() == TestParameters::TIMEBOUNDED) {
        // The first pass creates the clock and the later ones reuse it, so all time-bounded
        // connections of the test are measured by the same one.
        if (!tcpClock_)
          tcpClock_ = std::make_shared<TimeBoundedClock>(pool_.Next(), p.GetTestDuration(),
                                                         p.GetResultsCollectionInterval());
        clock = tcpClock_;
      }
      connection = MakeTcpConnection(pool_.Next(), record, bufferSize, p.GetTestType(), clock);
      if (connection) tcpConnections_.push_back(connection);
    } else if (p.GetNetworkType() == TestParameters::UDP) {
      std::shared_ptr<TimeBoundedClock> clock;
      if (p.GetTestType() == TestParameters::TIMEBOUNDED) {
        if (!udpClock_)
          udpClock_ = std::make_shared<TimeBoundedClock>(pool_.Next(), p.GetTestDuration(),
                                                         p.GetResultsCollectionInterval());
        clock = udpClock_;
      }
      connection = MakeUdpConnection(pool_.Next(), record, bufferSize, p.GetTestType(), clock);
      if (connection) udpConnections_.push_back(connection);
    }
    // Any other combination makes no connection; DoTest refuses such
    // parameters before the test starts.
    if (!connection) continue;
    // Must come before Start is posted, as Start reads the time-outs and the server's name through
    // the processor.
    connection->SetProcessor(self);
    asio::post(connection->Service(), [connection] { connection->Start(); });
  }
}

// Works as a barrier: with four connections the first three reports only count, and the fourth
// starts the upload on all of them at once. UploadComplete, DownloadComplete and
// ConnectionFinished follow the same pattern, so a connection must report each step exactly once.
void TestProcessor::ConnectionReady() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return;
  if (++connectionsReady_ != NumConnections()) return;
  Log("Test Connections Ready - Starting Upload Test");
  phase_ = Phase::Uploading;
  progress::EnterStep(TestProgress::UPLOADING);
  if (probe_) probe_->SetPhase(LatencyProbe::Phase::Upload);
  PostToNegotiation([](NegotiationConnection& c) { c.WaitForStop(); });
  PostToConnections([](TestConnection& c) { c.StartUpload(); });
}

void TestProcessor::StopReceived() {
  Log("Test Stop Command Received");
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return;
  // Called directly and not posted, so the stop request does not wait behind work queued in a
  // connection's io_context.
  for (auto& connection : tcpConnections_) connection->Stop();
  for (auto& connection : udpConnections_) connection->Stop();
}

void TestProcessor::UploadComplete() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return;
  if (++uploadsComplete_ != NumConnections()) return;
  Log("Upload Test Complete - Waiting For Continue Signal");
  phase_ = Phase::WaitingForContinue;
  progress::EnterStep(TestProgress::WAITING_FOR_DOWNLOAD);
  if (probe_) probe_->SetPhase(LatencyProbe::Phase::None);
  PostToNegotiation([](NegotiationConnection& c) { c.WaitForContinue(); });
}

// Has no counter: one continue signal from the server starts the download on all connections.
void TestProcessor::StartDownload() {
  Log("Starting Download Test");
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return;
  phase_ = Phase::Downloading;
  progress::EnterStep(TestProgress::DOWNLOADING);
  if (probe_) probe_->SetPhase(LatencyProbe::Phase::Download);
  PostToConnections([](TestConnection& c) { c.StartDownload(); });
}

void TestProcessor::DownloadComplete() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return;
  if (++downloadsComplete_ != NumConnections()) return;
  Log("Download Test Complete - Clearing Buffers used");
  phase_ = Phase::ReleasingBuffers;
  progress::EnterStep(TestProgress::WAITING_FOR_RESULTS);
  if (probe_) probe_->SetPhase(LatencyProbe::Phase::None);
  PostToNegotiation([](NegotiationConnection& c) { c.SendStop(); });
  // Each connection reports connection finished, at once when nothing was
  // waiting in its socket.
  PostToConnections([](TestConnection& c) { c.ReleaseBuffers(); });
}

void TestProcessor::ConnectionFinished() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return;
  if (++connectionsFinished_ != NumConnections()) return;
  Log("Test Complete - Waiting For Results");
  phase_ = Phase::WaitingForResults;
  PostToNegotiation([](NegotiationConnection& c) { c.WaitForResults(); });
}

// Has no check of ended_: the end of the test empties the lists, so ConnectionAt returns null and
// late data is dropped.
void TestProcessor::StoreServerInterval(unsigned session, std::int64_t bytes, std::int64_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  TestConnection* connection = ConnectionAt(session);
  if (connection == nullptr || connection->Record() == nullptr) return;
  connection->Record()->serverBytes.push_back(bytes);
  connection->Record()->serverTimes.push_back(ms);
}

// The counts cross over: what the server wrote is the download, and what it read is the upload.
// They complete the client's own counts, so 100 written by the server against 97 read here means
// three lost in the download.
void TestProcessor::StoreServerPacketCounts(unsigned session, int written, int read) {
  std::lock_guard<std::mutex> lock(mutex_);
  TestConnection* connection = ConnectionAt(session);
  if (connection == nullptr || connection->Record() == nullptr) return;
  connection->Record()->downloadPacketsWritten = written;
  connection->Record()->uploadPacketsRead = read;
}

void TestProcessor::StoreServerDatagramRecord(unsigned session, const NetStat& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  TestConnection* connection = ConnectionAt(session);
  if (connection == nullptr || connection->Record() == nullptr) return;
  connection->Record()->serverNetStats.push_back(record);
}

void TestProcessor::StoreServersLoad(int load) {
  std::lock_guard<std::mutex> lock(mutex_);
  Results().SetServersLoad(load);
}

// Both sides' results are checked before the test counts as good, the upload through the server's
// figures and the download through the client's. The mutex is already held, so failures go through
// FailLocked. Success only asks for the end message; ended_ is not set yet.
void TestProcessor::ResultsReceived() {
  Log("Results Recieved");
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return;
  // The load the server sent with its results stays the recorded load.
  const int load = Results().GetServersLoad();
  if (!Results().IsServerResultsValid()) return FailLocked(-3000, -3010, "Invalid Upload Result Detected", load);
  if (!Results().IsClientsResultsValid()) return FailLocked(-3000, -3009, "Invalid Download Result Detected", load);
  phase_ = Phase::Closing;
  PostToNegotiation([](NegotiationConnection& c) { c.SendEnd(); });
}

void TestProcessor::Fail(int category, int code, const std::string& reason, int load) {
  std::lock_guard<std::mutex> lock(mutex_);
  FailLocked(category, code, reason, load);
}

void TestProcessor::FailLocked(int category, int code, const std::string& reason, int load) {
  // Only the first failure counts; a report that arrives after the end of a
  // successful test (an operation completing during the close) changes nothing.
  if (failed_ || ended_) return;
  // The reason is cut to kMaxReason characters for the log only; the results keep the full text.
  Log("Test Failed : " + std::to_string(category) + " " + reason.substr(0, kMaxReason) + " " + std::to_string(code) +
      " " + std::to_string(load));
  failed_ = true;
  Results().SetErrorCategory(category);
  Results().SetErrorReason(reason);
  Results().SetErrorCode(code);
  Results().SetServersLoad(load);
  EndTestLocked();
}

void TestProcessor::EndTest() {
  std::lock_guard<std::mutex> lock(mutex_);
  EndTestLocked();
}

// Needs mutex_ held. It may run twice, for example when the pool's callback follows a failure: the
// second pass finds no connections or clocks left to close and repeats only the flags, the log
// line and the pool's stop.
void TestProcessor::EndTestLocked() {
  Log("End Test - Closing Down Test");
  ended_ = true;
  phase_ = Phase::Ended;
  if (probe_) probe_->SetPhase(LatencyProbe::Phase::None);
  if (negotiation_) {
    PostToNegotiation([](NegotiationConnection& c) { c.Close(); });
    negotiation_.reset();
  }
  for (auto& connection : tcpConnections_)
    asio::post(connection->Service(), [connection] { connection->Close(); });
  for (auto& connection : udpConnections_)
    asio::post(connection->Service(), [connection] { connection->Close(); });
  // The posted closes hold their own shared pointers, so emptying the lists here does not destroy
  // a connection before its Close has run.
  tcpConnections_.clear();
  udpConnections_.clear();
  if (tcpClock_) tcpClock_->Cancel();
  if (udpClock_) udpClock_->Cancel();
  tcpClock_.reset();
  udpClock_.reset();
  // Comes last, after the closes have been posted to the pool's io_contexts.
  pool_.Stop();
}

}  // namespace linegauge
