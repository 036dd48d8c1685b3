// CCoravelLineGauge: DoTest, the parameter checks, the static settings
//.
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

#include "IOServicePool.h"
#include "LatencyProbe.h"
#include "LineGauge.h"
#include "Logging.h"
#include "Progress.h"
#include "Signature.h"
#include "Test.h"
#include "TestProcessor.h"

int CCoravelLineGauge::_negotiation_socket_timeout = 120;
int CCoravelLineGauge::_test_socket_timeout = 60;
int CCoravelLineGauge::_connection_timeout = 5;

namespace {

// Beyond the basic checks, parameter sets that would leave a test waiting for ever, make it do nothing
// at all, or break the datagram layout are refused the same way, before
// anything is sent.
constexpr unsigned kMaxTestConnections = 1024;
constexpr unsigned kIdleProbes = 10;
constexpr std::uint32_t kMinFlowPacket = 12;     // sequence number + send time
constexpr std::uint32_t kMaxFlowPacket = 65'507;  // largest UDP payload over IPv4

bool IsPortNumber(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long port = std::stoul(text);
  return port >= 1 && port <= 65535;
}

bool ValidateCommon(const TestParameters& p, std::string& reason) {
  const auto network = p.GetNetworkType();
  if (network != TestParameters::TCP && network != TestParameters::UDP) {
    reason = "Unsupported Network Type";
    return false;
  }
  const auto signature = p.GetSignatureType();
  if (signature != TestParameters::NONE && signature != TestParameters::SEQUENCE &&
      signature != TestParameters::KONTIKI) {
    reason = "Unsupported Signature Type";
    return false;
  }
  // DIRECT connections carry no test (they never report ready); a TCP test
  // needs ASIO, any other socket type creates no connection.
  if (p.GetSocketType() == TestParameters::DIRECT ||
      (network == TestParameters::TCP && p.GetSocketType() != TestParameters::ASIO)) {
    reason = "Unsupported Socket Type";
    return false;
  }
  if (p.GetNumTestConnections() == 0 || p.GetNumTestConnections() > kMaxTestConnections) {
    reason = "Invalid Number of Test Connections";
    return false;
  }
  // The test port goes into the request line as it is: anything but a port
  // number could forge the rest of the request.
  if (!IsPortNumber(p.GetTestSocket())) {
    reason = "Invalid Test Port";
    return false;
  }
  return true;
}

// The pool, the session log and the debug trace are process-wide: tests of
// several threads run one after another.
std::mutex& TestMutex() {
  static std::mutex mutex;
  return mutex;
}

// The processor of the running test, for AbortTest from other threads.
std::mutex& RunningLock() {
  static std::mutex mutex;
  return mutex;
}
std::weak_ptr<linegauge::TestProcessor>& Running() {
  static std::weak_ptr<linegauge::TestProcessor> running;
  return running;
}

void SetRunning(const std::shared_ptr<linegauge::TestProcessor>& processor) {
  std::lock_guard<std::mutex> lock(RunningLock());
  Running() = processor;
}

}  // namespace

CCoravelLineGauge::CCoravelLineGauge() = default;
CCoravelLineGauge::CCoravelLineGauge(const CCoravelLineGauge&) = default;
CCoravelLineGauge& CCoravelLineGauge::operator=(const CCoravelLineGauge&) = default;
CCoravelLineGauge::~CCoravelLineGauge() = default;

bool CCoravelLineGauge::ValidateTimeBoundedParameters(const TestParameters& p, std::string& reason) {
  if (p.GetNetworkType() == TestParameters::UDP && p.GetNumTestConnections() != 1) {
    reason = "UDP Sockets can have maximum of 1 connection";
    return false;
  }
  if (p.GetSignatureType() == TestParameters::SEQUENCE) {
    reason = "Unsupported Signature Type";
    return false;
  }
  return ValidateCommon(p, reason);
}

bool CCoravelLineGauge::ValidateByteBoundedParameters(const TestParameters& p, std::string& reason) {
  return ValidateTimeBoundedParameters(p, reason);
}

bool CCoravelLineGauge::ValidateFlowBoundedParameters(const TestParameters& p, std::string& reason) {
  if (p.GetNetworkType() != TestParameters::UDP) {
    reason = "Only UDP sockets are supported for FlowBounded tests";
    return false;
  }
  if (p.GetNumTestConnections() != 1) {
    reason = "UDP Sockets can have maximum of 1 connection";
    return false;
  }
  if (p.GetSignatureType() == TestParameters::NONE || p.GetSignatureType() == TestParameters::KONTIKI) {
    reason = "Unsupported Signature Type";
    return false;
  }
  if (!ValidateCommon(p, reason)) return false;
  const auto flow = p.GetTestFlowData();
  if (flow.packetSize < kMinFlowPacket || flow.packetSize > kMaxFlowPacket) {
    reason = "Invalid Flow Packet Size";
    return false;
  }
  if (flow.packetInterval == 0) {
    reason = "Invalid Flow Packet Interval";
    return false;
  }
  return true;
}

