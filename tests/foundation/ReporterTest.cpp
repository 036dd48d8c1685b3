/*
 * Exercises the log reporter, from the layout of a single line to day files shared by several
 * processes. The fixture gives the file tests a temporary root, UTC as time zone, registry
 * defaults and a string that collects debug output. A typical test starts logging under the base
 * name AG, reports lines and reads back the file named after the day. Logging, clock, sink and
 * settings belong to the whole process, so a manual clock has to be installed before logging
 * starts, and TearDown undoes everything in order.
 */
#include "agent/foundation/CReporter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>
#include <dlfcn.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>

#include <cstdlib>
#include <sstream>

#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/foundation/StartupDefaults.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "support/StoreLock.h"
#include "support/TempRoot.h"

namespace {

TEST(ReporterLine, PrefixLengthLimitAndLineEnds) {
  CReporter r;
  // The name is cut or padded to 13 characters and followed by " : ", so a prefix is 16 characters
  // long whatever the name.
  r.SetName("AVeryLongComponentName");
  EXPECT_EQ("AVeryLongComp : ", r.Prefix());
  r.SetName("Updater");
  EXPECT_EQ("Updater       : ", r.Prefix());

  // One line end at the end of the text, of either kind, becomes a single CR LF; a line end inside
  // the text stays as it is. The limit counts the text without its prefix: 245 characters pass,
  // and at 246 the whole text is replaced, not cut.
  struct Case {
    std::string text;
    std::string line;
  } cases[] = {
      {"plain", "Updater       : plain\r\n"},
      {"unix\n", "Updater       : unix\r\n"},
      {"dos\r\n", "Updater       : dos\r\n"},
      {"two\nlines", "Updater       : two\nlines\r\n"},
      {std::string(245, 'a'), "Updater       : " + std::string(245, 'a') + "\r\n"},
      {std::string(246, 'a'), "Updater       : *** Invalid Log Message!\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line, r.ComposeLine(c.text)) << c.text.size();
}

class ReporterFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedTz_ = std::getenv("TZ") ? std::getenv("TZ") : "";
    // Day file names and time stamps use local time, so the literal dates in the tests hold only
    // with a fixed zone.
    setenv("TZ", "UTC", 1);
    tzset();
    // The sink captures this fixture, so it must be removed before the fixture is destroyed.
    platform::SetDebugOutputSink([this](const std::string& text) { debug_ += text + "\n"; });
    CRegHelper::SetDefaultRoot(platform::RegRoot::LocalMachine);
    // Comes after the choice of root and before the test body, so a value set by a test is not
    // overwritten by a default.
    ASSERT_EQ(S_OK, WriteStartupDefaults());
    folder_ = root_.path() + "/var/lib/Coravel/";
  }
  void TearDown() override {
    // Stopping writes a last stamped line, so it comes before the clock and the sink are taken
    // away.
    CReporter::StopLogging();
    platform::SetProcessClock(nullptr);
    platform::SetDebugOutputSink(nullptr);
    Settings().Reset();
    savedTz_.empty() ? unsetenv("TZ") : setenv("TZ", savedTz_.c_str(), 1);
    tzset();
  }
  std::string Log(const char* date) { return testsupport::ReadFile(folder_ + "AG " + date + ".lgf"); }
  static std::string Today() {
    // Asks the process clock, so the date follows a manual clock when one is installed.
    std::tm today = platform::LocalTime(platform::ProcessClock().Now());
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &today);
    return date;
  }
  // Names of the ".lgf" files in a folder, each followed by a blank.
  static std::string LogFilesIn(const std::string& folder) {
    // A folder that cannot be opened gives the same empty text as one without log files.
    std::string names;
    if (DIR* dir = opendir(folder.c_str())) {
      while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".lgf") == 0) names += name + " ";
      }
      closedir(dir);
    }
    return names;
  }
  // Returns void because ASSERT_EQ needs that; a failure here ends only this helper, not the
  // calling test.
  void SetLogPath(const std::string& folder) { ASSERT_EQ(S_OK, CRegHelper().SetString(kAgentKey, "Log Path", folder.c_str())); }

  testsupport::TempRoot root_;
  platform::ManualClock clock_{1781740798};  // 2026-06-17 23:59:58 UTC; outlives TearDown's StopLogging
  std::string folder_;
  std::string debug_;
  std::string savedTz_;
};

