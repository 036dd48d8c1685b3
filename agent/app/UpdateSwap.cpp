/*
 * Replaces the installed agent files with those of an update and brings the agent back up, on the
 * old files if the new ones do not start. RunPostUpdate takes the named lock, checks for an
 * interrupted swap, stops the service, calls SwapUpdatedFiles and confirms the start. When the
 * service state cannot be read it hands over to UpdateWithoutService, which works on a process
 * found through its lock file instead. SwapUpdatedFiles records each phase in a journal, from
 * which RecoverInterruptedSwap decides whether backups have to be put back.
 */
#include "agent/app/UpdateSwap.h"

#include <cstdarg>

#include "agent/app/CServiceImpl.h"
#include "agent/foundation/CIni.h"
#include "agent/maintenance/InstallSoftwareUpdate.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/process_control.h"
#include "platform/text.h"

namespace {

// FindRunningInstance and StartAndConfirm append "Service" or "Tray" to this; the result must
// equal the lock name the agent itself takes, or a running agent is not found.
constexpr const char* kInstanceMutexPrefix = "ZentrolixAgent_SingleInstanceMutex_";
// Indexed by Step, so the order must follow the enum. ReadJournal compares with the same words:
// after a renaming, a journal already on disk with the old word counts as unreadable.
constexpr const char* kStepNames[] = {"backing-up", "replacing", "replaced", "reverting"};

// The result ends in a slash: "/opt/agent/new/" is trimmed to "/opt/agent/new" and gives
// "/opt/agent/". A bare name such as "new" has no parent to cut out and comes back as "new/".
std::string ParentFolder(const std::string& folder) {
  std::string trimmed = folder;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? platform::paths::WithSlash(folder) : trimmed.substr(0, slash + 1);
}

struct Journal {
  // -1 means no known step was read, which makes ReadJournal fail.
  int step = -1;
  std::vector<std::string> files;
};

// Unknown lines are skipped, and a file name that is not a plain one is dropped, so recovery does
// not build paths from it. If several Step lines are present, the last known one counts.
bool ReadJournal(const std::string& path, Journal* journal) {
  std::string text;
  if (!platform::ReadWholeFile(path, &text, nullptr, 1 << 20)) return false;
  for (std::string_view piece : platform::Split(text, '\n')) {
    const std::string line(piece);
    if (line.rfind("Step=", 0) == 0) {
      // The bound 4 is the number of entries in kStepNames and has to grow with it. The 5 is the
      // length of "Step=", and of "File=" below.
      for (int i = 0; i < 4; ++i) {
        if (line.substr(5) == kStepNames[i]) journal->step = i;
      }
    } else if (line.rfind("File=", 0) == 0 && CSoftwareUpdate::IsPlainFileName(line.substr(5))) {
      journal->files.push_back(line.substr(5));
    }
  }
  return journal->step >= 0;
}

}  // namespace

// installFolder_ is computed from ownFolder_, which works because the class declares ownFolder_
// first. The lock is only named here; RunPostUpdate takes it.
CUpdateSwap::CUpdateSwap(CServiceImpl& service, std::string ownFolder)
    : service_(service),
      ownFolder_(platform::paths::WithSlash(std::move(ownFolder))),
      installFolder_(ParentFolder(ownFolder_)),
      lock_(kLockName) {
  SetName("UpdateSwap");
}

CUpdateSwap::~CUpdateSwap() { CloseLog(); }

// Closes the previous log first, since log_ is about to be overwritten. The path is remembered
// even if opening fails.
bool CUpdateSwap::OpenLog(const std::string& folder) {
  CloseLog();
  const std::string path = platform::paths::WithSlash(folder) + kLogName;
  // The path without a service reopens the log; where both are one file, the first lines stay.
  log_ = platform::OpenLogForWriting(path, path == logPath_);
  if (!log_) Report("Cannot open the swap log %s", path.c_str());
  logPath_ = path;
  return log_ != nullptr;
}

