/*
 * Starts programs that outlive this process, and checks, replaces or ends processes. StartDetached
 * goes one of two ways: through systemd-run, which RunToEnd waits for as a child, or through
 * Spawn, whose double fork leaves the program without a parent here and whose pipe reports a
 * failed exec. TerminateAndWait polls IsAlive, which counts a zombie as ended. Start failures come
 * back as Win32 numbers.
 */
#include "platform/process_control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/clock.h"
#include "platform/errors.h"

namespace platform::process {

namespace {

constexpr std::uint32_t ERROR_FILE_NOT_FOUND_CODE = 2;

// The pointers borrow the strings of argv, so argv must outlive them; execv needs the closing null
// pointer.
std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

bool ReadAll(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = ::read(fd, bytes + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    // End of file before `size` bytes is a failure too; Spawn uses this to recognise an exec that
    // worked and therefore sent no error number.
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Forks twice so the program is nobody's child here; the pipe carries the
// grandchild's pid, then its exec error (nothing when exec worked).
bool Spawn(const std::vector<std::string>& argv, pid_t* pidOut, int* execError) {
  int fds[2];
  // With O_CLOEXEC a successful exec closes the program's write end, so the reader gets end of
  // file instead of blocking for as long as the program runs.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  std::vector<char*> args = ArgvPointers(argv);
  pid_t middle = ::fork();
  if (middle < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (middle == 0) {
    ::close(fds[0]);
    ::setsid();
    pid_t child = ::fork();
    if (child != 0) {
      ssize_t ignored = ::write(fds[1], &child, sizeof child);
      (void)ignored;
      ::_exit(child < 0 ? 1 : 0);
    }
    // Blocked and ignored signals stay so across exec; without this reset the program could start
    // deaf to SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
    ::execv(args[0], args.data());
    int err = errno;
    ssize_t ignored = ::write(fds[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  // The middle process exits right after its fork, so this wait is short, and it keeps a zombie
  // from being left behind.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t child = -1;
  bool ok = ReadAll(fds[0], &child, sizeof child) && child > 0;
  int err = 0;
  if (ok && ReadAll(fds[0], &err, sizeof err)) *execError = err;
  ::close(fds[0]);
  if (ok) *pidOut = child;
  return ok;
}

// Runs a short command as a child; true when it ended with status 0.
bool RunToEnd(const std::vector<std::string>& argv, std::uint32_t* error) {
  std::vector<char*> args = ArgvPointers(argv);
  pid_t child = ::fork();
  if (child < 0) {
    if (error) *error = Win32FromErrno(errno);
    return false;
  }
  if (child == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  // 127 is the status the child above gives when execv fails, so it is reported as a missing file;
  // any other bad end becomes 1.
  if (error) *error = WIFEXITED(status) && WEXITSTATUS(status) == 127 ? ERROR_FILE_NOT_FOUND_CODE : 1;
  return false;
}

}  // namespace

bool RunsAsServiceUnit() {
  const char* invocation = std::getenv("INVOCATION_ID");
  const char* notify = std::getenv("NOTIFY_SOCKET");
  return (invocation && *invocation) || (notify && *notify);
}

bool StartDetached(const std::vector<std::string>& argv, bool outsideUnit, pid_t* pid, std::uint32_t* error) {
  if (argv.empty()) {
    if (error) *error = ERROR_FILE_NOT_FOUND_CODE;
    return false;
  }
  if (pid) *pid = 0;
  if (outsideUnit && RunsAsServiceUnit()) {
    // Stopping the service ends every process of its unit: the program gets a unit of its own.
    std::vector<std::string> command = {"/usr/bin/systemd-run", "--quiet", "--collect",
                                        "--unit=quorlane_swap-" + std::to_string(::getpid())};
    // However that unit ends (killed half-way included), the service that started it is
    // started again; starting a running service does nothing.
    char* ownUnit = nullptr;
    if (sd_pid_get_unit(0, &ownUnit) >= 0 && ownUnit) {
      command.push_back(std::string("--property=ExecStopPost=/usr/bin/systemctl --no-block start ") + ownUnit);
    }
    std::free(ownUnit);
    command.insert(command.end(), argv.begin(), argv.end());
    // Success means that systemd-run ended with 0. The program's own pid is not learned here, so
    // *pid keeps the 0 set above.
    return RunToEnd(command, error);
  }
  pid_t started = 0;
  int execError = 0;
  if (!Spawn(argv, &started, &execError)) {
    if (error) *error = Win32FromErrno(errno ? errno : EAGAIN);
    return false;
  }
  if (execError != 0) {
    if (error) *error = Win32FromErrno(execError);
    return false;
  }
  if (pid) *pid = started;
  return true;
}

bool IsAlive(pid_t pid) {
  // Signal 0 sends nothing and only tests the pid; EPERM means the process exists but may not be
  // signalled by this user.
  if (pid <= 0 || ::kill(pid, 0) != 0) return pid > 0 && errno == EPERM;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The program name stands in parentheses and may hold blanks or ")" itself, so the state letter
  // is taken after the last one: "7 (a) b) Z 1" gives Z. A line without a state counts as alive.
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || (line[close + 2] != 'Z' && line[close + 2] != 'X');
}

std::string ImagePath(pid_t pid) {
  char buffer[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<std::size_t>(n));
  // A replaced executable still runs from its old file.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path;
}

std::uint32_t ReplaceImage(const std::string& image, char** argv) {
  ::execv(image.c_str(), argv);
  return Win32FromErrno(errno);
}

bool TerminateAndWait(pid_t pid, std::uint32_t timeoutMs) {
  if (!IsAlive(pid)) return true;
  if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) return false;
  const std::uint64_t end = MonotonicMs() + timeoutMs;
  while (IsAlive(pid)) {
    // At the deadline the process is left running and the result is false; nothing stronger than
    // SIGTERM is sent.
    if (MonotonicMs() >= end) return false;
    SleepMs(50);
  }
  return true;
}

}  // namespace platform::process