void CCoravelLineGauge::DoTest(TestParameters parameters, TestResults& results) {
  using namespace linegauge;
  std::lock_guard<std::mutex> serialised(TestMutex());
  Logging::Instance().Open();
  Log("Starting Test");
  progress::EnterStep(TestProgress::IDLE);
  results.traffic_ = SocketTraffic{};

  // Step 2: validate and build the test object.
  std::string reason;
  std::unique_ptr<Test> test;
  bool valid = false;
  switch (parameters.GetTestType()) {
    case TestParameters::TIMEBOUNDED:
      valid = ValidateTimeBoundedParameters(parameters, reason);
      if (valid) test = std::make_unique<TestTimebounded>(parameters, results);
      break;
    case TestParameters::BYTEBOUNDED:
      valid = ValidateByteBoundedParameters(parameters, reason);
      if (valid) test = std::make_unique<TestBytebounded>(parameters, results);
      break;
    case TestParameters::FLOWBOUNDED:
      valid = ValidateFlowBoundedParameters(parameters, reason);
      if (valid) test = std::make_unique<TestFlowbounded>(parameters, results);
      break;
    default:
      // An unknown test type would build no test and end without an error;
      // it is refused like the other checks instead.
      reason = "Unsupported Test Type";
      break;
  }
  if (!valid) {
    results.SetErrorReason(reason);
    results.SetErrorCategory(-3000);
    results.SetErrorCode(-3006);
    Logging::Instance().Close();
    return;
  }

  // Steps 3 to 5.
  Timeouts timeouts;
  timeouts.negotiationSeconds = _negotiation_socket_timeout;
  timeouts.testSocketSeconds = _test_socket_timeout;
  timeouts.connectionSeconds = _connection_timeout;
  std::unique_ptr<Signature> signature;
  std::shared_ptr<TestProcessor> processor;
  std::unique_ptr<LatencyProbe> probe;
  try {
    if (parameters.GetMeasureLatency()) {
      // One second of idle baseline before the test loads the line; its look-up
      // waits as long as the connections' own.
      probe = std::make_unique<LatencyProbe>(parameters.GetServer(), parameters.GetNegotiationSocket());
      if (probe->MeasureIdle(kIdleProbes, std::chrono::seconds(timeouts.connectionSeconds))) probe->Start();
    }
    signature = MakeSignature(parameters);
    if (test && signature) {
      IOServicePool::Create(static_cast<int>(parameters.GetNumTestConnections()) + 2);
      test->SetSignature(signature.get());
      processor = std::make_shared<TestProcessor>(*test, *IOServicePool::Get(), timeouts);
      processor->SetLatencyProbe(probe.get());
      SetRunning(processor);
      processor->Run();
    }
  } catch (const std::exception& e) {
    if (processor) processor->EndTest();
    const std::string text = std::string("Handled Exception : ") + e.what();
    results.SetErrorReason(text);
    Log(text);
  }

  SetRunning(nullptr);
  if (probe) {
    probe->Stop();
    results.latencyMeasured_ = true;
    results.idleRtt_ = probe->Idle();
    results.uploadRtt_ = probe->Upload();
    results.downloadRtt_ = probe->Download();
  }
  // Step 6.
  Log("IO Services Destroyed");
  IOServicePool::Destroy();
  // Every connection has closed (and counted) by now: the pool ran or
  // drained their closes.
  if (processor) results.traffic_ = processor->Tally().Totals();
  processor.reset();
  test.reset();
  signature.reset();
  results.StoreSessionSpeeds();

  // Step 7.
  Log("Test Complete\n\n");
  Logging::Instance().Close();
}

void CCoravelLineGauge::AbortTest() {
  std::shared_ptr<linegauge::TestProcessor> processor;
  {
    std::lock_guard<std::mutex> lock(RunningLock());
    processor = Running().lock();
  }
  if (processor) processor->Fail(-3000, -3011, "Test Aborted", 0);
}

void CCoravelLineGauge::SetNegotiationSocketTimeout(int seconds) { _negotiation_socket_timeout = seconds; }
int CCoravelLineGauge::GetNegotiationSocketTimeout() { return _negotiation_socket_timeout; }
void CCoravelLineGauge::SetTestSocketTimeout(int seconds) { _test_socket_timeout = seconds; }
int CCoravelLineGauge::GetTestSocketTimeout() { return _test_socket_timeout; }
void CCoravelLineGauge::SetConnectionTimeout(int seconds) { _connection_timeout = seconds; }
int CCoravelLineGauge::GetConnectionTimeout() { return _connection_timeout; }

void CCoravelLineGauge::StartDebugOut(const std::string& path) { linegauge::DebugOut::Instance().Start(path); }
void CCoravelLineGauge::StopDebugOut() { linegauge::DebugOut::Instance().Stop(); }