void CUpdateSwap::CloseLog() {
  if (!log_) return;
  std::fflush(log_);
  std::fclose(log_);
  log_ = nullptr;
}

// The line goes to the reporter in any case and to the log file only while one is open. It is
// formatted once and passed on through "%s", so a percent sign in a file name is not taken as a
// format.
void CUpdateSwap::Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = platform::FormatV(format, args);
  va_end(args);
  Report("%s", line.c_str());
  if (!log_) return;
  std::fputs((line + "\r\n").c_str(), log_);
  // Flushed line by line, so that the lines written so far survive if the process is killed.
  std::fflush(log_);
}

// The names are the keys of the ini section, not its values. update.ini is consulted only when
// FileCopy.ini yields no key at all; the filter for plain names runs after that choice, so
// rejected names do not trigger the fallback.
std::vector<std::string> CUpdateSwap::FileList() const {
  std::vector<std::string> names;
  CIni(std::string(ownFolder_ + "FileCopy.ini").c_str()).GetKeyNames("FilesToCopy", &names);
  if (names.empty()) CIni(std::string(ownFolder_ + "update.ini").c_str()).GetKeyNames("SoftwareUpdate", &names);
  std::vector<std::string> plain;
  for (std::string& name : names) {
    if (CSoftwareUpdate::IsPlainFileName(name)) plain.push_back(std::move(name));
  }
  return plain;
}

// Writes the step with the complete file list each time, because recovery has nothing but the
// journal to tell it which files belong to the swap. The hook runs with index -1, whether or not
// the write succeeded.
bool CUpdateSwap::WriteJournal(Step step) {
  std::string text = std::string("Step=") + kStepNames[static_cast<int>(step)] + "\n";
  for (const std::string& file : FileList()) text += "File=" + file + "\n";
  const bool written = platform::WriteFileAtomically(installFolder_ + kJournalName, text);
  Hook(step, -1);
  return written;
}

void CUpdateSwap::DropJournal() { platform::DeleteFileIfPresent(installFolder_ + kJournalName); }

// On success the journal is left at "replaced" for the caller to drop once the agent is up; with
// an empty list it is dropped here. A caller may simply try again after a false.
bool CUpdateSwap::SwapUpdatedFiles(bool revert) {
  const std::vector<std::string> files = FileList();
  if (revert) return Revert(files);

  // Without a journal an interrupted swap could not be recovered, so nothing is touched if it
  // cannot be written.
  if (!WriteJournal(Step::BackingUp)) {
    Log("Cannot write the swap journal in %s", installFolder_.c_str());
    return false;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string installed = installFolder_ + files[i];
    const std::string backup = installed + ".bak";
    // Removes the .bak an earlier update may have left, because Revert copies back whatever .bak
    // it finds. A file that is not installed yet thus has none after this pass.
    platform::DeleteFileIfPresent(backup);
    if (platform::paths::FileExists(installed)) {
      std::uint32_t error = 0;
      if (!platform::CopyFileAtomically(installed, backup, &error)) {
        Log("Cannot copy %s to backup, error %ld", installed.c_str(), static_cast<long>(error));
        Revert(files);
        return false;
      }
      Log("Backed up %s to %s", installed.c_str(), backup.c_str());
    }
    Hook(Step::BackingUp, static_cast<int>(i));
  }
  if (files.empty()) {
    DropJournal();
    return true;
  }

  // From this step on recovery restores from the backups, so it is entered only after the loop
  // above has dealt with the whole list.
  WriteJournal(Step::Replacing);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string installed = installFolder_ + files[i];
    const std::string source = ownFolder_ + files[i];
    std::uint32_t error = 0;
    if (!platform::CopyFileAtomically(source, installed, &error)) {
      Log("Cannot copy %s from update, error %ld", installed.c_str(), static_cast<long>(error));
      // Reverts the whole list, not just the files replaced so far; for the others the backup
      // equals the installed file, so copying it back changes nothing.
      Revert(files);
      return false;
    }
    if (platform::paths::FileExists(ownFolder_ + CSoftwareUpdate::DebugFileName(files[i])))
      platform::CopyFileAtomically(ownFolder_ + CSoftwareUpdate::DebugFileName(files[i]), installFolder_ + CSoftwareUpdate::DebugFileName(files[i]));
    Log("Replaced %s with %s", installed.c_str(), source.c_str());
    Hook(Step::Replacing, static_cast<int>(i));
  }
  // If the process dies after this, recovery keeps the new files instead of restoring the old
  // ones.
  WriteJournal(Step::Replaced);
  return true;
}

