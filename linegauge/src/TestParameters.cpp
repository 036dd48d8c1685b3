// TestParameters: what to test.
#include "LineGauge.h"

// Gives each enumeration its zero value, the numbers 0 and the strings empty. This is a blank set
// to be filled through the setters, not a usable test.
TestParameters::TestParameters()
    : networkType_(static_cast<NetworkType_T>(0)),
      testType_(static_cast<TestType_T>(0)),
      signatureType_(static_cast<SignatureType_T>(0)),
      socketType_(static_cast<SocketType_T>(0)),
      testDuration_(0),
      flowData_{0, 0},
      numTestConnections_(0),
      resultsCollectionInterval_(0),
      estimatedThruputUsage_(0) {}

// Stores the values without checking them. Server, negotiation port and test port are neighbouring
// strings, so swapped arguments compile without a warning; the same goes for the unsigned counts.
TestParameters::TestParameters(NetworkType_T networkType, TestType_T testType,
                               SignatureType_T signatureType, SocketType_T socketType,
                               const std::string& server, const std::string& negotiationSocket,
                               const std::string& testSocket, unsigned testDuration,
                               FlowData_T flowData, unsigned numTestConnections,
                               unsigned resultsCollectionInterval, std::uint64_t estimatedThruputUsage)
    : networkType_(networkType),
      testType_(testType),
      signatureType_(signatureType),
      socketType_(socketType),
      server_(server),
      negotiationSocket_(negotiationSocket),
      testSocket_(testSocket),
      testDuration_(testDuration),
      flowData_(flowData),
      numTestConnections_(numTestConnections),
      resultsCollectionInterval_(resultsCollectionInterval),
      estimatedThruputUsage_(estimatedThruputUsage) {}

// Memberwise copying is enough because the strings own their text: changing a copy leaves the
// source as it was, and a field added later is copied without a change here.
TestParameters::TestParameters(const TestParameters& other) = default;
TestParameters& TestParameters::operator=(const TestParameters& other) = default;
TestParameters::~TestParameters() = default;

TestParameters::NetworkType_T TestParameters::GetNetworkType() const { return networkType_; }
TestParameters::TestType_T TestParameters::GetTestType() const { return testType_; }
TestParameters::SignatureType_T TestParameters::GetSignatureType() const { return signatureType_; }
TestParameters::SocketType_T TestParameters::GetSocketType() const { return socketType_; }
// Returned by value, as the other strings are, so the caller's text survives a later SetServer.
std::string TestParameters::GetServer() const { return server_; }
std::string TestParameters::GetNegotiationSocket() const { return negotiationSocket_; }
std::string TestParameters::GetTestSocket() const { return testSocket_; }
// The unit depends on the test type: the byte-bounded UDP download compares it with bytes
// received, the flow-bounded one with elapsed seconds.
unsigned TestParameters::GetTestDuration() const { return testDuration_; }
// Packet size in bytes and packet interval in milliseconds, read by the flow-bounded connection.
TestParameters::FlowData_T TestParameters::GetTestFlowData() const { return flowData_; }
unsigned TestParameters::GetNumTestConnections() const { return numTestConnections_; }
// For a byte-bounded UDP download this is a number of bytes; for a time-bounded test it is handed
// to the shared clock.
unsigned TestParameters::GetResultsCollectionInterval() const { return resultsCollectionInterval_; }
std::uint64_t TestParameters::GetEstimatedThruputUsage() const { return estimatedThruputUsage_; }

// A value outside the two named ones gives "NONE" rather than an error, so the text alone does not
// show which value was stored.
std::string TestParameters::GetNetworkTypeAsString() const {
  switch (networkType_) {
    case TCP: return "TCP";
    case UDP: return "UDP";
    default: return "NONE";
  }
}

std::string TestParameters::GetSocketTypeAsString() const {
  switch (socketType_) {
    case ASIO: return "ASIO";
    case DIRECT: return "DIRECT";
    default: return "NONE";
  }
}

void TestParameters::SetNetworkType(NetworkType_T type) { networkType_ = type; }
void TestParameters::SetTestType(TestType_T type) { testType_ = type; }
void TestParameters::SetSignatureType(SignatureType_T type) { signatureType_ = type; }
void TestParameters::SetSocketType(SocketType_T type) { socketType_ = type; }
void TestParameters::SetServer(const std::string& server) { server_ = server; }
// Ports are kept as text, the form in which they are passed on to the connect and resolve calls.
void TestParameters::SetNegotiationSocket(const std::string& port) { negotiationSocket_ = port; }
void TestParameters::SetTestSocket(const std::string& port) { testSocket_ = port; }
void TestParameters::SetTestDuration(unsigned duration) { testDuration_ = duration; }
// Replaces the size and the interval together; to change one of them, read the pair first and
// write it back.
void TestParameters::SetTestFlowRate(FlowData_T flowData) { flowData_ = flowData; }
// EstablishConnections runs its loop this many times, once for each session.
void TestParameters::SetNumTestConnections(unsigned count) { numTestConnections_ = count; }
void TestParameters::SetResultsCollectionInterval(unsigned interval) { resultsCollectionInterval_ = interval; }
void TestParameters::SetEstimatedThruputUsage(std::uint64_t estimate) { estimatedThruputUsage_ = estimate; }
bool TestParameters::GetMeasureLatency() const { return measureLatency_; }
void TestParameters::SetMeasureLatency(bool measure) { measureLatency_ = measure; }