TEST_F(ReporterFileTest, HeaderLinesAndRolloverAtMidnight) {
  platform::ManualClock clock(1781740798);  // 2026-06-17 23:59:58 UTC
  platform::SetProcessClock(&clock);
  ASSERT_EQ(S_OK, CReporter::StartLogging("AG"));
  CReporter r;
  r.SetName("Scheduler");
  r.Report("before %d", 1);
  // 23:59:58 plus 4 seconds is 00:00:02 on the 18th. No timer rolls the file over: the next Report
  // notices the new date, closes the old file with a line already stamped with the new time, and
  // writes its own text to the new file.
  clock.Advance(4);
  r.Report("after %d", 2);
  // Must come before the files are read, as this call writes the "Logging Stopped" line checked
  // below.
  CReporter::StopLogging();

  const std::string day1 = Log("2026-06-17");
  const std::string day2 = Log("2026-06-18");
  std::ostringstream header;
  header << "\r\n17/06/2026 23:59:58 Logging Started.\r\n17/06/2026 23:59:58 Executable Path - ";
  // Position 0 means the file begins with this text, including the blank line before the header.
  EXPECT_EQ(0u, day1.find(header.str())) << day1;
  EXPECT_NE(std::string::npos, day1.find("Process Id : " + std::to_string(getpid()) + ", Thread Id : "));
  EXPECT_NE(std::string::npos, day1.find("17/06/2026 23:59:58 Scheduler     : before 1\r\n"));
  EXPECT_NE(std::string::npos, day1.find("18/06/2026 00:00:02 Log File Rolling Over to next Date.\r\n"));
  EXPECT_EQ(std::string::npos, day1.find("after 2"));
  EXPECT_EQ(0u, day2.find("\r\n18/06/2026 00:00:02 Log File Rolled Over from Previous Date.\r\n")) << day2;
  EXPECT_NE(std::string::npos, day2.find("18/06/2026 00:00:02 Scheduler     : after 2\r\n"));
  EXPECT_NE(std::string::npos, day2.find("\r\n18/06/2026 00:00:02 Logging Stopped.\r\n\r\n"));
}

TEST_F(ReporterFileTest, LoggingOffInTheRegistryWritesNoFile) {
  CRegHelper().SetBool(kAgentKey, "Log To File", false);
  // Switched-off file logging is no failure: the start still returns S_OK, and reported lines go
  // on reaching the debug output.
  ASSERT_EQ(S_OK, CReporter::StartLogging("AG"));
  EXPECT_FALSE(CReporter::IsLogging());
  CReporter().Report("nothing to file");
  EXPECT_NE(std::string::npos, debug_.find("File logging is not enabled in the registry."));
  EXPECT_NE(std::string::npos, debug_.find("nothing to file"));
  EXPECT_EQ("", LogFilesIn(folder_)) << "no log file of any date";
}