// Goes on with the next file when one cannot be restored, and returns true regardless;
// SwapUpdatedFiles reports a failed replacement through its own return value.
bool CUpdateSwap::Revert(const std::vector<std::string>& files) {
  Log("Reverting to backup binaries");
  WriteJournal(Step::Reverting);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string installed = installFolder_ + files[i];
    const std::string backup = installed + ".bak";
    if (!platform::paths::FileExists(backup) || platform::CopyFileAtomically(backup, installed)) {
      Log("Restored %s from %s", installed.c_str(), backup.c_str());
      // Deleted only after the copy is in place. If the revert is interrupted, the remaining .bak
      // files show what is still to be restored.
      platform::DeleteFileIfPresent(backup);
    } else {
      Log("Cannot revert %s to backup!", installed.c_str());
    }
    Hook(Step::Reverting, static_cast<int>(i));
  }
  DropJournal();
  return true;
}

// Static, so it needs only the installation folder and no swap object. The journal's presence is
// tested before the lock, which keeps the usual case, no journal, cheap.
bool CUpdateSwap::RecoverInterruptedSwap(const std::string& installFolder, std::string* what, bool* restored) {
  if (restored) *restored = false;
  const std::string folder = platform::paths::WithSlash(installFolder);
  const std::string journalPath = folder + kJournalName;
  if (!platform::paths::PathExists(journalPath)) return false;
  platform::NamedMutex lock(kLockName);
  platform::NamedMutexHold hold(lock);
  // Take(0) does not wait: whoever holds the lock is working with this journal, so it must stay
  // untouched.
  if (!hold.Take(0)) return false;  // the swap is still at work
  Journal journal;
  if (!ReadJournal(journalPath, &journal)) {
    platform::DeleteFileIfPresent(journalPath);
    if (what) *what = "dropped an unreadable swap journal";
    return true;
  }
  // The cast is valid because ReadJournal succeeds only with an index into kStepNames, 0 to 3.
  const Step step = static_cast<Step>(journal.step);
  // Backups are copies: while they were made the installed files stayed as
  // they were. Once every file was copied the new set is whole.
  if (step == Step::Replacing || step == Step::Reverting) {
    for (const std::string& file : journal.files) {
      const std::string backup = folder + file + ".bak";
      if (platform::paths::FileExists(backup) && platform::CopyFileAtomically(backup, folder + file))
        platform::DeleteFileIfPresent(backup);
    }
    if (what) *what = "restored the installed files from their backups after an interrupted update";
    if (restored) *restored = true;
  } else if (what) {
    *what = step == Step::Replaced ? "kept the updated files of an interrupted update"
                                   : "dropped an update interrupted before any file was replaced";
  }
  platform::DeleteFileIfPresent(journalPath);
  return true;
}

