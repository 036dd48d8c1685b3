/*
 * Runs HTTP exchanges through libcurl and folds transport failures, HTTP statuses and digest
 * checks into one integer result. Each public operation fills a Request and passes it to Perform,
 * which creates a handle, applies the object's settings and then the request's own, and blocks
 * until the transfer ends. During the transfer libcurl calls back into the Request, whose
 * callbacks store the answer and raise flags that Perform later turns into a result code. The
 * digest policy, the default deadline and the stop counter are shared by the whole process, while
 * time-outs, cancellation and address family belong to the object and must be set before the
 * operation they should affect.
 */
#include "agent/server/CWebAccess.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/foundation/CConfigHandler.h"
#include "agent/server/CMD5Checksum.h"
#include "agent/server/InternetErrors.h"
#include "agent/server/SharedSalt.h"
#include "agent/server/UrlSplit.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace {

// Marks a policy that has not been read yet. MD5CheckMode must replace it with the default,
// because 100 & 3 is 0 and would switch both digest steps off.
constexpr long kMD5CheckUnread = 100;
// Both bits below: 1 | 2 = 3.
constexpr long kMD5CheckDefault = 3;
constexpr long kVerifyAnswers = 1;
constexpr long kSignRequests = 2;
constexpr std::size_t kMaxErrorText = 1023;

std::atomic<long> g_md5Check{kMD5CheckUnread};
std::atomic<std::uint32_t> g_defaultDeadlineMs{CWebAccess::kDefaultDeadlineMs};
// A counter and not a flag, so that the end of one stop does not lift another that is still under
// way.
std::atomic<int> g_stopping{0};
std::mutex g_md5CheckLock;

void InitCurlOnce() {
  // Objects may be constructed on several threads, and curl_global_init is not guaranteed to be
  // thread-safe; later callers wait here until the first has finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  std::string_view p(prefix);
  return text.size() >= p.size() && platform::EqualsNoCase(std::string_view(text).substr(0, p.size()), p);
}

std::string ErrorText(std::uint32_t code) {
  std::string text = platform::SystemMessage(code);
  if (text.size() > kMaxErrorText) text.resize(kMaxErrorText);
  return text;
}

// The internet error for an address the plain-HTTP operations cannot use, or 0.
int RefusedAddress(const SplitUrl& split) {
  if (!split.schemeValid) return static_cast<int>(inet::kUnrecognizedScheme);
  if (!split.portValid) return static_cast<int>(inet::kInvalidUrl);
  return 0;
}

}  // namespace

// The state of one exchange. The operation fills the request side, ApplySession the watch fields,
// and the callbacks the answer and the flags. libcurl holds its address during the transfer, so it
// must not move until Perform returns. Perform also owns the handle behind curl, so CurrentStatus
// must not be called after that.
struct CWebAccess::Request {
  std::string url;
  bool allowHttps = false;
  bool followRedirects = false;
  std::vector<std::string> headers;
  // Points at the caller's body without copying it; null means a GET.
  const std::string* postBody = nullptr;

  // Answer side.
  CURL* curl = nullptr;
  std::string rawHeaders;  // header lines of the final answer, status line included
  std::string body;
  std::uint64_t maxBytes = CWebAccess::kDefaultMaxBytes;
  // Counts dropped bodies too, so the cap applies to the sum over a whole redirect chain, not just
  // to the final answer.
  std::uint64_t received = 0;
  bool tooLarge = false;
  // When set, it selects counting mode: the body is tallied, and only its first keepWhileCounting
  // bytes are stored.
  std::uint64_t* byteCount = nullptr;
  std::size_t keepWhileCounting = 0;
  const std::string* filePath = nullptr;
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file{nullptr, &std::fclose};
  bool fileFailed = false;
  std::string extraAuthority;  // PEM file of an extra trusted authority
  bool extraAuthorityFailed = false;

