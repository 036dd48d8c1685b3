/*
 * Translates a libcurl result code into one of the agent's internet error numbers. FromCurl
 * decides from the code alone, except when the peer's certificate was refused: then
 * FromCertificateCheck picks the number from the OpenSSL verification result. Several library
 * codes share one number, so the translation cannot be reversed.
 */
#include "agent/server/InternetErrors.h"

#include <openssl/x509_vfy.h>

namespace inet {

namespace {

std::uint32_t FromCertificateCheck(long verifyResult) {
  switch (verifyResult) {
    case X509_V_OK:
    case X509_V_ERR_UNSPECIFIED:
      // The chain was trusted; libcurl's own host name check refused it.
      return kCertNameInvalid;
    // A date field that cannot be read counts as a date problem, like a date outside the validity
    // period.
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return kCertDateInvalid;
    case X509_V_ERR_HOSTNAME_MISMATCH:
      return kCertNameInvalid;
    // These results have in common that no chain to an accepted issuer could be built.
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_INVALID_CA:
      return kInvalidCa;
    case X509_V_ERR_CERT_REVOKED:
      return kCertRevoked;
    // Any other refusal still reports a certificate problem, not a general failure.
    default:
      return kInvalidCert;
  }
}

}  // namespace

// Meant for failures: CURLE_OK has no case of its own and would come out as kInternalError.
std::uint32_t FromCurl(CURLcode code, long verifyResult) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return kTimeout;
    case CURLE_URL_MALFORMAT: return kInvalidUrl;
    // Schemes are checked before a request starts, so at this point the server
    // answered in something other than HTTP/1.x or redirected to a foreign scheme.
    case CURLE_UNSUPPORTED_PROTOCOL: return kInvalidServerResponse;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return kNameNotResolved;
    case CURLE_COULDNT_CONNECT: return kCannotConnect;
    // A transfer that ended early and one stopped by the agent's own callbacks get the same
    // number.
    case CURLE_PARTIAL_FILE:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR: return kConnectionAborted;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return kConnectionReset;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return kInvalidServerResponse;
    case CURLE_TOO_MANY_REDIRECTS: return kRedirectFailed;
    case CURLE_BAD_CONTENT_ENCODING: return kDecodingFailed;
    // The only case that reads verifyResult; for other codes its value does not matter.
    case CURLE_PEER_FAILED_VERIFICATION: return FromCertificateCheck(verifyResult);
    case CURLE_SSL_CERTPROBLEM: return kClientCertNeeded;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED: return kSecureChannelError;
    case CURLE_SSL_CRL_BADFILE: return kCertRevoked;
    default: return kInternalError;
  }
}

}  // namespace inet
