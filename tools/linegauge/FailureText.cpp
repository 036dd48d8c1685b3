/*
 * Turns a failed test into one line of text: where it failed, what went wrong and the code in
 * brackets. DescribeFailure decides by category first, then by code, and falls back to the
 * library's own reason when neither is known. Where supplies the opening words from the step, and
 * Code the ending. StepName is separate from this path and maps the same steps to fixed short
 * words. Nothing is stored between calls.
 */
#include "FailureText.h"

#include <cctype>

namespace linegaugecli {

namespace {

// The library reports socket faults with their Winsock numbers; these are
// the texts strerror and getaddrinfo give for the same faults on Linux.
const char* SocketWords(int code) {
  switch (code) {
    case 10013: return "permission denied";
    case 10040: return "message too long";
    case 10048: return "address already in use";
    case 10049: return "cannot assign requested address";
    case 10050: return "network is down";
    case 10051: return "network is unreachable";
    case 10053: return "connection aborted";
    case 10054: return "connection reset by peer";
    case 10055: return "no buffer space available";
    case 10057: return "not connected";
    case 10060: return "timed out";
    case 10061: return "connection refused";
    case 10064: return "host is down";
    case 10065: return "no route to host";
    case 10109: return "not a port number";
    case 11001: return "no such host";
    case 11002: return "temporary failure in name resolution";
    case 11003: return "non-recoverable failure in name resolution";
    case 11004: return "the name has no address";
    default: return nullptr;
  }
}

std::string Lowered(std::string text) {
  // Only the first letter changes, because the reason follows a colon in the middle of a line;
  // names and abbreviations further on keep their case. The cast matters: tolower is undefined for
  // a negative char, which a byte above 127 can be.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string Where(const FailureContext& f) {
  const std::string control = f.server + " port " + f.port;
  const std::string test = f.server + (f.udp ? " UDP" : "") + " port " + f.testPort;
  // There is no default, so a compiler that warns about unhandled enumerators can point out a step
  // added later. The return after the switch covers values outside the enumeration.
  switch (f.step) {
    case TestProgress::IDLE: return "checking the test's parameters";
    case TestProgress::CONTROL_CONNECTING: return "connecting to " + control + " (--port)";
    case TestProgress::NEGOTIATING: return "negotiating the test with " + control;
    case TestProgress::CONNECTING: return "connecting the test connections to " + test + " (--test-port)";
    case TestProgress::UPLOADING: return "uploading to " + test;
    case TestProgress::WAITING_FOR_DOWNLOAD: return "waiting for " + control + " to start the download";
    case TestProgress::DOWNLOADING: return "downloading from " + test;
    case TestProgress::WAITING_FOR_RESULTS: return "waiting for the results from " + control;
  }
  return "running the test";
}

std::string Code(int code) { return " [code " + std::to_string(code) + "]"; }

}  // namespace

// These words are output for programs to read, so changing one changes the JSON, whereas the texts
// of Where are free to be reworded.
const char* StepName(TestProgress::Step_T step) {
  switch (step) {
    case TestProgress::IDLE: return "parameters";
    case TestProgress::CONTROL_CONNECTING: return "control_connect";
    case TestProgress::NEGOTIATING: return "negotiation";
    case TestProgress::CONNECTING: return "test_connect";
    case TestProgress::UPLOADING: return "upload";
    case TestProgress::WAITING_FOR_DOWNLOAD: return "wait_for_download";
    case TestProgress::DOWNLOADING: return "download";
    case TestProgress::WAITING_FOR_RESULTS: return "wait_for_results";
  }
  return "unknown";
}

std::string DescribeFailure(const FailureContext& f) {
  const std::string control = f.server + " port " + f.port;
  // Faults of the socket layer: the name lookup is a step of its own to a
  // reader, whichever connection it was for.
  if (f.category == -1000) {
    // A code without words here is not an error: it drops out of this block and ends in the last
    // line with the library's reason. A listed code from 11001 to 11004 replaces the step, so
    // 11001 while connecting the test connections reads "looking up HOST: no such host [code
    // 11001]".
    if (const char* words = SocketWords(f.code)) {
      if (f.code >= 11001 && f.code <= 11004) return "looking up " + f.server + ": " + words + Code(f.code);
      return Where(f) + ": " + words + Code(f.code);
    }
  }
  // The server's own error lines carry codes of the server's choosing.
  if (f.category == -4000 && f.code != -3008)
    return "the server " + control + " refused the test: " + Lowered(f.reason) + Code(f.code);
  // The category no longer counts from here on. The server's own codes have already returned,
  // apart from -3008, so a server that picks -3002 for an error of its own is not reported as a
  // time-out.
  switch (f.code) {
    case -3001:
      return Where(f) + ": what answers there is not a speed-test server of this version" + Code(f.code);
    case -3002:
      return Where(f) + ": timed out (no answer from " + control + ")" + Code(f.code);
    case -3003:
    case -3004:
      return Where(f) + ": timed out" + Code(f.code);
    case -3006: return "checking the test's parameters: " + Lowered(f.reason) + Code(f.code);
    case -3008: return Where(f) + ": the server sent a line too long for the protocol" + Code(f.code);
    case -3009: return "the server's results do not fit the download that was measured" + Code(f.code);
    case -3010: return "the server's results of the upload are not valid" + Code(f.code);
    case -3011: return "the test was aborted" + Code(f.code);
    default: break;
  }
  // An empty reason becomes "failed", so that the line does not break off after the colon.
  return Where(f) + ": " + (f.reason.empty() ? std::string("failed") : Lowered(f.reason)) + Code(f.code);
}

}  // namespace linegaugecli
