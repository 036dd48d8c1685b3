/*
 * Runs the lab-webservices program as a child process and lets a test reach it over HTTP. The
 * constructor writes the salt file, starts the child on ports the system picks, waits for its
 * listening line and reads the real ports from that output. The read-back methods go through
 * Control, which sends a GET to the child, so they need a successful start. The agent's own salt
 * is installed separately by InstallAgentSalt, with the same text, so that digests made on both
 * sides agree.
 */
#include "LabWebServices.h"

#include <httplib.h>
#include <signal.h>

#include <cstdlib>

#include "platform/paths.h"
#include "support/TempRoot.h"

namespace servertest {

std::string TestSalt() {
  // This part is 43 bytes long; the two high bytes and the last two letters bring the salt to 47.
  std::string salt = "Lab salt shared by agent and services, 47 b";
  salt += "\xC2\xA9";
  salt += "xy";
  return salt;
}

int ListeningPort(const std::string& output, const std::string& scheme) {
  // The space after the scheme keeps a search for http from matching the https line.
  const std::string marker = "listening " + scheme + " ";
  std::size_t at = output.find(marker);
  if (at == std::string::npos) return -1;
  std::size_t lineEnd = output.find('\n', at);
  // The last colon on the line is taken, since an IPv6 address has colons of its own. When the
  // line has none, the search runs back into earlier text, and the check below turns that into -1.
  std::size_t colon = output.rfind(':', lineEnd);
  if (colon == std::string::npos || colon < at) return -1;
  return std::atoi(output.c_str() + colon + 1);
}

bool InstallAgentSalt() { return testsupport::WriteFile(platform::paths::EtcFolder() + "salt", TestSalt()); }

LabWebServices::LabWebServices(const std::string& folder, const Tls* tls, const LabWhere& where)
    : dataFolder_(folder + "/lab"), bind_(where.bind) {
  const std::string saltFile = folder + "/lab-salt";
  // The salt file is written before the child starts, because its path is handed over on the
  // command line.
  testsupport::WriteFile(saltFile, TestSalt());
  std::vector<std::string> argv = where.prefix;
  argv.insert(argv.end(), {std::string(QUORLANE_BIN_DIR) + "/lab-webservices", "--port", "0", "--data", dataFolder_,
                           "--salt-file", saltFile, "--bind", bind_});
  if (tls) {
    argv.insert(argv.end(), {"--https-port", "0", "--cert", tls->certFile, "--key", tls->keyFile});
  }
  child_ = std::make_unique<testsupport::Child>(argv);
  const std::string ready = tls ? "listening https" : "listening http";
  // On a timeout both ports stay -1, so Started() is false. With TLS the https line is awaited,
  // and the http line must have been printed by then for its port to be found.
  if (!child_->WaitForOutput(ready, 10000)) return;
  const std::string out = child_->Out();
  httpPort_ = ListeningPort(out, "http");
  httpsPort_ = ListeningPort(out, "https");
}

LabWebServices::~LabWebServices() {
  if (child_ && child_->Running()) {
    child_->Signal(SIGTERM);
    child_->Wait(5000);
  }
}

std::string LabWebServices::Url(const std::string& pathAndQuery) const {
  return "http://" + UrlHost() + ":" + std::to_string(httpPort_) + pathAndQuery;
}

std::string LabWebServices::HttpsUrl(const std::string& pathAndQuery) const {
  return "https://" + UrlHost() + ":" + std::to_string(httpsPort_) + pathAndQuery;
}

// The address the lab is reached at: its own, or loopback when it listens on all.
std::string LabWebServices::Host() const {
  if (bind_ == "0.0.0.0") return "127.0.0.1";
  if (bind_ == "::") return "::1";
  return bind_;
}

std::string LabWebServices::UrlHost() const {
  // The HTTP client in Control takes the bare address, but in a URL an IPv6 address needs brackets
  // to keep its colons apart from the port.
  const std::string host = Host();
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string LabWebServices::Control(const std::string& pathAndQuery, int* status, std::string* headerValue,
                                    const char* headerName) const {
  httplib::Client client(Host(), httpPort_);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  httplib::Result result = client.Get(pathAndQuery.c_str());
  // A status of -1 means that no answer came; an error status from the lab still returns its body.
  // Without an answer, headerValue is left unchanged.
  if (status) *status = result ? result->status : -1;
  if (!result) return {};
  if (headerValue && headerName) *headerValue = result->get_header_value(headerName);
  return result->body;
}

long long LabWebServices::Count(const std::string& path) const {
  // A failed request gives an empty body, which reads as 0, so a count of 0 does not prove that
  // the lab was reached.
  return std::atoll(Control("/lab/requests/count?path=" + path).c_str());
}

std::string LabWebServices::LastBody(const std::string& path) const {
  return Control("/lab/requests/last?path=" + path);
}

std::string LabWebServices::LastQuery(const std::string& path) const {
  return Control("/lab/requests/last?what=query&path=" + path);
}

std::string LabWebServices::LastHeaders(const std::string& path) const {
  return Control("/lab/requests/last?what=headers&path=" + path);
}

int LabWebServices::LastDigestOk(const std::string& path) const {
  std::string verdict;
  int status = 0;
  Control("/lab/requests/last?what=query&path=" + path, &status, &verdict, "X-Lab-Digest-Ok");
  // The -2 for any status but 200 keeps a failed lookup apart from the verdicts -1, 0 and 1.
  return status == 200 ? std::atoi(verdict.c_str()) : -2;
}

}  // namespace servertest
