// The agent's one door to its web services: five request operations over
// libcurl, each opening, using and closing its own connection, with the
// salted MD5 digest scheme on requests and answers.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/foundation/CReporter.h"
#include "platform/ip_address.h"

class CWebAccess : public CReporter {
 public:
  // Result codes besides HTTP statuses and internet error numbers.
  static constexpr int kSuccess = 1;
  static constexpr int kNoData = -20;
  // The shared salt could not be read, so no digest could be made or checked.
  static constexpr int kSaltMissing = -21;
  static constexpr int kDigestMissing = -22;
  static constexpr int kDigestMismatch = -23;
  // The answer passed the byte cap its caller set; the transfer was aborted.
  static constexpr int kTooLarge = -24;

  // Byte caps: an answer body longer than its cap is aborted. Small answers
  // (descriptions, gateway answers, post replies) get the default; callers
  // that expect more say so.
  static constexpr std::uint64_t kDefaultMaxBytes = 64 * 1024;
  static constexpr std::uint64_t kMaxPageBytes = 4 * 1024 * 1024;
  // For bodies that are counted, not kept: their time bound ends them.
  static constexpr std::uint64_t kUncapped = UINT64_MAX;

  static constexpr std::uint32_t kDefaultTimeoutMs = 60000;
  // Whole-request deadline: a peer that trickles a byte now and then never
  // trips the stall watch, so every request also ends after this long.
  static constexpr std::uint32_t kDefaultDeadlineMs = 300000;

  CWebAccess();
  ~CWebAccess() override;
  CWebAccess(const CWebAccess&) = delete;
  CWebAccess& operator=(const CWebAccess&) = delete;

  // With `byteCount` the body is counted and only its first KeepWhileCounting
  // bytes land in `out`; otherwise all of it lands in `out`. An answer longer
  // than `maxBytes` is aborted (kTooLarge).
  int GetPage(const std::string& url, std::string* out, std::uint64_t* byteCount = nullptr,
              std::uint64_t maxBytes = kMaxPageBytes);
  int GetChecked(const std::string& url, std::string* out, std::uint64_t maxBytes = kDefaultMaxBytes);
  int PostForm(const std::string& url, const std::string& body, std::string* out);
  int PostMultipart(const std::string& url, const std::string& body, std::string* out);
  // A download that fails leaves no file at `path`, not even part of one.
  int DownloadFile(const std::string& url, const std::string& path, std::uint64_t maxBytes = kDefaultMaxBytes);
  void SetTimeouts(std::uint32_t connectMs, std::uint32_t sendMs, std::uint32_t receiveMs, bool noCache);
  // The whole request's deadline for this object (0: the process default).
  void SetDeadline(std::uint32_t totalMs) { deadlineMs_ = totalMs; }
  // The deadline of objects that set none (kDefaultDeadlineMs unless changed).
  static void SetDefaultDeadline(std::uint32_t totalMs);
  // While a stop is under way every transfer, running or new, ends at once
  // with 12017 (cancelled); calls nest.
  static void BeginStop();
  static void EndStop();
  // Besides that deadline, every later transfer ends as timed out (12002) at
  // `deadlineMs` on the monotonic clock (0: none), and as cancelled (12017)
  // soon after `*cancel` turns true (checked as the transfer runs, at least
  // once a second).
  void SetStop(std::uint64_t deadlineMs, const std::atomic<bool>* cancel);
  // Names resolve, and connections go, only over `family` (the page, its
  // redirects and objects alike); without this call libcurl takes either.
  void SetFamily(platform::IpFamily family) {
    family_ = family;
    familySet_ = true;
  }
  // How much of a counted body GetPage keeps (0 by default).
  void KeepWhileCounting(std::size_t bytes) { keepWhileCounting_ = bytes; }
  void Close();

  // The process's digest policy: bit 0 checks answers, bit 1 signs requests.
  static long MD5CheckMode();
  // Makes the next construction read "MD5Check" again (tests change it).
  static void ResetMD5CheckForTests();

 private:
  struct Request;
  int Post(const std::string& url, const std::string& body, const char* contentType, std::string* out);
  // 0 when the exchange completed (`status` holds the HTTP status), else the
  // internet error number, or kNoData when the target file cannot be created.
  int Perform(Request& request, long* status);
  void ApplySession(Request& request) const;
  struct curl_slist* ApplyRequest(Request& request) const;
  bool SaltedDigest(const std::string& payload, std::string* digest) const;

  std::uint32_t connectMs_ = kDefaultTimeoutMs;
  std::uint32_t sendMs_ = kDefaultTimeoutMs;
  std::uint32_t receiveMs_ = kDefaultTimeoutMs;
  bool noCache_ = false;
  std::uint32_t deadlineMs_ = 0;
  std::uint64_t stopAtMs_ = 0;
  const std::atomic<bool>* cancel_ = nullptr;
  std::size_t keepWhileCounting_ = 0;
  platform::IpFamily family_ = platform::IpFamily::V4;
  bool familySet_ = false;
};
