// LineGauge: the speed test client library.
//
// The whole public surface: TestParameters (what to test), TestResults with
// its per-session records TheResults and NetStat (what was measured, with the
// derived figures), and CCoravelLineGauge whose DoTest runs one test.
// The header needs only the C++ standard library.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#define LINEGAUGE_API __attribute__((visibility("default")))

// What to test. A value; the default constructor sets every number to 0 and
// every string to empty.
class LINEGAUGE_API TestParameters {
 public:
  // The numbers are fixed: they are sent to the server as text and stored by
  // the agent. A fixed underlying type makes every int a valid value.
  enum NetworkType_T : int { TCP = 1, UDP = 2 };
  enum TestType_T : int { TIMEBOUNDED = 1, BYTEBOUNDED = 2, FLOWBOUNDED = 3 };
  enum SignatureType_T : int { NONE = 0, SEQUENCE = 1, KONTIKI = 2 };
  enum SocketType_T : int { ASIO = 1, DIRECT = 2 };

  struct FlowData_T {
    std::uint32_t packetSize = 0;      // datagram payload length, bytes
    std::uint32_t packetInterval = 0;  // gap between flow datagrams, ms
  };

  TestParameters();
  TestParameters(NetworkType_T networkType, TestType_T testType, SignatureType_T signatureType,
                 SocketType_T socketType, const std::string& server,
                 const std::string& negotiationSocket, const std::string& testSocket,
                 unsigned testDuration, FlowData_T flowData, unsigned numTestConnections,
                 unsigned resultsCollectionInterval, std::uint64_t estimatedThruputUsage);
  TestParameters(const TestParameters& other);
  TestParameters& operator=(const TestParameters& other);
  virtual ~TestParameters();

  NetworkType_T GetNetworkType() const;
  TestType_T GetTestType() const;
  SignatureType_T GetSignatureType() const;
  SocketType_T GetSocketType() const;
  std::string GetServer() const;
  std::string GetNegotiationSocket() const;
  std::string GetTestSocket() const;
  unsigned GetTestDuration() const;
  FlowData_T GetTestFlowData() const;
  unsigned GetNumTestConnections() const;
  unsigned GetResultsCollectionInterval() const;
  std::uint64_t GetEstimatedThruputUsage() const;  // bit/s
  // "TCP", "UDP" or "NONE"; "ASIO", "DIRECT" or "NONE".
  std::string GetNetworkTypeAsString() const;
  std::string GetSocketTypeAsString() const;

  void SetNetworkType(NetworkType_T type);
  void SetTestType(TestType_T type);
  void SetSignatureType(SignatureType_T type);
  void SetSocketType(SocketType_T type);
  void SetServer(const std::string& server);
  void SetNegotiationSocket(const std::string& port);
  void SetTestSocket(const std::string& port);
  void SetTestDuration(unsigned duration);
  void SetTestFlowRate(FlowData_T flowData);
  void SetNumTestConnections(unsigned count);
  void SetResultsCollectionInterval(unsigned interval);
  void SetEstimatedThruputUsage(std::uint64_t estimate);
  // Round-trip probes (idle, under upload, under download) and the test
  // connections' kernel TCP figures; off by default.
  bool GetMeasureLatency() const;
  void SetMeasureLatency(bool measure);

 private:
  NetworkType_T networkType_;
  TestType_T testType_;
  SignatureType_T signatureType_;
  SocketType_T socketType_;
  std::string server_;
  std::string negotiationSocket_;
  std::string testSocket_;
  unsigned testDuration_;
  FlowData_T flowData_;
  unsigned numTestConnections_;
  unsigned resultsCollectionInterval_;
  std::uint64_t estimatedThruputUsage_;
  bool measureLatency_ = false;
};

// Round-trip times of one phase (TCP connect time to the negotiation port),
// in ms; all 0 when count is 0.
struct LINEGAUGE_API LatencyStats {
  int count = 0;
  double minMs = 0;
  double medianMs = 0;
  double p90Ms = 0;
};

// The kernel's TCP figures of test connections at the end of a phase. Per
// session one snapshot (connections 1 when taken); over a test the times are
// the largest of the connections, the counts and rates their sum.
struct LINEGAUGE_API TcpPhaseStats {
  int connections = 0;
  double srttMs = 0;
  double rttVarMs = 0;
  std::int64_t retransmits = 0;     // segments retransmitted over the connection's life
  std::int64_t cwndSegments = 0;
  std::int64_t deliveryRate = 0;    // bit/s
};

