// One SNTP exchange with a server: a 48-byte client request and the clock
// offset computed from the four timestamps of the answer.
#pragma once
#include <cstdint>
#include <string>

// An NTP timestamp: seconds since 1900 in the high 32 bits, the binary
// fraction of a second in the low 32 bits.
using NtpTimestamp = std::uint64_t;

struct NtpServerResponse {
  int leapIndicator = 0;
  int stratum = 0;
  NtpTimestamp originateTime = 0;    // T1, the server's copy of our transmit time
  NtpTimestamp receiveTime = 0;      // T2
  NtpTimestamp transmitTime = 0;     // T3
  NtpTimestamp destinationTime = 0;  // T4, when the answer arrived here
  double offset = 0;                 // seconds, server clock minus ours
};

class CSNTPClient {
 public:
  static constexpr std::uint32_t kDefaultTimeoutMs = 5000;
  static constexpr std::size_t kPacketSize = 48;
  // Error numbers besides the Winsock ones: only answers that failed the checks came.
  static constexpr std::uint32_t kInvalidAnswer = 13;  // ERROR_INVALID_DATA

  CSNTPClient() = default;
  virtual ~CSNTPClient() = default;

  void SetTimeout(std::uint32_t ms) { timeoutMs_ = ms; }
  std::uint32_t Timeout() const { return timeoutMs_; }
  // True when a valid answer arrived within the time-out; else LastError()
  // says why (10060 for a time-out).
  virtual bool GetServerTime(const std::string& server, NtpServerResponse* response, int port = 123);
  std::uint32_t LastError() const { return lastError_; }

  // The PC's current UTC time as an NTP timestamp, with millisecond resolution.
  static NtpTimestamp Now();
  // Milliseconds since 1970 as an NTP timestamp (the fraction rounded to nearest).
  static NtpTimestamp FromUnixMs(std::int64_t ms);
  // later - earlier in seconds, on the 64-bit values (modulo 2^64, so an era
  // change between the two does not matter).
  static double Difference(NtpTimestamp later, NtpTimestamp earlier);
  // ((T2 - T1) + (T3 - T4)) / 2
  static double Offset(NtpTimestamp t1, NtpTimestamp t2, NtpTimestamp t3, NtpTimestamp t4);
  // The checks every answer must pass: at least 48 bytes, mode 4 (server),
  // stratum 1 to 15, a non-zero transmit time and our transmit time echoed
  // as the originate time. Fills `response` (T4 aside) when it passes.
  static bool ParseAnswer(const unsigned char* data, std::size_t size, NtpTimestamp sentTime,
                          NtpServerResponse* response);

 private:
  std::uint32_t timeoutMs_ = kDefaultTimeoutMs;
  std::uint32_t lastError_ = 0;
};
