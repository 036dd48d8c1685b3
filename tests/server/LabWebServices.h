// The lab web services as a child process of a test: started on free loopback
// ports, switched and read through its control endpoints, stopped by its pid.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "support/Process.h"

namespace servertest {

// 47 bytes, two of them above 127, as the real salt.
std::string TestSalt();
// The port of the "listening <scheme> <addr>:<port>" line, -1 when absent.
int ListeningPort(const std::string& output, const std::string& scheme);
// Writes TestSalt() to the agent's salt file under the current QUORLANE_ROOT.
bool InstallAgentSalt();

// Where the lab listens: an address of either family ("::1", "::" for both),
// and a command that runs it elsewhere (such as "ip netns exec NS").
struct LabWhere {
  std::string bind = "127.0.0.1";
  std::vector<std::string> prefix;
};

class LabWebServices {
 public:
  struct Tls {
    std::string certFile;
    std::string keyFile;
  };
  // `folder` holds the lab's data and its copy of the salt.
  explicit LabWebServices(const std::string& folder, const Tls* tls = nullptr, const LabWhere& where = {});
  ~LabWebServices();

  bool Started() const { return httpPort_ > 0; }
  std::string Url(const std::string& pathAndQuery) const;       // http://<bind>:<port><path>, IPv6 in brackets
  std::string HttpsUrl(const std::string& pathAndQuery) const;  // https://<bind>:<port><path>
  // The address tests reach the lab at; in brackets when it is IPv6.
  std::string Host() const;
  std::string UrlHost() const;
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
  std::string bind_;
  std::unique_ptr<testsupport::Child> child_;
  int httpPort_ = -1;
  int httpsPort_ = -1;
};

}  // namespace servertest