// The hold lasts until this function returns, so UpdateWithoutService, when called from here, runs
// under the lock too.
HRESULT CUpdateSwap::RunPostUpdate() {
  platform::NamedMutexHold hold(lock_);
  hold.Take(platform::NamedMutex::kInfinite);
  std::string recovered;
  // No log is open yet, so the outcome is kept in a string and logged further down.
  RecoverInterruptedSwap(installFolder_, &recovered);

  // The swap runs as root: its log goes to the data folder, where no other user can plant a name.
  std::string logFolder = logFolder_;
  if (logFolder.empty()) {
    logFolder = platform::paths::DataFolder();
    platform::paths::CreateFolders(logFolder, 0755);
  }
  if (logFolder_.empty() && !platform::IsPrivateFolder(logFolder)) {
    Report("No swap log: the data folder %s is writable by others", logFolder.c_str());
  } else {
    OpenLog(logFolder);
  }
  if (!recovered.empty()) Log("Before this update: %s", recovered.c_str());
  const std::string name = service_.GetServiceName();
  std::uint32_t state = 0;
  if (Failed(service_.QueryServiceStateByName(name, &state))) {
    Log("Cannot get service status");
    // UpdateWithoutService opens a log of its own choice of folder.
    CloseLog();
    return UpdateWithoutService();
  }

  // Repeats the stop request at each poll until the service is stopped or its state cannot be
  // read. With the default timing that is at most 61 waits of 5 s, about 5 minutes. An already
  // stopped service gets no request but still one wait.
  for (int i = 0; i < timing_.stopPolls; ++i) {
    if (state != CServiceImpl::kStopped) {
      Log("Stopping service");
      service_.StopServiceByName(name);
    }
    platform::SleepMs(timing_.stopPollMs);
    if (Failed(service_.QueryServiceStateByName(name, &state)) || state == CServiceImpl::kStopped) break;
  }
  Log("Stopped service");

  for (int attempt = 0; attempt < timing_.swapAttempts; ++attempt) {
    if (attempt > 0) platform::SleepMs(timing_.swapRetryMs);
    // A failed swap has already reverted itself, so the next attempt starts over with fresh
    // backups. With the defaults, 11 attempts are spaced by 10 pauses of 2 s.
    if (!SwapUpdatedFiles(false)) continue;
    if (StartServiceAndConfirm(name) == S_OK) {
      Log("Successfully started new service");
      DropJournal();
      CloseLog();
      return S_OK;
    }
    Log("Failed to restart Quorlane Agent after update");
    // The new files were in place but the service did not come up, so the backups return and the
    // loop ends without another attempt.
    SwapUpdatedFiles(true);
    break;
  }
  // Reached after a revert or when the attempts are used up. S_OK from here therefore means that
  // the service start was accepted, not that the update was applied.
  const HRESULT started = service_.StartServiceByName(name);
  if (started != S_OK) Log("Failed to restart original Quorlane Agent!!");
  DropJournal();
  CloseLog();
  return started;
}

// Running ends the wait with success, and three stopped polls in a row end it early with failure.
// Any other state that is read resets the count, so stopped, stopped, starting, stopped counts as
// 1; a failed query leaves it unchanged.
HRESULT CUpdateSwap::StartServiceAndConfirm(const std::string& name) {
  HRESULT result = service_.StartServiceByName(name);
  if (result != S_OK) return result;
  // The start request returns once it is queued; the new agent counts as started once it reports running.
  constexpr std::uint32_t kPollMs = 500;
  constexpr int kStoppedPollsForFailure = 3;
  int stoppedPolls = 0;
  const std::uint64_t end = platform::MonotonicMs() + timing_.startCheckMs;
  while (platform::MonotonicMs() < end) {
    std::uint32_t state = 0;
    if (service_.QueryServiceStateByName(name, &state) == S_OK) {
      if (state == CServiceImpl::kRunning) return S_OK;
      stoppedPolls = state == CServiceImpl::kStopped ? stoppedPolls + 1 : 0;
      if (stoppedPolls >= kStoppedPollsForFailure) return E_FAIL;
    }
    platform::SleepMs(kPollMs);
  }
  return E_FAIL;
}

