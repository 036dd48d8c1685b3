/*
 * Checks that named locks exclude other threads and processes, survive the death of a holder and
 * cannot be blocked by another user. Competing holders are made in three ways: a forked child, a
 * second thread with its own object of the same name, and a shell running as another user. Each
 * test works under a temporary root, which must exist before the first lock is made. The later
 * tests check the modes of the folders and files behind the locks.
 */
#include "platform/named_mutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/clock.h"
#include "platform/paths.h"
#include "support/Process.h"
#include "support/TempRoot.h"

using platform::InstanceLock;
using platform::NamedMutex;
using platform::WaitResult;

namespace {

// A child process that takes the mutex, says so through a pipe and then holds it.
pid_t HoldInChild(const std::string& name, const std::string& folder) {
  // The pipe tells the parent when the lock is really held; without it the parent could try first
  // and win.
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    // The object is made after the fork, so the lock belongs to the child alone and ends with it.
    NamedMutex m(name, folder);
    // _exit leaves without running the exit handlers and stream flushes inherited from the test
    // program.
    if (m.Wait(NamedMutex::kInfinite) != WaitResult::Obtained) _exit(1);
    char c = 'x';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  // The parent has to close its writing end before it reads. Otherwise a child that dies early
  // would leave the read waiting forever instead of at end of file.
  close(ready[1]);
  char c;
  // End of file without a byte means that the fork failed or the child did not get the lock; both
  // are returned as -1.
  if (read(ready[0], &c, 1) != 1) pid = -1;
  close(ready[0]);
  return pid;
}

TEST(NamedMutex, WaitTimesOutWhileAnotherProcessHoldsItAndGetsItWhenTheHolderDies) {
  testsupport::TempRoot root;
  pid_t holder = HoldInChild("quorlaneSchedulerLock", root.path());
  ASSERT_GT(holder, 0);
  NamedMutex m("quorlaneSchedulerLock", root.path());
  ASSERT_TRUE(m.IsValid());
  EXPECT_EQ(WaitResult::Timeout, m.Wait(50));
  EXPECT_EQ(WaitResult::Timeout, m.Wait(0));
  kill(holder, SIGKILL);
  // waitpid returns once the child has ended, so the next wait meets a dead owner and not one
  // still being killed.
  waitpid(holder, nullptr, 0);
  // The kernel releases a dead owner's lock: the waiter obtains it.
  EXPECT_EQ(WaitResult::Obtained, m.Wait(5000));
  m.Release();
}

TEST(NamedMutex, RecursiveForItsOwnerThreadAndExclusiveForOthers) {
  testsupport::TempRoot root;
  NamedMutex m("quorlaneUpdaterLock", root.path());
  ASSERT_EQ(WaitResult::Obtained, m.Wait(0));
  // The second wait by the same thread succeeds at once and is counted, so two releases are needed
  // before another thread gets in.
  ASSERT_EQ(WaitResult::Obtained, m.Wait(0));
  std::atomic<int> other{-1};
  auto tryFromOtherThread = [&] {
    std::thread t([&] {
      // A separate object with the same name and folder has to compete for the same lock: the name
      // decides, not the object.
      NamedMutex same("quorlaneUpdaterLock", root.path());
      WaitResult r = same.Wait(30);
      other = static_cast<int>(r);
      // A lock obtained here is given back before the thread ends, so the attempt leaves nothing
      // held.
      if (r == WaitResult::Obtained) same.Release();
    });
    t.join();
    return static_cast<WaitResult>(other.load());
  };
  EXPECT_EQ(WaitResult::Timeout, tryFromOtherThread());
  m.Release();
  EXPECT_EQ(WaitResult::Timeout, tryFromOtherThread()) << "one release of two waits keeps it held";
  m.Release();
  EXPECT_EQ(WaitResult::Obtained, tryFromOtherThread());
}

TEST(NamedMutex, WaiterInAnotherThreadGetsItAfterRelease) {
  testsupport::TempRoot root;
  NamedMutex m("AG_LogFileMutex", root.path());
  ASSERT_EQ(WaitResult::Obtained, m.Wait());
  std::atomic<bool> obtained{false};
  std::thread waiter([&] {
    NamedMutex same("AG_LogFileMutex", root.path());
    if (same.Wait(5000) == WaitResult::Obtained) {
      obtained = true;
      same.Release();
    }
  });
  // The pause gives the waiter time to start waiting. If it starts later the check below still
  // holds, as it cannot obtain the lock before the release.
  platform::SleepMs(20);
  EXPECT_FALSE(obtained.load());
  // The release has to come before the join, or the waiter would run into its 5 second limit.
  m.Release();
  waiter.join();
  EXPECT_TRUE(obtained.load());
}

TEST(InstanceLock, SecondHolderIsToldItIsAlreadyHeldAndReadsTheHolderPid) {
  testsupport::TempRoot root;
  InstanceLock first("ZentrolixAgent_SingleInstanceMutex_Tray", root.path());
  ASSERT_EQ(InstanceLock::Result::Acquired, first.Acquire());
  // The pid is read by name and folder alone, so a caller needs no lock object to learn who holds
  // it.
  EXPECT_EQ(getpid(), InstanceLock::ReadHolderPid("ZentrolixAgent_SingleInstanceMutex_Tray", root.path()));
  {
    InstanceLock second("ZentrolixAgent_SingleInstanceMutex_Tray", root.path());
    EXPECT_EQ(InstanceLock::Result::AlreadyHeld, second.Acquire());
  }
  InstanceLock other("ZentrolixAgent_SingleInstanceMutex_Service", root.path());
  EXPECT_EQ(InstanceLock::Result::Acquired, other.Acquire()) << "names are independent";
}

}  // namespace