// What the test's own sockets moved, in bytes, both directions, the control
// connection included. TCP: the kernel's counts of each connection, taken
// just before it closes (sent = acknowledged by the server or still queued
// to go, received = taken in, read by the client or not); where the kernel
// keeps none, the client's own counts of its writes and reads. UDP: the
// payloads of the datagrams sent and received. IP and TCP headers (and pure
// acknowledgements, and the latency probe's connects, which carry no
// payload) are not in them.
struct LINEGAUGE_API SocketTraffic {
  std::int64_t sent = 0;
  std::int64_t received = 0;
  std::int64_t controlSent = 0;      // the control connection's share of sent
  std::int64_t controlReceived = 0;  // the control connection's share of received
};

// One datagram logged by a receiver. Times are UTC points with
// microsecond resolution; an empty optional is the "invalid time".
struct LINEGAUGE_API NetStat {
  using Time = std::optional<std::chrono::sys_time<std::chrono::microseconds>>;
  std::uint32_t writeSequence = 0;  // the sender's number of the datagram
  std::uint32_t readSequence = 0;   // the receiver's count when it read it
  Time writeTime;
  Time readTime;
};

// One test session (test connection). "Server" vectors come from the server's
// results line (upload phase), "client" vectors from the client's own
// connections (download phase). Index = interval number from 0.
class LINEGAUGE_API TheResults {
 public:
  TheResults();
  TheResults(const TheResults& other);
  TheResults& operator=(const TheResults& other);
  virtual ~TheResults();

  // Byte counts, times and speeds are 64-bit: a 10 Gbit/s line moves more
  // than 4 GiB in a few seconds.
  std::vector<std::int64_t> serverBytes;    // bytes the server received per interval
  std::vector<std::int64_t> clientBytes;    // bytes the client received per interval
  std::vector<std::int64_t> serverTimes;    // ms per server interval
  std::vector<std::int64_t> clientTimes;    // ms per client interval
  std::vector<std::int64_t> serverSpeeds;   // derived, bit/s (filled when DoTest ends)
  std::vector<std::int64_t> clientSpeeds;   // derived, bit/s (filled when DoTest ends)
  std::vector<NetStat> serverNetStats;      // datagrams the server logged (upload)
  std::vector<NetStat> clientNetStats;      // datagrams the client logged (download)
  int downloadPacketsWritten = 0;           // datagrams the server sent
  int uploadPacketsRead = 0;                // datagrams the server received
  int uploadPacketsWritten = 0;             // datagrams the client sent
  int downloadPacketsRead = 0;              // datagrams the client received
  TcpPhaseStats uploadTcp;                  // end of upload (latency measurement only)
  TcpPhaseStats downloadTcp;                // end of download (latency measurement only)
};

// What was measured. Owns its session records. The aggregate getters derive
// the speeds from the byte counts and times on every call without changing
// the object, so several threads may read one finished result; they must
// not be called while DoTest runs on this object.
class LINEGAUGE_API TestResults {
 public:
  // 0 default; 1 flow results (set by the UDP flow test). Other values carry
  // no meaning in the library and are stored as given.
  enum ResultsType_T : int { DEFAULT_RESULTS = 0, FLOW_RESULTS = 1 };

  TestResults();
  explicit TestResults(int numSessions);
  TestResults(const TestResults& other);
  TestResults& operator=(const TestResults& other);
  virtual ~TestResults();

  void SetNumTestSessions(int numSessions);  // only while there are none
  int GetNumTestSessions() const;
  TheResults* GetResultsAt(unsigned index) const;  // null when out of range

  bool IsInError() const;
  std::string GetErrorReason() const;
  void SetErrorReason(const std::string& reason);  // also sets the in-error flag
  int GetErrorCode() const;
  void SetErrorCode(int code);
  int GetErrorCategory() const;
  void SetErrorCategory(int category);

  ResultsType_T GetResultsType() const;
  void SetResultsType(ResultsType_T type);
  void SetExpectedSpeedResult(std::int64_t bitsPerSecond);
  std::int64_t GetExpectedUploadSpeed() const;
  std::int64_t GetExpectedDownloadSpeed() const;
  int GetServersLoad() const;
  void SetServersLoad(int load);