  // Stall watch: the send and receive time-outs end a transfer in which no
  // byte moved for that long once the connection stands.
  std::uint32_t connectMs = 0;
  std::uint32_t stallMs = 0;
  std::uint64_t startedMs = 0;
  std::uint64_t lastActivityMs = 0;
  curl_off_t lastDown = 0;
  curl_off_t lastUp = 0;
  bool stalled = false;
  const std::atomic<bool>* cancel = nullptr;
  bool cancelled = false;
  bool stopped = false;
  std::string errorText;

  long CurrentStatus() const {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  bool OpenFile() {
    file.reset(std::fopen(filePath->c_str(), "wb"));
    fileFailed = !file;
    return !fileFailed;
  }

  // Only a 200 answer's body is kept; other bodies are read and dropped. Bodies
  // are handed over as libcurl delivers them: the processor is yielded by its
  // event-driven reading, so no pause between pieces is needed. Any body that
  // passes the cap ends the transfer, so a server cannot fill memory or disk.
  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* request = static_cast<Request*>(self);
    const size_t length = size * count;
    request->lastActivityMs = platform::MonotonicMs();
    request->received += length;
    // A body of exactly maxBytes still passes: with a cap of 65536, byte 65537 ends the transfer.
    if (request->received > request->maxBytes) {
      request->tooLarge = true;
      // Returning anything but the full length makes libcurl stop with a write error; the flag
      // tells Perform why.
      return 0;
    }
    // Claims the whole piece as consumed, so that the transfer goes on to the next answer or to
    // its normal end.
    if (request->CurrentStatus() != 200) return length;
    try {
      if (request->byteCount) {
        *request->byteCount += length;
        // With 1000 bytes to keep and two pieces of 600, the first is stored whole and the second
        // adds min(600, 1000 - 600) = 400.
        if (request->body.size() < request->keepWhileCounting)
          request->body.append(data, std::min(length, request->keepWhileCounting - request->body.size()));
      } else if (request->filePath) {
        // The file is opened at the first piece of a 200 answer, so a redirect or an error page
        // does not create or truncate it.
        if (!request->file && !request->OpenFile()) return 0;
        if (std::fwrite(data, 1, length, request->file.get()) != length) return 0;
      } else {
        request->body.append(data, length);
      }
    } catch (...) {
      return 0;  // out of memory: abort the transfer rather than the process
    }
    return length;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* request = static_cast<Request*>(self);
    const size_t length = size * count;
    request->lastActivityMs = platform::MonotonicMs();
    std::string_view line(data, length);
    // No exception may travel through libcurl's C frames, so a failed allocation becomes a short
    // count that aborts the transfer.
    try {
      // Every answer of a redirect chain starts again with its status line.
      if (line.rfind("HTTP/", 0) == 0) request->rawHeaders.clear();
      request->rawHeaders.append(line);
    } catch (...) {
      return 0;
    }
    return length;
  }

  // An extra trusted authority (a private CA) beside the system's ones. A file
  // that cannot be loaded leaves the system's authorities in charge.
  static CURLcode OnTlsContext(CURL*, void* sslContext, void* self) {
    auto* request = static_cast<Request*>(self);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    if (X509_STORE_load_file(store, request->extraAuthority.c_str()) != 1) {
      // Empties OpenSSL's per-thread error queue, where a left-over entry could be mistaken for a
      // failure of the handshake that follows.
      ERR_clear_error();
      request->extraAuthorityFailed = true;
    }
    return CURLE_OK;
  }

