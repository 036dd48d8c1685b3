// Starting a program as another user without logind: the identity switch,
// the clean environment, no inherited descriptors, the failures by step, and
// the reaping of the child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>

#include "platform/sessions.h"

namespace {

namespace sessions = platform::sessions;

// Reads through the stream buffer, which keeps the zero bytes in cmdline and environ. For a
// process that is gone the result is empty.
std::string ProcFile(pid_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Entries as /proc lists them: each ended by a zero byte.
std::string ZeroEnded(std::initializer_list<const char*> entries) {
  // Adding the character '\0' to a std::string keeps it as content: {"/bin/sleep", "30"} gives 14
  // bytes, 10 + 1 + 2 + 1.
  std::string text;
  for (const char* entry : entries) text += std::string(entry) + '\0';
  return text;
}

// A killed process does not end at once, so this polls, 100 times at 50 ms, giving up after about
// 5 seconds.
bool Reaped(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (sessions::ReapChild(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

sessions::SessionToken Nobody() {
  sessions::SessionToken token;
  token.sessionId = "q24";
  token.uid = 65534;
  token.gid = 65534;
  token.userName = "nobody";
  token.home = "/nonexistent";  // missing: the child starts in "/"
  token.environment = {"DISPLAY=:24", "XDG_RUNTIME_DIR=/run/user/65534"};
  return token;
}

TEST(RunAsUser, StartsTheProgramAsTheUserWithOnlyTheSessionsEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  ::setenv("Q24_SERVICE_SECRET", "stays with the service", 1);
  // Without close-on-exec the descriptor would survive into the new program, so the list of
  // descriptors checked below shows whether the start closes it.
  const int inherited = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(inherited, 0);
  pid_t pid = 0;
  sessions::RunAsStep step;
  std::uint32_t error = 0;
  // As in the service: termination signals blocked (the main loop takes them), SIGPIPE ignored.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  // Ignored signals and the blocked mask both survive an exec, unlike handlers, so the child would
  // inherit them unless they are reset. The SigBlk and SigIgn lines below check for that.
  const auto previousPipe = ::signal(SIGPIPE, SIG_IGN);
  ASSERT_TRUE(sessions::RunAsUser(Nobody(), "/bin/sleep", "30", &pid, &step, &error)) << error;
  ::signal(SIGPIPE, previousPipe);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(inherited);
  ::unsetenv("Q24_SERVICE_SECRET");

  EXPECT_EQ(ProcFile(pid, "cmdline"), ZeroEnded({"/bin/sleep", "30"}));
  const std::string status = ProcFile(pid, "status");
  // The four numbers are the real, effective, saved and filesystem ids. A saved id of 0 would let
  // the program turn back into root.
  EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nGid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << "blocked signals stay: " << status;
  EXPECT_NE(status.find("\nSigIgn:\t0000000000000000\n"), std::string::npos) << "ignored signals stay: " << status;
  // Compared as a whole, order included: the session's entries come first, then the four added
  // ones. The service's own variable must not appear.
  EXPECT_EQ(ProcFile(pid, "environ"),
            ZeroEnded({"DISPLAY=:24", "XDG_RUNTIME_DIR=/run/user/65534", "HOME=/nonexistent", "USER=nobody",
                       "LOGNAME=nobody", "PATH=/usr/local/bin:/usr/bin:/bin"}));
  std::error_code ignored;
  // With the error code overload a missing link gives an empty path, which fails the comparison
  // instead of throwing.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ignored), "/");
  std::vector<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored))
    fds.push_back(entry.path().filename());
  // A directory is listed in no fixed order.
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/1", ignored), "/dev/null");
  // A process whose session id equals its own pid leads that session.
  EXPECT_EQ(::getsid(pid), pid) << "a process session of its own";

  EXPECT_FALSE(sessions::ReapChild(pid)) << "still running";
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(Reaped(pid));
  // A zombie keeps its /proc entry until its parent has waited for it.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << "no zombie stays";
}

TEST(RunAsUser, FailuresNameTheirStep) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  pid_t pid = 0;
  sessions::RunAsStep step;
  std::uint32_t error = 0;
  EXPECT_FALSE(sessions::RunAsUser(Nobody(), "/nonexistent/QuorlaneAgent", "-trayapp", &pid, &step, &error));
  EXPECT_EQ(step, sessions::RunAsStep::Start);
  // 2 stands for file not found, in the same Windows numbering as 5 for access denied below.
  EXPECT_EQ(error, 2u);
  // Root's own program folder, not readable by the user: the start fails as access denied.
  char folder[] = "/tmp/q24-private-XXXXXX";
  // mkdtemp writes the chosen name into the array, which therefore has to be writable. It creates
  // the folder with mode 0700, so the other user cannot even reach the program inside.
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string program = std::string(folder) + "/program";
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // started.
  std::ofstream(program) << "#!/bin/sh\n";
  ::chmod(program.c_str(), 0700);
  EXPECT_FALSE(sessions::RunAsUser(Nobody(), program, "", &pid, &step, &error));
  EXPECT_EQ(step, sessions::RunAsStep::Start);
  EXPECT_EQ(error, 5u);
  ::unlink(program.c_str());
  ::rmdir(folder);
}

TEST(RunAsUser, TheActiveConsoleSessionNeedsLogind) {
  if (sessions::LogindRuns()) GTEST_SKIP() << "expects no logind";
  std::string session;
  std::uint32_t error = 0;
  EXPECT_FALSE(sessions::ActiveConsoleSession(&session, &error));
  EXPECT_EQ(error, 1062u) << "no seat to ask is not the same as nobody logged on (1008)";
  sessions::SessionToken token;
  // Asking for a given session fails with 1008, unlike the search for the active one above, so
  // callers can tell the two cases apart.
  EXPECT_FALSE(sessions::GetSessionUserToken("1", &token, &error));
  EXPECT_EQ(error, 1008u);
}

}  // namespace
