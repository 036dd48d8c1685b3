// The lab web services as a child process of a test: started on free loopback
// ports, switched and read through its control endpoints, stopped by its pid.
#pragma once
#include <memory>
#include <string>

#include "support/Process.h"

namespace servertest {

// 47 bytes, two of them above 127, as the real salt.
std::string TestSalt();
// The port of the "listening <scheme> <addr>:<port>" line, -1 when absent.
int ListeningPort(const std::string& output, const std::string& scheme);
// Writes TestSalt() to the agent's salt file under the current QUORLANE_ROOT.
bool InstallAgentSalt();

class LabWebServices {
 public:
  struct Tls {
    std::string certFile;
    std::string keyFile;
  };
  // `folder` holds the lab's data and its copy of the salt; `bind` is its
  // --bind (empty: its default, 127.0.0.1).
  explicit LabWebServices(const std::string& folder, const Tls* tls = nullptr, const std::string& bind = {});
  ~LabWebServices();

  bool Started() const { return httpPort_ > 0; }
  std::string Url(const std::string& pathAndQuery) const;       // http://127.0.0.1:<port><path>
  std::string HttpsUrl(const std::string& pathAndQuery) const;  // https://127.0.0.1:<port><path>
  int HttpPort() const { return httpPort_; }
  int HttpsPort() const { return httpsPort_; }
  const std::string& DataFolder() const { return dataFolder_; }

  // GET of a control or read-back endpoint; the answer body, "" on failure.
  std::string Control(const std::string& pathAndQuery, int* status = nullptr,
                      std::string* headerValue = nullptr, const char* headerName = nullptr) const;
  long long Count(const std::string& path) const;
  std::string LastBody(const std::string& path) const;
  std::string LastQuery(const std::string& path) const;
  std::string LastHeaders(const std::string& path) const;
  // Digest verdict of the latest request: -1 none sent, 0 wrong, 1 right.
  int LastDigestOk(const std::string& path) const;

 private:
  std::string dataFolder_;
  std::unique_ptr<testsupport::Child> child_;
  int httpPort_ = -1;
  int httpsPort_ = -1;
};

}  // namespace servertest