  // A non-zero return makes libcurl abort. Cancellation and stop are tested before the stall, so
  // they decide the result when several apply at once.
  static int OnProgress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* request = static_cast<Request*>(self);
    if (request->cancel && request->cancel->load()) {
      request->cancelled = true;
      return 1;
    }
    if (g_stopping.load() > 0) {
      request->stopped = true;
      return 1;
    }
    const std::uint64_t now = platform::MonotonicMs();
    curl_off_t connectedUs = 0;
    // Stays 0 until a connection has been made.
    curl_easy_getinfo(request->curl, CURLINFO_CONNECT_TIME_T, &connectedUs);
    // While connecting, the connect time-out governs.
    const bool connecting = connectedUs == 0 && now - request->startedMs < request->connectMs;
    // Time spent connecting restarts the stall clock, so a slow connection does not use up the
    // allowance for data. Once the connect window has passed without a connection, the stall test
    // below applies as well.
    if (connecting || downloaded != request->lastDown || uploaded != request->lastUp) {
      request->lastDown = downloaded;
      request->lastUp = uploaded;
      request->lastActivityMs = now;
      return 0;
    }
    // With 60000 ms allowed and the last byte at 10000, the first call at or after 70000 ends the
    // transfer.
    if (now - request->lastActivityMs >= request->stallMs) {
      request->stalled = true;
      return 1;
    }
    return 0;
  }
};

CWebAccess::CWebAccess() {
  SetName("WebAccess");
  InitCurlOnce();
  // The lock lets one constructor read the setting while others wait; MD5CheckMode needs no lock
  // because the value is atomic.
  std::lock_guard<std::mutex> hold(g_md5CheckLock);
  if (g_md5Check.load() == kMD5CheckUnread) {
    long mode = kMD5CheckDefault;
    // The default is assigned again in case a failed read has changed the variable.
    if (!Settings().GetLong("MD5Check", &mode)) mode = kMD5CheckDefault;
    g_md5Check = mode;
  }
}

CWebAccess::~CWebAccess() { Close(); }

long CWebAccess::MD5CheckMode() {
  long mode = g_md5Check.load();
  return mode == kMD5CheckUnread ? kMD5CheckDefault : mode;
}

void CWebAccess::SetDefaultDeadline(std::uint32_t totalMs) {
  // Zero restores the built-in deadline and does not mean "no limit".
  g_defaultDeadlineMs = totalMs != 0 ? totalMs : kDefaultDeadlineMs;
}

void CWebAccess::BeginStop() { ++g_stopping; }
void CWebAccess::EndStop() { --g_stopping; }

void CWebAccess::ResetMD5CheckForTests() { g_md5Check = kMD5CheckUnread; }

// Only the pointer is stored, so the flag must stay alive for as long as this object makes
// requests, or until SetStop replaces it.
void CWebAccess::SetStop(std::uint64_t deadlineMs, const std::atomic<bool>* cancel) {
  stopAtMs_ = deadlineMs;
  cancel_ = cancel;
}

void CWebAccess::SetTimeouts(std::uint32_t connectMs, std::uint32_t sendMs, std::uint32_t receiveMs,
                             bool noCache) {
  connectMs_ = connectMs;
  sendMs_ = sendMs;
  receiveMs_ = receiveMs;
  noCache_ = noCache;
}

// Connections live only inside an operation, so there is nothing left to close.
void CWebAccess::Close() {}

// The digest covers the payload followed directly by the salt. The salt is read afresh on each
// call.
bool CWebAccess::SaltedDigest(const std::string& payload, std::string* digest) const {
  std::string salt;
  std::string error;
  if (!ReadSharedSalt(&salt, &error)) {
    ReportError("Cannot make the request digest: %s", error.c_str());
    return false;
  }
  *digest = CMD5Checksum::GetMD5(payload + salt);
  return true;
}

