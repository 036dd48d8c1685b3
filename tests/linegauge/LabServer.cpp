/*
 * Runs linegauge-server as a child process and gives tests its ports, output and record lines,
 * along with a port that refuses connections. The constructor waits for the listening line and
 * reads both ports from it; started_ becomes true only after that, so tests check Started() before
 * using them. Finished tests are read from the record file, not from the output.
 */
#include "LabServer.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace linegaugetest {

std::string ServerBinary() { return std::string(QUORLANE_BIN_DIR) + "/linegauge-server"; }
std::string ClientBinary() { return std::string(QUORLANE_BIN_DIR) + "/linegauge"; }

LabServer::LabServer(const std::vector<std::string>& options, const std::vector<std::string>& prefix) {
  static int counter = 0;
  // The process id separates test programs and the counter separates servers within one, so two
  // servers in a test never share a file.
  recordPath_ = (std::filesystem::temp_directory_path() /
                 ("linegauge-record-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".json"))
                    .string();
  std::filesystem::remove(recordPath_);
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {ServerBinary(), "--record", recordPath_, "--warm-up-ms", "200"});
  argv.insert(argv.end(), options.begin(), options.end());
  child_ = std::make_unique<testsupport::Child>(argv);
  if (!child_->WaitForOutput("listening", 10000)) return;
  std::smatch match;
  const std::string out = child_->Out();
  static const std::regex line(R"(listening on \S+ control (\d+) test (\d+))");
  if (!std::regex_search(out, match, line)) return;
  controlPort_ = match[1];
  testPort_ = match[2];
  started_ = true;
}

LabServer::~LabServer() {
  // The child goes first, so that a running server cannot write the file again after its removal.
  child_.reset();
  std::filesystem::remove(recordPath_);
}

std::vector<std::string> LabServer::Records() const {
  std::vector<std::string> lines;
  std::ifstream in(recordPath_);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

bool LabServer::WaitForRecords(std::size_t count, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The file is read afresh on each round, and the count is checked before the deadline.
  while (Records().size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string LabServer::Output() const { return child_->Out() + child_->Err(); }

bool LabServer::Terminate() {
  child_->Signal(SIGTERM);
  testsupport::ProcessResult result;
  return child_->Wait(5000, &result) && result.exitCode == 0;
}

void LabServer::Kill() {
  child_->Signal(SIGKILL);
  child_->Wait(5000);
}

std::string ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reports.
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);  // bound but never listened: connects are refused
  return std::to_string(ntohs(address.sin_port));
}

}  // namespace linegaugetest
