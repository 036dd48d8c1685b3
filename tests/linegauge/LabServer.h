// The lab speed-test server as a child process of a test: started on free
// ports with the given options, its record file read back, killed at the end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/Process.h"

namespace linegaugetest {

class LabServer {
 public:
  // `prefix` runs the server through another command (such as "ip netns exec NS").
  explicit LabServer(const std::vector<std::string>& options = {}, const std::vector<std::string>& prefix = {});
  ~LabServer();
  LabServer(const LabServer&) = delete;
  LabServer& operator=(const LabServer&) = delete;

  bool Started() const { return started_; }
  const std::string& ControlPort() const { return controlPort_; }
  const std::string& TestPort() const { return testPort_; }
  // The JSON lines of the record file, one per finished test.
  std::vector<std::string> Records() const;
  // Waits until `count` tests are recorded.
  bool WaitForRecords(std::size_t count, int timeoutMs) const;
  std::string Output() const;
  // SIGTERM and wait; true when it stopped cleanly (exit status 0).
  bool Terminate();
  // SIGKILL: a server that dies in the middle of a test.
  void Kill();

 private:
  std::unique_ptr<testsupport::Child> child_;
  std::string recordPath_;
  std::string controlPort_;
  std::string testPort_;
  bool started_ = false;
};

std::string ServerBinary();
std::string ClientBinary();
// A TCP port on 127.0.0.1 where nothing listens.
std::string ClosedPort();

}  // namespace linegaugetest