pid_t CUpdateSwap::FindRunningInstance(std::string* restartVerb) {
  // The foreground agent holds the machine-wide instance lock, a tray its session's one.
  const struct {
    const char* suffix;
    std::string folder;
    const char* verb;
  } places[] = {{"Service", platform::paths::LocksFolder(), ""},
                {"Tray", platform::paths::UserRuntimeFolder(), "-trayapp"}};
  for (const auto& place : places) {
    const long pid = platform::InstanceLock::ReadHolderPid(std::string(kInstanceMutexPrefix) + place.suffix,
                                                           place.folder);
    // A lock file left by a crash may name a pid reused since: only a program of this installation counts.
    const std::string image = pid > 0 ? platform::process::ImagePath(static_cast<pid_t>(pid)) : std::string();
    // The program must lie directly in the installation folder: "/opt/agent/x" counts,
    // "/opt/agent/new/x" does not, which also rules out the swap's own executable.
    if (platform::process::IsAlive(static_cast<pid_t>(pid)) && image.rfind(installFolder_, 0) == 0 &&
        image.find('/', installFolder_.size()) == std::string::npos) {
      *restartVerb = place.verb;
      return static_cast<pid_t>(pid);
    }
  }
  return 0;
}

// The verb selects the lock to watch: an empty one means the foreground agent and its "Service"
// lock, any other the tray's.
bool CUpdateSwap::StartAndConfirm(const std::string& module, const std::string& verb, std::uint32_t* error) {
  std::vector<std::string> argv{module};
  if (!verb.empty()) argv.push_back(verb);
  pid_t pid = 0;
  if (!platform::process::StartDetached(argv, false, &pid, error)) return false;
  const std::string suffix = verb.empty() ? "Service" : "Tray";
  const std::string folder = verb.empty() ? platform::paths::LocksFolder() : platform::paths::UserRuntimeFolder();
  const std::uint64_t end = platform::MonotonicMs() + timing_.startCheckMs;
  while (platform::process::IsAlive(pid)) {
    // The holder must be the very process started here; a pid left in the file by an earlier
    // instance does not count.
    if (platform::InstanceLock::ReadHolderPid(std::string(kInstanceMutexPrefix) + suffix, folder) == pid) return true;
    if (platform::MonotonicMs() >= end) return true;  // alive all along: slow, not broken
    platform::SleepMs(100);
  }
  *error = ERROR_INVALID_DATA;  // it ended before it was up
  return false;
}

HRESULT CUpdateSwap::UpdateWithoutService() {
  OpenLog(logFolder_.empty() ? std::string("./") : logFolder_);
  std::string verb;
  const pid_t pid = FindRunningInstance(&verb);
  // Stays the result when no instance is found, so the function then leaves before any file is
  // touched.
  HRESULT result = kNoRunningInstance;
  std::string module;
  if (pid > 0) {
    Log("Found Running Instance : Proc Id %d", static_cast<int>(pid));
    // Read while the process still lives, since the path is needed for the restart and cannot be
    // looked up from the pid after its end.
    module = platform::process::ImagePath(pid);
    Log("Proc Id %d -> Module is %s", static_cast<int>(pid), module.c_str());
    // The agent ends its own way on SIGTERM, as on its exit command.
    result = platform::process::TerminateAndWait(pid, timing_.instanceEndMs) ? S_OK : E_FAIL;
  }
  if (result != S_OK) {
    ReportError("Failed to stop running agent instance, error 0x%08x", static_cast<unsigned>(result));
    Log("Failed to stop running agent instance, error 0x%08x", static_cast<unsigned>(result));
    CloseLog();
    return result;
  }

  std::uint32_t error = 0;
  const bool swapped = SwapUpdatedFiles(false);
  if (swapped && StartAndConfirm(module, verb, &error)) {
    DropJournal();
    CloseLog();
    return S_OK;
  }
  // Only a completed swap needs a revert here; a failed one has put the backups back itself.
  if (swapped) {
    ReportError("Failed to restart Quorlane Agent after update, error code %d", static_cast<int>(error));
    Log("Failed to restart Quorlane Agent after update, error code %d", static_cast<int>(error));
    SwapUpdatedFiles(true);
  }
  // Whatever the files are now, the agent that was stopped runs again.
  if (!StartAndConfirm(module, verb, &error)) {
    ReportError("Failed to revert and restart Quorlane Agent!! error code %d", static_cast<int>(error));
    Log("Failed to revert and restart Quorlane Agent!! error code %d", static_cast<int>(error));
    CloseLog();
    return E_FAIL;
  }
  CloseLog();
  return S_OK;
}