TEST_F(ReporterFileTest, OldLogFilesAreDeletedAfterTheCycleDays) {
  // With 0 and 181 the outcome is the same as with 7: the file of eight days goes and the one of
  // six days stays. So 0 means neither "keep for ever" nor "delete at once", and 181 does not keep
  // files longer, while 30 is taken as it stands.
  struct Case {
    std::uint32_t cycleDays;
    bool eightDaysKept;
  } cases[] = {{7, false}, {0, false}, {181, false}, {30, true}};
  for (const auto& c : cases) {
    CRegHelper().SetDWORD(kAgentKey, "Log Cycle Days", c.cycleDays);
    const std::time_t now = std::time(nullptr);
    auto make = [&](const std::string& name, int daysOld) {
      testsupport::WriteFile(folder_ + name, "x");
      // Age is judged by the modification time, not by the date in the name: both AG names carry a
      // date in 2000, yet the file touched six days ago is kept.
      utimbuf times{now - daysOld * 86400, now - daysOld * 86400};
      utime((folder_ + name).c_str(), &times);
    };
    make("AG 2000-01-08.lgf", 8);
    make("AG 2000-01-06.lgf", 6);
    make("Other 2000-01-08.lgf", 8);
    CReporter::DeleteOldLogFiles("AG");
    struct stat st {};
    EXPECT_EQ(c.eightDaysKept, stat((folder_ + "AG 2000-01-08.lgf").c_str(), &st) == 0) << c.cycleDays;
    EXPECT_EQ(0, stat((folder_ + "AG 2000-01-06.lgf").c_str(), &st)) << c.cycleDays;
    EXPECT_EQ(0, stat((folder_ + "Other 2000-01-08.lgf").c_str(), &st)) << "another base name";
  }
}

TEST_F(ReporterFileTest, EveryLoggedErrorCountsEvenWithFileLoggingOff) {
  CRegHelper().SetBool(kAgentKey, "Log To File", false);
  Settings().Reset();
  ASSERT_TRUE(Settings().Load(kAgentRootPath, kAgentSubkey));
  CReporter r;
  // StartLogging is not called in this test, so the count in the registry comes from ReportError
  // alone.
  r.ReportError("first");
  r.ReportError("second");
  std::uint32_t count = 0;
  ASSERT_EQ(S_OK, CRegHelper().GetDWORD(kAgentKey, "CriticalLoggedFailures", &count));
  EXPECT_EQ(2u, count);
}

