/*
 * Measures round-trip times by timing TCP connects, first on the idle line and then from a
 * background thread while a phase is set. MeasureIdle resolves the name into endpoints_, which
 * later probes read without a lock, so it has to finish before Start is called. Sample lists and
 * the stop flag are shared under mutex_, while the phase is atomic. Two free functions reduce the
 * samples and the per-session TCP figures to summaries.
 */
#include "LatencyProbe.h"

#include <algorithm>
#include <cmath>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>

#include "NameLookup.h"

namespace linegauge {

namespace asio = boost::asio;
using asio::ip::tcp;

LatencyProbe::LatencyProbe(std::string host, std::string port, std::chrono::milliseconds period,
                           std::size_t maxPerPhase)
    : host_(std::move(host)), port_(std::move(port)), period_(period), maxPerPhase_(maxPerPhase) {}

// The thread uses the members, and destroying a joinable std::thread ends the process, so it is
// joined first.
LatencyProbe::~LatencyProbe() { Stop(); }

double LatencyProbe::ProbeOnce() {
  if (endpoints_.empty()) return -1;
  asio::io_context io;
  tcp::socket socket(io);
  bool done = false;
  boost::system::error_code result;
  const auto start = std::chrono::steady_clock::now();
  socket.async_connect(endpoints_.front(), [&](const boost::system::error_code& e) {
    done = true;
    result = e;
  });
  // Returns as soon as the connect completes, since no other work is queued; the full second
  // passes only when nothing answers.
  io.run_for(std::chrono::seconds(1));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  boost::system::error_code ignored;
  socket.close(ignored);
  if (!done) {
    io.restart();
    io.run();  // lets the cancelled connect's handler finish before the locals go
    return -1;
  }
  if (result) return -1;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

bool LatencyProbe::MeasureIdle(unsigned samples, std::chrono::seconds lookupWait) {
  {
    asio::io_context io;
    NameLookup<tcp> lookup(io);
    bool answered = false;
    lookup.AsyncResolve(host_, port_, [&](const boost::system::error_code& error, tcp::resolver::results_type found) {
      answered = true;
      if (!error) {
        for (const auto& entry : found) endpoints_.push_back(entry.endpoint());
      }
    });
    io.run_for(lookupWait);
    if (!answered) {
      lookup.Cancel();
      io.restart();
      io.run();  // the cancelled look-up's handler, before the locals go
    }
  }
  if (endpoints_.empty()) return false;
  for (unsigned i = 0; i < samples; ++i) {
    // Taken before the probe, so that starts, not gaps, are one period apart. With a period of 100
    // ms, a 30 ms probe is followed by 70 ms of sleep and a 250 ms probe by none.
    const auto next = std::chrono::steady_clock::now() + period_;
    const double ms = ProbeOnce();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ms >= 0) idle_.push_back(ms);
    }
    std::this_thread::sleep_until(next);
  }
  return true;
}

void LatencyProbe::Start() {
  // Without endpoints there is nothing to probe, and assigning over a running thread would end the
  // process.
  if (endpoints_.empty() || thread_.joinable()) return;
  thread_ = std::thread([this] { Loop(); });
}

void LatencyProbe::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const auto next = std::chrono::steady_clock::now() + period_;
    const Phase phase = phase_.load();
    std::vector<double>* into = phase == Phase::Upload ? &upload_ : phase == Phase::Download ? &download_ : nullptr;
    if (into != nullptr && into->size() < maxPerPhase_) {
      // A probe can last a second, so the lock is released to let readers and Stop in. The pointer
      // stays valid because it refers to a member, not to an element.
      lock.unlock();
      const double ms = ProbeOnce();
      lock.lock();
      // A probe that straddled the phase's end still measured the loaded line.
      if (ms >= 0) into->push_back(ms);
    }
    // The predicate lets Stop end the wait early and sends a spurious wake-up back to sleep until
    // the next start is due.
    wake_.wait_until(lock, next, [this] { return stopping_; });
  }
}

void LatencyProbe::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::vector<double> LatencyProbe::Idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_;
}
std::vector<double> LatencyProbe::Upload() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return upload_;
}
std::vector<double> LatencyProbe::Download() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return download_;
}

LatencyStats SummariseRtt(std::vector<double> samples) {
  LatencyStats stats;
  if (samples.empty()) return stats;
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  stats.count = static_cast<int>(n);
  stats.minMs = samples.front();
  // For 10, 20, 30 and 40 ms the two middle samples give 25 ms.
  stats.medianMs = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  // Ranks count from 1: four samples give ceil(3.6) = 4, hence index 3, the largest; ten give rank
  // 9, hence index 8.
  const auto rank = static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(n)));
  stats.p90Ms = samples[std::max<std::size_t>(rank, 1) - 1];
  return stats;
}

TcpPhaseStats CombineTcpStats(const std::vector<TcpPhaseStats>& sessions) {
  TcpPhaseStats total;
  for (const auto& s : sessions) {
    if (s.connections == 0) continue;
    total.connections += s.connections;
    // The worst session stands for the times: 20 and 35 ms give 35, whereas 2 and 3 retransmits
    // add up to 5.
    total.srttMs = std::max(total.srttMs, s.srttMs);
    total.rttVarMs = std::max(total.rttVarMs, s.rttVarMs);
    total.retransmits += s.retransmits;
    total.cwndSegments += s.cwndSegments;
    total.deliveryRate += s.deliveryRate;
  }
  return total;
}

}  // namespace linegauge