// Returns 0 for any completed exchange, whatever its HTTP status, so callers must still test
// *status. On most failures errorText holds a message the caller can pass on.
int CWebAccess::Perform(Request& request, long* status) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    request.errorText = ErrorText(inet::kInternalError);
    return static_cast<int>(inet::kInternalError);
  }
  request.curl = curl.get();
  ApplySession(request);
  // libcurl does not copy the header list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(ApplyRequest(request), &curl_slist_free_all);
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(request.curl, CURLOPT_ERRORBUFFER, detail);

  CURLcode code = curl_easy_perform(request.curl);
  *status = request.CurrentStatus();
  if (request.extraAuthorityFailed) {
    ReportError("Cannot load the extra certificate authority file '%s'", request.extraAuthority.c_str());
  }
  // The flags come before libcurl's own code: a callback that refuses data shows up there only as
  // a general write error, which would hide the real cause.
  if (request.fileFailed) return kNoData;
  if (request.tooLarge) {
    request.errorText = "Answer too large";
    Report("Web request aborted: the answer passed %llu bytes", static_cast<unsigned long long>(request.maxBytes));
    return kTooLarge;
  }
  if (code == CURLE_OK) return 0;
  if (request.cancelled) {
    request.errorText = ErrorText(inet::kOperationCancelled);
    Report("Web request cancelled");
    return static_cast<int>(inet::kOperationCancelled);
  }
  if (request.stopped) {
    Report("Web request cancelled: the agent is stopping");
    request.errorText = ErrorText(inet::kOperationCancelled);
    return static_cast<int>(inet::kOperationCancelled);
  }
  if (request.stalled) {
    // libcurl reports only that a callback aborted the transfer, so the code is replaced to make a
    // stall count as a time-out.
    code = CURLE_OPERATION_TIMEDOUT;
    std::snprintf(detail, sizeof detail, "no data moved for %u ms", request.stallMs);
  }
  long verifyResult = X509_V_OK;
  curl_easy_getinfo(request.curl, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
  std::uint32_t error = inet::FromCurl(code, verifyResult);
  request.errorText = ErrorText(error);
  Report("Web request failed, error %u (%s)", error, detail[0] ? detail : curl_easy_strerror(code));
  return static_cast<int>(error);
}

// What the session fixes for every request: identity, direct access, protocols,
// redirects, time-outs and certificate checks.
void CWebAccess::ApplySession(Request& request) const {
  CURL* h = request.curl;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Quorlane Agent");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Direct access: neither a configured nor an environment proxy is used.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (familySet_) {
    curl_easy_setopt(h, CURLOPT_IPRESOLVE,
                     family_ == platform::IpFamily::V6 ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_V4);
  }
  // The same list governs the first address and redirects, so an operation limited to plain HTTP
  // cannot be led to another protocol.
  const char* protocols = request.allowHttps ? "http,https" : "http";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  if (request.followRedirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  }

  // Send and receive time-outs become a stall watch (Request::OnProgress).
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs_));
  request.connectMs = connectMs_;
  // One watch covers both directions, so the longer time-out counts: 30000 for sending and 60000
  // for receiving give 60000.
  request.stallMs = std::max(sendMs_, receiveMs_);
  request.startedMs = request.lastActivityMs = platform::MonotonicMs();
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Request::OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &request);
  request.cancel = cancel_;
  // The whole request, name look-up and connection included, ends by the
  // sooner of its own deadline and the caller's point in time; a point
  // already passed still ends the transfer at once.
  std::uint64_t totalMs = deadlineMs_ != 0 ? deadlineMs_ : g_defaultDeadlineMs.load();
  if (stopAtMs_ != 0) {
    const std::uint64_t now = platform::MonotonicMs();
    // With a stop point of 5000 and the clock at 3000, at most 2000 ms remain. A point already
    // passed gives 1 and not 0, because libcurl takes 0 as no time limit.
    totalMs = std::min<std::uint64_t>(totalMs, stopAtMs_ > now ? stopAtMs_ - now : 1);
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(totalMs));
  // A look-up still running at the deadline is left to end on its own thread:
  // without this the request would wait for it, and a silent DNS server
  // takes seconds per try and server.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);

  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The extra authority matters only where HTTPS is allowed; a missing or empty setting leaves the
  // TLS context untouched.
  if (request.allowHttps && Settings().GetString("ExtraCAFile", &request.extraAuthority) &&
      !request.extraAuthority.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Request::OnTlsContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &request);
  }
}

