// The lab SNTP responder as a child process of a test, on a loopback address.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "support/Process.h"

namespace maintenancetest {

class LabSntp {
 public:
  // `port` 0 takes a free one; `switches` are the responder's fault options.
  LabSntp(const std::string& address, int port, const std::vector<std::string>& switches);
  ~LabSntp();
  bool Started() const { return port_ > 0; }
  int Port() const { return port_; }
  // How many requests it read so far.
  int Requests() const;
  std::string Out() const;

 private:
  std::unique_ptr<testsupport::Child> child_;
  int port_ = -1;
};

}  // namespace maintenancetest
