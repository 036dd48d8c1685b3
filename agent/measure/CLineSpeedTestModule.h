// Upload and download throughput of the line against the speed-test servers,
// through the LineGauge library: up to "MaxRetries" attempts per instance
// over the server list, one result row per attempt, detail rows per
// interval, and the last measured speed kept in the settings.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "LineGauge.h"
#include "agent/foundation/CReporter.h"
#include "agent/measure/CTestModule.h"

class CLineSpeedTestModule : public CTestModule, public CReporter {
 public:
  static constexpr const char* kName = "Test.Speed";
  static constexpr const char* kDetailTable = "Test.Speed_Detail";
  // Latency under load, one row per attempt when the instance asks for it.
  static constexpr const char* kLatencyTable = "Test.Speed_Latency";
  // The settings value of the last maximum download speed (REG_QWORD; an
  // older REG_DWORD is still read).
  static constexpr const char* kLastSpeedbps = "LastSpeedbps";

  CLineSpeedTestModule();
  bool Run(int instance, std::uint64_t* bytesSent, std::uint64_t* bytesReceived, TestRecord* record) override;
  // Aborts the running attempt and ends the instance without further attempts or pauses.
  void Cancel() override;

 private:
  struct Config {
    int maxRetries = 0;
    int retryDelaySec = 0;
    std::string speedTestType;
    std::string network;
    int networkType = 1;
    std::string boundary;  // "time" or "byte"
    int testType = 1;
    std::string signature;
    int signatureType = 0;
    int socketType = 0;
    std::vector<std::string> servers;
    std::string negotiationSocket;
    std::string testSocket;
    unsigned testDuration = 0;
    unsigned testConnections = 0;
    unsigned captureInterval = 0;
    int testTimeout = 0;
    int negotiationTimeout = 0;
    bool detailResults = false;
    std::uint32_t schedRetryBytes = 0;
    bool latencyUnderLoad = false;
  };
  // What one attempt measured, read from the library's results.
  struct Attempt {
    bool failed = false;
    int code = 0;
    std::string reason;
    std::int64_t bytesUp = 0, timeUp = 0, minUp = 0, maxUp = 0, avgUp = 0;
    std::int64_t bytesDown = 0, timeDown = 0, minDown = 0, maxDown = 0, avgDown = 0;
    int load = 0;
    struct Interval {
      std::int64_t bytes, ms, speed;
    };
    std::vector<Interval> down, up;
    LatencyStats idle, loadedUp, loadedDown;
    double increaseUp = 0, increaseDown = 0;
    TcpPhaseStats tcpUp, tcpDown;
    // What the attempt's sockets moved, warm-up, drains and control
    // connection included: the bytes the monthly cap is charged.
    SocketTraffic traffic;
  };

  Config LoadConfig(int instance) const;
  std::uint64_t ExpectedSpeed(const std::string& section) const;
  Attempt RunAttempt(const Config& config, const std::string& server, std::uint64_t expected) const;
  Attempt AttemptOverFamily(const Config& config, const std::string& server, std::uint64_t expected) const;
  void WriteRow(int row, const Config& config, const std::string& server, const Attempt& attempt,
                std::uint64_t expected) const;
  void WriteDetailRows(int instance, const Attempt& attempt);
  void WriteLatencyRow(int row, const Attempt& attempt) const;
  void RememberSpeed(int instance, std::int64_t maxDownload);
  void WriteDbEntries(const std::string& section, int row) const;
  void PauseUnlessCancelled(int seconds) const;

  int resultsRow_ = 1;
  int detailRow_ = 1;
  int attempts_ = 0;
  std::atomic<bool> cancelled_{false};
};