// Headers, body and the answer's callbacks; returns the header list to free.
curl_slist* CWebAccess::ApplyRequest(Request& request) const {
  CURL* h = request.curl;
  curl_slist* headers = nullptr;
  for (const std::string& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  // Bodies go out at once; the services do not answer "100 Continue".
  if (request.postBody) headers = curl_slist_append(headers, "Expect:");
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  if (request.postBody) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl reads the body from the caller's memory without copying it, so the string must stay
    // unchanged until Perform returns. The explicit size lets bodies with zero bytes go out whole.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.postBody->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.postBody->size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Request::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &request);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Request::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &request);
  return headers;
}

// The one operation that allows HTTPS. After a failure *out holds a message instead of a page, so
// the result code must be checked first.
int CWebAccess::GetPage(const std::string& url, std::string* out, std::uint64_t* byteCount, std::uint64_t maxBytes) {
  Request request;
  request.url = url;
  request.maxBytes = maxBytes;
  if (noCache_) {
    // "/p" becomes "/p?rnd=N" and "/p?a=1" becomes "/p?a=1&rnd=N"; the clock value keeps caches
    // from answering with an older copy.
    request.url += url.find('?') == std::string::npos ? "?" : "&";
    request.url += "rnd=" + std::to_string(static_cast<long long>(platform::ProcessClock().Now()));
  }
  // Both outputs are reset before the first possible return, so a count from an earlier call
  // cannot survive a failure.
  if (byteCount) *byteCount = 0;
  out->clear();

  const bool secure = StartsWithNoCase(request.url, "https://");
  if (!secure && !StartsWithNoCase(request.url, "http://")) {
    *out = ErrorText(inet::kUnrecognizedScheme);
    return static_cast<int>(inet::kUnrecognizedScheme);
  }
  if (secure) Report("Secure web request");
  request.allowHttps = true;
  request.followRedirects = true;
  request.headers.push_back("Pragma: no-cache");
  request.byteCount = byteCount;
  request.keepWhileCounting = keepWhileCounting_;

  long status = 0;
  int failure = Perform(request, &status);
  if (failure != 0) {
    *out = request.errorText;
    return failure;
  }
  if (status != 200) {
    *out = platform::Format("HTTP error code: %ld", status);
    return static_cast<int>(status);
  }
  *out = std::move(request.body);
  // In counting mode emptiness is judged by the count, because *out is empty whenever no bytes
  // were to be kept.
  if (byteCount) return *byteCount == 0 ? kNoData : kSuccess;
  return out->empty() ? kNoData : kSuccess;
}

// Fetches over plain HTTP and, as the policy asks, signs the query and checks the answer. *out
// receives the body only after the checks have passed, and otherwise a message.
int CWebAccess::GetChecked(const std::string& url, std::string* out, std::uint64_t maxBytes) {
  const long mode = MD5CheckMode();
  SplitUrl split = SplitHttpUrl(url);
  if (int refused = RefusedAddress(split); refused != 0) {
    *out = ErrorText(static_cast<std::uint32_t>(refused));
    return refused;
  }
  Request request;
  request.url = RequestUrlOf(split);
  request.maxBytes = maxBytes;
  request.followRedirects = true;
  request.headers.push_back("Pragma: no-cache");

  std::string salt;
  std::string saltError;
  // The salt is read once, before anything is sent, and serves both the request and the answer.
  // With neither bit set it is not needed, and a missing salt does no harm.
  if ((mode & (kVerifyAnswers | kSignRequests)) != 0 && !ReadSharedSalt(&salt, &saltError)) {
    ReportError("Cannot make or check a digest: %s", saltError.c_str());
    *out = "MD5 salt missing";
    return kSaltMissing;
  }
  // A GET has no body, so the digest is made over the query followed by the salt.
  if (mode & kSignRequests) request.headers.push_back("Content-MD5: " + CMD5Checksum::GetMD5(split.query + salt));

  long status = 0;
  int failure = Perform(request, &status);
  if (failure != 0) {
    *out = request.errorText;
    return failure;
  }
  if (status != 200) {
    *out = platform::Format("HTTP error code: %ld", status);
    return static_cast<int>(status);
  }
  std::size_t digestAt = 0;
  if (mode & kVerifyAnswers) {
    // OnHeader has dropped the headers of earlier redirects, so this finds only a digest that
    // belongs to the final answer.
    digestAt = request.rawHeaders.find("Content-MD5:");
    if (digestAt == std::string::npos) {
      *out = "MD5 checksum missing";
      return kDigestMissing;
    }
    // Must run before the body is moved into *out, since it hashes that same string.
    std::string expected = CMD5Checksum::GetMD5(request.body + salt);
    if (request.rawHeaders.find(expected, digestAt) == std::string::npos) {
      *out = "MD5 checksum mismatch";
      return kDigestMismatch;
    }
  }
  *out = std::move(request.body);
  return out->empty() ? kNoData : kSuccess;
}

int CWebAccess::PostForm(const std::string& url, const std::string& body, std::string* out) {
  return Post(url, body, "Content-Type: application/x-www-form-urlencoded", out);
}

// The boundary is fixed here, so the caller must have built the body with ABC123 as its separator.
int CWebAccess::PostMultipart(const std::string& url, const std::string& body, std::string* out) {
  return Post(url, body, "Content-Type: multipart/form-data; boundary=ABC123", out);
}

// Redirects are not followed, so a 3xx answer comes back as its status.
int CWebAccess::Post(const std::string& url, const std::string& body, const char* contentType,
                     std::string* out) {
  SplitUrl split = SplitHttpUrl(url);
  if (int refused = RefusedAddress(split); refused != 0) {
    *out = ErrorText(static_cast<std::uint32_t>(refused));
    return refused;
  }
  Request request;
  request.url = RequestUrlOf(split);
  request.postBody = &body;
  request.headers.push_back(contentType);
  // Signs the body exactly as it will be sent. If the salt cannot be read, the request is not sent
  // at all.
  if (MD5CheckMode() & kSignRequests) {
    std::string digest;
    if (!SaltedDigest(body, &digest)) {
      *out = "MD5 salt missing";
      return kSaltMissing;
    }
    request.headers.push_back("Content-MD5: " + digest);
  }

  long status = 0;
  int failure = Perform(request, &status);
  if (failure != 0) {
    *out = request.errorText;
    return failure;
  }
  // Unlike in the GET operations, *out is left untouched here; the status is all the caller
  // learns.
  if (status != 200) return static_cast<int>(status);
  *out = std::move(request.body);
  return out->empty() ? kNoData : kSuccess;
}

// The body goes straight to disk through OnBody, so the size of a download is bounded by maxBytes
// and not by memory.
int CWebAccess::DownloadFile(const std::string& url, const std::string& path, std::uint64_t maxBytes) {
  SplitUrl split = SplitHttpUrl(url);
  if (int refused = RefusedAddress(split); refused != 0) return refused;
  Request request;
  request.url = RequestUrlOf(split);
  request.maxBytes = maxBytes;
  request.followRedirects = true;
  request.filePath = &path;

  long status = 0;
  int result = Perform(request, &status);
  // Perform's 0 only means that the exchange completed; any status but 200 becomes the result
  // itself.
  if (result == 0) result = status == 200 ? kSuccess : static_cast<int>(status);
  // An empty answer still leaves an (empty) file behind.
  if (result == kSuccess && !request.file && !request.OpenFile()) result = kNoData;
  // fwrite may have left data in the buffer, so a full disk can first show up here.
  if (result == kSuccess && std::fflush(request.file.get()) != 0) result = kNoData;
  // The file is closed before it is deleted. If it was never opened, nothing at the path is
  // removed.
  if (result != kSuccess && request.file) {
    // Part of an aborted or refused transfer is no file to use.
    request.file.reset();
    std::remove(path.c_str());
  }
  return result;
}
