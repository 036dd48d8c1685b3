// libcurl failures expressed as the internet error numbers the agent reports
// (12002 time-out, 12007 name not resolved, 12029 cannot connect ...).
#pragma once
#include <curl/curl.h>

#include <cstdint>

namespace inet {

constexpr std::uint32_t kInternalError = 12004;
constexpr std::uint32_t kTimeout = 12002;
constexpr std::uint32_t kOperationCancelled = 12017;
constexpr std::uint32_t kInvalidUrl = 12005;
constexpr std::uint32_t kUnrecognizedScheme = 12006;
constexpr std::uint32_t kNameNotResolved = 12007;
constexpr std::uint32_t kCannotConnect = 12029;
constexpr std::uint32_t kConnectionAborted = 12030;
constexpr std::uint32_t kConnectionReset = 12031;
constexpr std::uint32_t kCertDateInvalid = 12037;
constexpr std::uint32_t kCertNameInvalid = 12038;
constexpr std::uint32_t kClientCertNeeded = 12044;
constexpr std::uint32_t kInvalidCa = 12045;
constexpr std::uint32_t kInvalidServerResponse = 12152;
constexpr std::uint32_t kRedirectFailed = 12156;
constexpr std::uint32_t kSecureChannelError = 12157;
constexpr std::uint32_t kInvalidCert = 12169;
constexpr std::uint32_t kCertRevoked = 12170;
constexpr std::uint32_t kDecodingFailed = 12175;

// `verifyResult` is the TLS peer verification result (CURLINFO_SSL_VERIFYRESULT).
std::uint32_t FromCurl(CURLcode code, long verifyResult);

}  // namespace inet