// A module of this process with a reporter of its own writes into the file this process opened.
TEST_F(ReporterFileTest, ALoadedModuleAttachesToTheProcessLog) {
  ASSERT_EQ(S_OK, CReporter::StartLogging("AG"));
  void* module = dlopen((std::string(QUORLANE_BIN_DIR) + "/reporter_attach_module.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, module) << dlerror();
  // dlsym looks for the exact exported name, so the module's function must not have a mangled C++
  // name.
  auto report = reinterpret_cast<void (*)(const char*)>(dlsym(module, "AttachModuleReport"));
  ASSERT_NE(nullptr, report);
  report("hello from the module");
  CReporter::StopLogging();
  std::tm today = platform::LocalTime(std::time(nullptr));
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &today);
  EXPECT_NE(std::string::npos, Log(date).find("Module        : hello from the module\r\n")) << Log(date);
  dlclose(module);
}

// Processes sharing one file through the log mutex never cut each other's lines.
TEST_F(ReporterFileTest, TwoProcessesWriteWholeLines) {
  constexpr int kLines = 200;
  std::vector<pid_t> children;
  for (int writer = 0; writer < 2; ++writer) {
    // Each child starts logging for itself after the fork, so the two share the file by name and
    // not through an inherited descriptor.
    pid_t pid = fork();
    if (pid == 0) {
      platform::SetDebugOutputSink([](const std::string&) {});
      // _exit leaves without running destructors or exit handlers, so a child neither tears down
      // the fixture it shares with the parent nor goes on with the remaining tests.
      if (CReporter::StartLogging("AG") != S_OK) _exit(1);
      CReporter r;
      r.SetName(writer == 0 ? "WriterZero" : "WriterOne");
      for (int i = 0; i < kLines; ++i) r.Report("line %d of writer %d %s", i, writer, std::string(100, 'x').c_str());
      CReporter::StopLogging();
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::tm today = platform::LocalTime(std::time(nullptr));
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &today);
  std::istringstream file(Log(date));
  std::string line;
  int written = 0;
  while (std::getline(file, line)) {
    // Skips the header and closing lines that each process adds.
    if (line.find("of writer") == std::string::npos) continue;
    ++written;
    // A second match would mean that two reports ran together in one line. getline removes only
    // the LF, so a whole line still ends in 100 times x and the CR.
    EXPECT_EQ(std::string::npos, line.find("of writer", line.find("of writer") + 1)) << line;
    EXPECT_EQ('\r', line.back()) << line;
    EXPECT_EQ(std::string(100, 'x') + "\r", line.substr(line.size() - 101)) << line;
  }
  // All 400 lines must arrive, so waiting for the mutex may not cost a single one here.
  EXPECT_EQ(2 * kLines, written);
}

// Old files go at start and at every rollover, not only when asked directly.
TEST_F(ReporterFileTest, OldLogFilesAreDeletedAtStartAndAtRollover) {
  platform::ManualClock& clock = clock_;
  platform::SetProcessClock(&clock);
  auto makeOld = [&](const std::string& name) {
    const std::string path = folder_ + name;
    testsupport::WriteFile(path, "x");
    // Dated from the manual clock, because the reporter measures age against the process clock and
    // not the real time.
    utimbuf times{clock.Now() - 8 * 86400, clock.Now() - 8 * 86400};
    utime(path.c_str(), &times);
    return path;
  };
  struct stat st {};
  const std::string first = makeOld("AG 2026-06-09.lgf");
  const std::string report = makeOld("AGX3YP.lgf");  // a failure report waiting to be posted
  ASSERT_EQ(S_OK, CReporter::StartLogging("AG"));
  EXPECT_NE(0, stat(first.c_str(), &st)) << "deleted at start";
  EXPECT_EQ(0, stat(report.c_str(), &st)) << "only day files are the reporter's";
  // Made after the start, so only a later clean-up can remove it.
  const std::string second = makeOld("AG 2026-06-10.lgf");
  CReporter r;
  r.Report("before midnight");
  EXPECT_EQ(0, stat(second.c_str(), &st)) << "a line of the same day deletes nothing";
  clock.Advance(4);
  r.Report("after midnight");
  EXPECT_NE(0, stat(second.c_str(), &st)) << "deleted at the rollover";
}

// The folder is read when a day's file is opened, not for every line: a new
// "Log Path" takes effect at the next rollover, a busy store holds no line up
// and a failed read at rollover keeps the folder.
TEST_F(ReporterFileTest, LogSettingsAreReadPerDayFileAndABusyStoreHoldsNoLineUp) {
  platform::ManualClock& clock = clock_;
  platform::SetProcessClock(&clock);
  const std::string other = root_.path() + "/other/";
  ASSERT_EQ(S_OK, CReporter::StartLogging("AG"));
  CReporter r;
  // The start has already opened the day's file in the old folder, so this value must stay without
  // effect until a rollover.
  SetLogPath(other);
  r.Report("same day, new setting");
  EXPECT_NE(std::string::npos, Log("2026-06-17").find("same day, new setting"));
  EXPECT_EQ("", LogFilesIn(other));

  {
    // Held for this block only: the first line below needs no setting, the second rolls over and
    // tries to read the folder while the store is locked.
    testsupport::StoreLock busy(platform::paths::RegistryDatabase());
    ASSERT_TRUE(busy.held());
    const std::uint64_t started = platform::MonotonicMs();
    r.Report("while busy");
    clock.Advance(4);
    r.Report("next day while busy");
    EXPECT_LT(platform::MonotonicMs() - started, 5000u) << "a line waited for the store";
  }
  EXPECT_NE(std::string::npos, Log("2026-06-17").find("while busy"));
  EXPECT_NE(std::string::npos, Log("2026-06-18").find("next day while busy")) << "the folder is kept";

  // Moves from 00:00:02 on the 18th to the same time on the 19th. This rollover finds the store
  // free, so the new folder is read at last.
  clock.Advance(86400);
  r.Report("a day later");
  EXPECT_NE(std::string::npos, testsupport::ReadFile(other + "AG 2026-06-19.lgf").find("a day later"));
}

// A line written while another process holds the log mutex longer than a
// second is dropped; the mutex, not the file mode, keeps writers apart.
TEST_F(ReporterFileTest, ALineWaitsForTheLogMutexAndIsDroppedAfterASecond) {
  ASSERT_EQ(S_OK, CReporter::StartLogging("AG"));
  // The child opens this file without O_CREAT, so it relies on StartLogging having created it.
  const std::string lockFile = platform::paths::LocksFolder() + "AG_LogFileMutex.lock";
  // One pipe tells the parent that the lock is held, the other tells the child to let go.
  int toChild[2], toParent[2];
  ASSERT_EQ(0, pipe(toChild));
  ASSERT_EQ(0, pipe(toParent));
  pid_t pid = fork();
  if (pid == 0) {
    // A lock description of its own, as another process of the agent has.
    int fd = open(lockFile.c_str(), O_RDWR);
    char c = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    // The child blocks in read with the lock held; its exit closes the descriptor and so releases
    // the lock.
    if (write(toParent[1], &c, 1) != 1 || read(toChild[0], &c, 1) != 1) _exit(2);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(1, read(toParent[0], &c, 1));
  ASSERT_EQ('y', c);
  CReporter r;
  const std::uint64_t started = platform::MonotonicMs();
  r.Report("written while held");
  // 900 instead of 1000 leaves room for timer inaccuracy.
  EXPECT_GE(platform::MonotonicMs() - started, 900u) << "the line waited for the mutex";
  ASSERT_EQ(1, write(toChild[1], "x", 1));
  int status = 0;
  // Once the child has been reaped its lock is gone, so the next line cannot meet it.
  waitpid(pid, &status, 0);
  r.Report("written after release");
  const std::string log = Log(Today().c_str());
  EXPECT_EQ(std::string::npos, log.find("written while held")) << log;
  EXPECT_NE(std::string::npos, log.find("written after release")) << log;
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

// A log file deleted under the running agent is made anew by the next line.
TEST_F(ReporterFileTest, DeletedLogFileIsRecreated) {
  ASSERT_EQ(S_OK, CReporter::StartLogging("AG"));
  CReporter r;
  r.Report("first");
  const std::string path = folder_ + "AG " + Today() + ".lgf";
  // A descriptor still open would go on writing into the nameless file, so the reporter has to
  // notice that the path is gone.
  ASSERT_EQ(0, unlink(path.c_str()));
  r.Report("after the delete");
  EXPECT_NE(std::string::npos, testsupport::ReadFile(path).find("after the delete"));
}

// A shared log name of this process id left by a dead process is replaced, and
// the new one is readable by this user only.
TEST_F(ReporterFileTest, LeftoverSharedLogNameOfThisPidIsReplaced) {
  const std::string name = "/ReporterSharedMem_" + std::to_string(getpid());
  // Created with wider rights than the 0600 expected later, so reusing this object instead of
  // replacing it would show.
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string stale = "/nowhere/AG 2000-01-01.lgf";
  // A new shared memory object has size 0 and needs a length first; the stale path with its
  // terminator takes 27 of the 100 bytes.
  ASSERT_EQ(0, ftruncate(fd, 100));
  ASSERT_EQ(static_cast<ssize_t>(stale.size() + 1), write(fd, stale.c_str(), stale.size() + 1));
  close(fd);
  ASSERT_EQ(S_OK, CReporter::StartLogging("AG"));
  EXPECT_EQ(std::string::npos, debug_.find("already exists")) << debug_;
  fd = shm_open(name.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(0, fstat(fd, &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  char text[512] = {};
  // Reading one byte less than the zeroed buffer holds keeps the text terminated.
  ASSERT_GT(pread(fd, text, sizeof text - 1, 0), 0);
  close(fd);
  EXPECT_EQ(folder_ + "AG " + Today() + ".lgf", std::string(text));
}

}  // namespace