  // Upload figures (server vectors).
  std::int64_t GetTotalBytesReceivedByServer() const;
  std::int64_t GetTotalTimeRunOnServer() const;
  std::int64_t GetLongestTimeRunOnServer() const;
  int GetNumberOfUploadIntervals() const;
  std::int64_t GetUploadBytesAtInterval(std::int32_t interval) const;
  std::int64_t GetUploadTimeAtInterval(std::int32_t interval) const;
  std::int64_t GetUploadSpeedAtInterval(std::int32_t interval) const;
  std::int64_t GetUploadBytesAtSessionInterval(std::uint32_t session, std::uint32_t interval) const;
  std::int64_t GetUploadTimeAtSessionInterval(std::uint32_t session, std::uint32_t interval) const;
  std::int64_t GetUploadSpeedAtSessionInterval(std::uint32_t session, std::uint32_t interval) const;
  std::int64_t GetMinUploadSpeed() const;
  std::int64_t GetMaxUploadSpeed() const;
  std::int64_t GetActualUploadSpeed() const;
  std::int64_t GetAverageUploadSpeed() const;
  bool IsServerResultsValid() const;

  // Download figures (client vectors).
  std::int64_t GetTotalBytesReceivedByClient() const;
  std::int64_t GetTotalTimeRunOnClient() const;
  std::int64_t GetLongestTimeRunOnClient() const;
  int GetNumberOfDownloadIntervals() const;
  std::int64_t GetDownloadBytesAtInterval(std::int32_t interval) const;
  std::int64_t GetDownloadTimeAtInterval(std::int32_t interval) const;
  std::int64_t GetDownloadSpeedAtInterval(std::int32_t interval) const;
  std::int64_t GetDownloadBytesAtSessionInterval(std::uint32_t session, std::uint32_t interval) const;
  std::int64_t GetDownloadTimeAtSessionInterval(std::uint32_t session, std::uint32_t interval) const;
  std::int64_t GetDownloadSpeedAtSessionInterval(std::uint32_t session, std::uint32_t interval) const;
  std::int64_t GetMinDownloadSpeed() const;
  std::int64_t GetMaxDownloadSpeed() const;
  std::int64_t GetActualDownloadSpeed() const;
  std::int64_t GetAverageDownloadSpeed() const;
  bool IsClientsResultsValid() const;

  // Datagram counts and statistics.
  std::int32_t GetTotalUploadPacketsWritten() const;
  std::int32_t GetTotalUploadPacketsRead() const;
  std::int32_t GetTotalDownloadPacketsWritten() const;
  std::int32_t GetTotalDownloadPacketsRead() const;
  std::int32_t GetNumUploadPacketsMissing() const;
  std::int32_t GetNumDownloadPacketsMissing() const;
  std::int32_t GetNumUploadPacketsOutOfSequence() const;
  std::int32_t GetNumDownloadPacketsOutOfSequence() const;
  std::int32_t GetMinNumUploadPacketsLostInBlock() const;
  std::int32_t GetMaxNumUploadPacketsLostInBlock() const;
  std::int32_t GetMinNumDownloadPacketsLostInBlock() const;
  std::int32_t GetMaxNumDownloadPacketsLostInBlock() const;

  // Jitter and delta: always 0.
  std::int32_t GetMinUploadJitter() const;
  std::int32_t GetMaxUploadJitter() const;
  std::int32_t GetAvgUploadJitter() const;
  std::int32_t GetFinalUploadJitter() const;
  std::int32_t GetMinUploadDelta() const;
  std::int32_t GetMaxUploadDelta() const;
  std::int32_t GetAvgUploadDelta() const;
  std::int32_t GetMinDownloadJitter() const;
  std::int32_t GetMaxDownloadJitter() const;
  std::int32_t GetAvgDownloadJitter() const;
  std::int32_t GetFinalDownloadJitter() const;
  std::int32_t GetMinDownloadDelta() const;
  std::int32_t GetMaxDownloadDelta() const;
  std::int32_t GetAvgDownloadDelta() const;