namespace {

// Returns the permission bits with setuid, setgid and sticky. A path that cannot be read gives 0,
// which equals none of the modes expected here.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Missing parents are passable (0755); the lock folder is its owner's alone.
TEST(NamedMutex, MachineWideLockFolderAndFilesAreTheOwnersAlone) {
  testsupport::TempRoot root;
  // Without a folder the mutex uses the machine-wide one, which resolves to run/quorlane/locks
  // below the temporary root.
  NamedMutex m("quorlaneSchedulerLock");
  ASSERT_TRUE(m.IsValid()) << m.error();
  EXPECT_EQ(0755u, ModeOf(root.Join("run")));
  EXPECT_EQ(0755u, ModeOf(root.Join("run/quorlane")));
  EXPECT_EQ(0700u, ModeOf(root.Join("run/quorlane/locks")));
  EXPECT_EQ(0600u, ModeOf(m.LockFilePath()));

  // A per-user folder that is missing is made private too, its parents not.
  const std::string runtime = root.Join("user/1000");
  InstanceLock tray("ZentrolixAgent_SingleInstanceMutex_Tray", runtime);
  ASSERT_EQ(InstanceLock::Result::Acquired, tray.Acquire());
  EXPECT_EQ(0755u, ModeOf(root.Join("user")));
  EXPECT_EQ(0700u, ModeOf(runtime));
}

// An older build left the folder world-writable; another user planted the log
// lock there and holds it. The owner narrows the folder, replaces the file and
// gets the lock; the other user can no longer reach it.
TEST(NamedMutex, AnotherUserCannotHoldTheServicesLocks) {
  if (getuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 || access("/usr/bin/flock", X_OK) != 0)
    GTEST_SKIP() << "needs root, setpriv and flock to act as another user";
  testsupport::TempRoot root;
  // The other user needs search permission on the root to reach the lock folder at all.
  ASSERT_EQ(0, chmod(root.path().c_str(), 0755));
  const std::string locks = root.Join("run/quorlane/locks");
  ASSERT_TRUE(platform::paths::CreateFolders(locks, 01777));
  // chmod sets the exact mode whatever the umask is, so the parents are open to everyone before
  // the service's lock is made.
  ASSERT_EQ(0, chmod(root.Join("run").c_str(), 01777));
  ASSERT_EQ(0, chmod(root.Join("run/quorlane").c_str(), 01777));
  const std::string planted = locks + "/AG_LogFileMutex.lock";
  // Clearing the groups matters as much as the ids, since root's supplementary groups would
  // otherwise stay with the process.
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  auto asNobody = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), nobody.begin(), nobody.end());
    return argv;
  };
  // One process that keeps the lock: killing it by its id frees it.
  testsupport::Child holder(
      asNobody({"/bin/sh", "-c", "exec 9>>'" + planted + "'; /usr/bin/flock 9; echo held; exec sleep 20"}));
  // The word is printed after flock returns, so the lock is held from here on. The sleep that
  // replaces the shell inherits descriptor 9 and keeps it.
  ASSERT_TRUE(holder.WaitForOutput("held", 10000)) << holder.Err();

  NamedMutex m("AG_LogFileMutex");
  ASSERT_TRUE(m.IsValid()) << m.error();
  // The wait of 2 seconds is far shorter than the holder's sleep of 20, so success cannot come
  // from the holder having ended.
  EXPECT_EQ(WaitResult::Obtained, m.Wait(2000)) << "another user's lock must not hold the service up";
  m.Release();
  EXPECT_EQ(0755u, ModeOf(root.Join("run/quorlane")));
  EXPECT_EQ(0700u, ModeOf(locks));
  // The mutex is already released, so this failure comes from the other user being unable to open
  // the file, not from a lock in the way.
  EXPECT_NE(0, testsupport::Run(asNobody({"/usr/bin/flock", "-n", m.LockFilePath(), "true"})).exitCode);
}

}  // namespace
