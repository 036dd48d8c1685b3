// Round-trip probe beside a speed test: times TCP connects to the server's
// negotiation port, which needs nothing new from the server, while the
// test's phases load the line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "LineGauge.h"

namespace linegauge {

class LatencyProbe {
 public:
  enum class Phase { None, Upload, Download };

  LatencyProbe(std::string host, std::string port, std::chrono::milliseconds period = std::chrono::milliseconds(100),
               std::size_t maxPerPhase = 600);
  ~LatencyProbe();

  // Blocking: `samples` probes one period apart before the test (the idle
  // baseline). False when the server's name is not found within `lookupWait`.
  bool MeasureIdle(unsigned samples, std::chrono::seconds lookupWait);
  // Probes in a thread of its own while the phase is Upload or Download.
  void Start();
  void SetPhase(Phase phase) { phase_.store(phase); }
  void Stop();

  std::vector<double> Idle() const;
  std::vector<double> Upload() const;
  std::vector<double> Download() const;

 private:
  // One connect's time in ms; negative when it failed or took over a second.
  double ProbeOnce();
  void Loop();

  const std::string host_;
  const std::string port_;
  const std::chrono::milliseconds period_;
  const std::size_t maxPerPhase_;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints_;
  std::atomic<Phase> phase_{Phase::None};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
  std::vector<double> idle_, upload_, download_;
};

// Count, min, median and nearest-rank 90th percentile of round-trip times.
LatencyStats SummariseRtt(std::vector<double> samples);
// Times maximised, counts and rates summed over the sessions that hold a snapshot.
TcpPhaseStats CombineTcpStats(const std::vector<TcpPhaseStats>& sessions);

}  // namespace linegauge
