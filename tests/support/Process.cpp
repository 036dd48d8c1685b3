/*
 * Starts programs with fork and exec and follows them by polling. Spawn points the program's
 * output and error at two temporary files, which Out and Err read afresh on each call, so a test
 * can look at them while the program still runs. Running collects a normal exit, keeps its status
 * in status_ and sets reaped_; Wait polls it, and Signal checks that flag before it sends. Run
 * wraps one Child for a complete start, wait and collect.
 */
#include "support/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// mkstemps replaces the X's before the suffix, whose length it needs: 4 for ".out". The file
// exists from here on, which is why Spawn can open it without O_CREAT.
std::string TempFile(const char* tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorlane-proc-XXXXXX").string() + tag;
  int fd = mkstemps(pattern.data(), static_cast<int>(std::strlen(tag)));
  if (fd >= 0) close(fd);
  return pattern;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& outPath, const std::string& errPath, int stdinFd) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  setpgid(0, 0);
  int out = open(outPath.c_str(), O_WRONLY | O_TRUNC);
  int err = open(errPath.c_str(), O_WRONLY | O_TRUNC);
  if (stdinFd < 0) stdinFd = open("/dev/null", O_RDONLY);
  dup2(stdinFd, 0);
  dup2(out, 1);
  dup2(err, 2);
  // putenv keeps the pointer it is given, hence the copy; after fork this changes the child's
  // environment, not the test's.
  for (const auto& entry : env) putenv(strdup(entry.c_str()));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  // Reached when execvp fails. _exit skips the exit handlers and stdio buffers inherited from the
  // test.
  _exit(127);
}

// Exit status 3 gives exitCode 3 and signal 0; death by SIGKILL leaves exitCode at -1 and sets
// signal to 9.
void Fill(int status, ProcessResult* result) {
  if (WIFEXITED(status)) result->exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result->signal = WTERMSIG(status);
}

}  // namespace

ProcessResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeoutMs,
                  const std::string& input) {
  ProcessResult result;
  std::string inPath = TempFile(".in");
  { std::ofstream(inPath, std::ios::binary) << input; }
  Child child(argv, env, inPath);
  // The child already holds an open descriptor to the input, so the name can go while it still
  // reads.
  std::filesystem::remove(inPath);
  if (!child.Wait(timeoutMs, &result)) {
    result.timedOut = true;
    child.Signal(SIGKILL);
    // Reaps the killed child without passing result, so exitCode stays -1 and signal 0 after a
    // timeout.
    child.Wait(5000);
  }
  result.out = child.Out();
  result.err = child.Err();
  return result;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& stdinPath)
    : outPath_(TempFile(".out")), errPath_(TempFile(".err")) {
  int inFd = stdinPath.empty() ? -1 : open(stdinPath.c_str(), O_RDONLY);
  pid_ = Spawn(argv, env, outPath_, errPath_, inFd);
  if (inFd >= 0) close(inFd);
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  std::error_code ec;
  std::filesystem::remove(outPath_, ec);
  std::filesystem::remove(errPath_, ec);
}

bool Child::Running() {
  if (pid_ <= 0 || reaped_) return false;
  pid_t r = waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) {
    // A reaped pid may be given to another process, so this flag stops later kill and waitpid
    // calls.
    reaped_ = true;
    return false;
  }
  return true;
}

void Child::Signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

bool Child::Wait(int timeoutMs, ProcessResult* result) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (result) {
    Fill(status_, result);
    result->out = Out();
    result->err = Err();
  }
  return true;
}

bool Child::WaitForOutput(const std::string& text, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Out().find(text) != std::string::npos || Err().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string Child::Out() const { return ReadAll(outPath_); }
std::string Child::Err() const { return ReadAll(errPath_); }

}  // namespace testsupport
