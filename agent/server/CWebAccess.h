// The agent's one door to its web services: five request operations over
// libcurl, each opening, using and closing its own connection, with the
// salted MD5 digest scheme on requests and answers.
#pragma once
#include <cstdint>
#include <string>

#include "agent/foundation/CReporter.h"

class CWebAccess : public CReporter {
 public:
  // Result codes besides HTTP statuses and internet error numbers.
  static constexpr int kSuccess = 1;
  static constexpr int kNoData = -20;
  // The shared salt could not be read, so no digest could be made or checked.
  static constexpr int kSaltMissing = -21;
  static constexpr int kDigestMissing = -22;
  static constexpr int kDigestMismatch = -23;

  static constexpr std::uint32_t kDefaultTimeoutMs = 60000;
  // Whole-request deadline: a peer that trickles a byte now and then never
  // trips the stall watch, so every request also ends after this long.
  static constexpr std::uint32_t kDefaultDeadlineMs = 300000;

  CWebAccess();
  ~CWebAccess() override;
  CWebAccess(const CWebAccess&) = delete;
  CWebAccess& operator=(const CWebAccess&) = delete;

  // With `byteCount` the body is only counted; otherwise it lands in `out`.
  int GetPage(const std::string& url, std::string* out, std::uint32_t* byteCount = nullptr);
  int GetChecked(const std::string& url, std::string* out);
  int PostForm(const std::string& url, const std::string& body, std::string* out);
  int PostMultipart(const std::string& url, const std::string& body, std::string* out);
  int DownloadFile(const std::string& url, const std::string& path);
  void SetTimeouts(std::uint32_t connectMs, std::uint32_t sendMs, std::uint32_t receiveMs, bool noCache);
  // The whole request's deadline for this object (0: the process default).
  void SetDeadline(std::uint32_t totalMs) { deadlineMs_ = totalMs; }
  // The deadline of objects that set none (kDefaultDeadlineMs unless changed).
  static void SetDefaultDeadline(std::uint32_t totalMs);
  // While a stop is under way every transfer, running or new, ends at once
  // with 12017 (cancelled); calls nest.
  static void BeginStop();
  static void EndStop();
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
};