  // Latency under load (TestParameters::SetMeasureLatency). The increase is
  // the loaded median minus the idle median; 0 when either has no samples.
  bool HasLatency() const;
  LatencyStats GetIdleLatency() const;
  LatencyStats GetUploadLatency() const;
  LatencyStats GetDownloadLatency() const;
  double GetUploadLatencyIncrease() const;
  double GetDownloadLatencyIncrease() const;
  TcpPhaseStats GetUploadTcpStats() const;
  TcpPhaseStats GetDownloadTcpStats() const;

  // The bytes the test's sockets moved (also a failed test's, up to its
  // end), unlike the byte figures above, which count only the measured
  // intervals of the data connections.
  SocketTraffic GetSocketTraffic() const;

  // Each session's net statistics to the debug trace (StartDebugOut).
  void DumpNetStatsFromServer() const;
  void DumpNetStatsFromClient() const;

 private:
  friend class CCoravelLineGauge;
  void Clear();
  void CopyFrom(const TestResults& other);
  // Fills every session's speed vectors from its bytes and times (DoTest's end).
  void StoreSessionSpeeds();

  ResultsType_T resultsType_;
  std::vector<TheResults*> sessions_;  // owned
  bool inError_;
  int errorCategory_;
  std::string errorReason_;
  int errorCode_;
  int numTestSessions_;
  std::int64_t expectedSpeedResult_;
  int serversLoad_;
  bool latencyMeasured_ = false;
  std::vector<double> idleRtt_;
  std::vector<double> uploadRtt_;
  std::vector<double> downloadRtt_;
  SocketTraffic traffic_;
};

// What the running test is doing, for a live display
// (CCoravelLineGauge::GetProgress). The byte counts are the client's own:
// what its test connections wrote in the upload and read in the download.
struct LINEGAUGE_API TestProgress {
  // CONTROL_CONNECTING: the server's name looked up and the control
  // connection made; NEGOTIATING: greeting, request and answer on it;
  // CONNECTING: the test connections; the two waits are for the server's
  // signal to download and for its results.
  enum Step_T : int {
    IDLE = 0, CONTROL_CONNECTING = 1, NEGOTIATING = 2, CONNECTING = 3, UPLOADING = 4, WAITING_FOR_DOWNLOAD = 5,
    DOWNLOADING = 6, WAITING_FOR_RESULTS = 7
  };
  Step_T step = IDLE;
  // How long each direction has run (or ran, once over); 0 before it starts.
  double uploadSeconds = 0;
  std::int64_t uploadBytes = 0;
  double downloadSeconds = 0;
  std::int64_t downloadBytes = 0;
};

// Runs one test. No data of its own; the time-outs and the debug trace are
// process-wide.
class LINEGAUGE_API CCoravelLineGauge {
 public:
  CCoravelLineGauge();
  CCoravelLineGauge(const CCoravelLineGauge& other);
  CCoravelLineGauge& operator=(const CCoravelLineGauge& other);
  virtual ~CCoravelLineGauge();

  // Blocks until the test is over; the outcome is in `results`. Calls from
  // several threads of one process run one after another.
  void DoTest(TestParameters parameters, TestResults& results);
  // Ends the test that DoTest runs now in this process, from any thread: it
  // fails with category -3000, code -3011 "Test Aborted". Nothing when no test runs.
  static void AbortTest();
  // The step of the test DoTest runs now (or ran last: a failed test's step
  // is the one it failed in), from any thread.
  static TestProgress GetProgress();
  // The library's version, "a.b.c.d".
  static std::string GetVersion();

  // Seconds; a negative value is used as a negative duration.
  static void SetNegotiationSocketTimeout(int seconds);
  static int GetNegotiationSocketTimeout();
  static void SetTestSocketTimeout(int seconds);
  static int GetTestSocketTimeout();
  static void SetConnectionTimeout(int seconds);
  static int GetConnectionTimeout();

  // The debug trace: receives the net statistics dumps only.
  static void StartDebugOut(const std::string& path);
  static void StopDebugOut();

 private:
  bool ValidateTimeBoundedParameters(const TestParameters& parameters, std::string& reason);
  bool ValidateByteBoundedParameters(const TestParameters& parameters, std::string& reason);
  bool ValidateFlowBoundedParameters(const TestParameters& parameters, std::string& reason);

  static int _negotiation_socket_timeout;  // 120 s
  static int _test_socket_timeout;         // 60 s
  static int _connection_timeout;          // 5 s
};
