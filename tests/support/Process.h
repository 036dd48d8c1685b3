// Runs a child process for a test with a bounded wait; the child is killed by
// its id when the test is done with it.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int exitCode = -1;      // exit status, or -1 when killed/timed out
  int signal = 0;         // terminating signal, if any
  bool timedOut = false;
  std::string out;        // standard output
  std::string err;        // standard error
};

// Runs argv[0] with arguments, extra "NAME=value" environment entries, waits at most timeoutMs.
ProcessResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                  int timeoutMs = 30000, const std::string& input = "");

// A child running in the background with its output collected into files.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        const std::string& stdinPath = "");
  ~Child();  // kills it (SIGKILL) when still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  void Signal(int sig);
  // Waits up to timeoutMs; false when it is still running.
  bool Wait(int timeoutMs, ProcessResult* result = nullptr);
  // Waits until the standard output or error contains `text`.
  bool WaitForOutput(const std::string& text, int timeoutMs);
  std::string Out() const;
  std::string Err() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string outPath_;
  std::string errPath_;
};

}  // namespace testsupport
