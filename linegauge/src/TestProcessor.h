// The test processor: drives one test through its phases,
// counts the connections' completions, stores the server's results, checks
// them, and ends the test on success or on the first failure.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Protocol.h"
#include "SocketTally.h"
#include "Test.h"

namespace linegauge {

class IOServicePool;
class LatencyProbe;
class NegotiationConnection;
class TestConnection;
class TimeBoundedClock;

// The three time-outs, taken from CCoravelLineGauge's statics when DoTest
// starts (seconds; negative is a negative duration).
struct Timeouts {
  int negotiationSeconds = 120;
  int testSocketSeconds = 60;
  int connectionSeconds = 5;
};

class TestProcessor : public std::enable_shared_from_this<TestProcessor>, public ResultsSink {
 public:
  enum class Phase {
    Negotiating, Connecting, Uploading, WaitingForContinue, Downloading, ReleasingBuffers,
    WaitingForResults, Closing, Ended
  };

  TestProcessor(Test& test, IOServicePool& pool, Timeouts timeouts);
  ~TestProcessor() override;

  // Algorithms 1: returns when the pool has stopped.
  void Run();

  // Steps (pool threads).
  void Validate();
  void Negotiate();
  void EstablishConnections(std::size_t bufferSize);
  void ConnectionReady();
  void StopReceived();
  void UploadComplete();
  void StartDownload();
  void DownloadComplete();
  void ConnectionFinished();
  void StoreServerInterval(unsigned session, std::int64_t bytes, std::int64_t ms) override;
  void StoreServerPacketCounts(unsigned session, int written, int read) override;
  void StoreServerDatagramRecord(unsigned session, const NetStat& record) override;
  void StoreServersLoad(int load);
  void ResultsReceived();
  // Records only the first failure, then ends the test.
  void Fail(int category, int code, const std::string& reason, int load);
  // May run more than once.
  void EndTest();

  const TestParameters& Parameters() const { return test_.Parameters(); }
  TestResults& Results() { return test_.Results(); }
  Signature* GetSignature() const { return test_.GetSignature(); }
  const Timeouts& GetTimeouts() const { return timeouts_; }
  unsigned NumConnections() const { return test_.Parameters().GetNumTestConnections(); }
  Phase CurrentPhase();
  // Where every connection adds what its socket moved as it closes.
  SocketTally& Tally() { return tally_; }
  // Told when the loaded phases begin and end; set before Run.
  void SetLatencyProbe(LatencyProbe* probe) { probe_ = probe; }

 private:
  void EndTestLocked();
  void FailLocked(int category, int code, const std::string& reason, int load);
  std::vector<std::shared_ptr<TestConnection>>& LiveConnections();
  TestConnection* ConnectionAt(unsigned session);
  template <typename F>
  void PostToNegotiation(F operation);
  template <typename F>
  void PostToConnections(F operation);

  std::mutex mutex_;
  Test& test_;
  IOServicePool& pool_;
  const Timeouts timeouts_;
  std::shared_ptr<NegotiationConnection> negotiation_;
  std::vector<std::shared_ptr<TestConnection>> tcpConnections_;
  std::vector<std::shared_ptr<TestConnection>> udpConnections_;
  std::shared_ptr<TimeBoundedClock> tcpClock_;
  std::shared_ptr<TimeBoundedClock> udpClock_;
  unsigned connectionsReady_ = 0;
  unsigned uploadsComplete_ = 0;
  unsigned downloadsComplete_ = 0;
  unsigned connectionsFinished_ = 0;
  bool failed_ = false;
  bool ended_ = false;
  Phase phase_ = Phase::Negotiating;
  LatencyProbe* probe_ = nullptr;
  SocketTally tally_;
};

}  // namespace linegauge
