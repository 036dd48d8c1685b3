#include "agent/foundation/CReporter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>

#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/OwnStrings.h"
#include "agent/foundation/RegistryKeys.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/household_files.h"
#include "platform/log_priority.h"
#include "platform/errors.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/shared_memory.h"
#include "platform/text.h"

namespace {

constexpr std::size_t kNameWidth = 13;
constexpr std::size_t kMaxMessage = 246;  // texts this long or longer are refused
constexpr std::uint32_t kWriteWaitMs = 1000;
constexpr const char* kSharedNamePrefix = "ReporterSharedMem_";
constexpr const char* kMutexSuffix = "_LogFileMutex";
constexpr std::size_t kDatePartLength = 15;  // " yyyy-mm-dd.lgf"

// The process-wide log: one file, its cross-process mutex and the shared name
// through which other modules of this process find it.
struct LogState {
  std::recursive_mutex lock;  // keeps this process's threads out of each other's way
  int fd = -1;
  std::unique_ptr<platform::NamedMutex> mutex;
  bool on = false;
  bool attachTried = false;
  std::string baseName;
  std::string folder;  // read from the settings at start and at each rollover only
  std::string currentPath;
  platform::SharedMemory sharedName;
};

LogState& State() {
  static LogState* state = new LogState;  // lives past static destruction: late loggers stay safe
  return *state;
}

// Registry reads of the logger never log themselves. The log settings are the
// machine's, whatever default root this copy of the reporter has.
constexpr platform::RegRoot kLogSettingsRoot = platform::RegRoot::LocalMachine;
// The logger waits this long at most for a busy store, then goes on with what it has.
constexpr int kSettingsWaitMs = 200;

// A connection of the logger's own, so a busy store or another thread's long
// wait on the shared connection never holds a log line up.
std::shared_ptr<platform::Registry> LogSettingsStore() {
  static std::mutex lock;
  static std::shared_ptr<platform::Registry> store;
  std::lock_guard<std::mutex> guard(lock);
  const std::string path = platform::paths::RegistryDatabase();
  if (!store || store->DatabasePath() != path || store->OpenError() != 0) {
    store = std::make_shared<platform::Registry>(path);
    store->SetBusyTimeoutMs(kSettingsWaitMs);
  }
  return store;
}

// 0, or the store's error (2 when the value is missing or of another type).
std::uint32_t ReadAgentDword(const char* name, std::uint32_t* value) {
  platform::RegValue v;
  if (std::uint32_t err = LogSettingsStore()->QueryValue(kLogSettingsRoot, kAgentKey, name, &v)) return err;
  if (v.type != platform::RegType::Dword || v.data.size() < 4) return ERROR_FILE_NOT_FOUND;
  std::memcpy(value, v.data.data(), 4);
  return ERROR_SUCCESS;
}

std::uint32_t ReadLogPathSetting(std::string* folder) {
  folder->clear();
  platform::RegValue v;
  if (std::uint32_t err = LogSettingsStore()->QueryValue(kLogSettingsRoot, kAgentKey, "Log Path", &v)) return err;
  if (v.type == platform::RegType::Sz || v.type == platform::RegType::ExpandSz) *folder = platform::SzText(v);
  return ERROR_SUCCESS;
}

// "Log Path", else the program folder; `current` when the store cannot be read,
// so a busy store never moves the log.
std::string ResolveLogFolder(const std::string& current) {
  std::string folder;
  const std::uint32_t err = ReadLogPathSetting(&folder);
  if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND && !current.empty()) return current;
  if (folder.empty() || !platform::paths::CreateFolders(folder, 0755)) folder = platform::paths::ProgramFolder();
  return platform::paths::WithSlash(folder);
}

std::string DatedLogPath(const std::string& folder, const std::string& baseName, std::time_t t) {
  if (folder.empty()) return "";
  return folder + CReporter::LogFileName(baseName, t);
}

std::string TimeStamp() {
  std::tm t = platform::LocalTime(platform::ProcessClock().Now());
  return platform::Format("%02d/%02d/%04d %02d:%02d:%02d ", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_hour,
                          t.tm_min, t.tm_sec);
}

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Logs tell of a household's line and addresses: readable by their owner and,
// as the system's logs are, by group adm; never by everyone.
int OpenLogForAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd >= 0) platform::ShareWithLogReaders(fd);
  return fd;
}

// Writes under the cross-process mutex; a mutex not obtained within a second drops the text.
void WriteToFile(LogState& s, const std::string& text, bool stamped) {
  if (s.fd < 0 || !s.mutex) return;
  platform::WaitResult r = s.mutex->Wait(kWriteWaitMs);
  if (r != platform::WaitResult::Obtained && r != platform::WaitResult::Abandoned) return;
  // A file deleted under a running agent is made anew, so no line is lost until the next day.
  struct stat st {};
  if (::fstat(s.fd, &st) == 0 && st.st_nlink == 0 && !s.currentPath.empty()) {
    int fd = OpenLogForAppend(s.currentPath);
    if (fd >= 0) {
      ::close(s.fd);
      s.fd = fd;
    }
  }
  ::lseek(s.fd, 0, SEEK_END);
  WriteAll(s.fd, stamped ? TimeStamp() + text : text);
  s.mutex->Release();
}

void WriteHeader(LogState& s, const char* firstLine) {
  WriteAll(s.fd, "\r\n");
  WriteAll(s.fd, TimeStamp() + firstLine);
  WriteAll(s.fd, TimeStamp() + "Executable Path - " + platform::paths::ExecutablePath() + "\r\n");
  WriteAll(s.fd, TimeStamp() + platform::Format("Process Id : %ld, Thread Id : %ld\r\n", platform::CurrentProcessId(),
                                                platform::CurrentThreadId()));
  WriteAll(s.fd, "\r\n");
}

int OpenLogFile(const std::string& path) {
  int fd = OpenLogForAppend(path);
  if (fd >= 0) ::lseek(fd, 0, SEEK_END);
  return fd;
}

void StoreSharedName(LogState& s, const std::string& path) {
  if (s.sharedName.data() && s.sharedName.size() > path.size()) {
    std::memcpy(s.sharedName.data(), path.c_str(), path.size() + 1);
    return;
  }
  s.sharedName.Close();
  const std::string name = kSharedNamePrefix + std::to_string(platform::CurrentProcessId());
  // A name of this process id is a dead process's leftover: this process creates its own.
  switch (s.sharedName.Replace(name, path.size() + 50)) {
    case platform::SharedMemory::Result::Created:
      std::memcpy(s.sharedName.data(), path.c_str(), path.size() + 1);
      break;
    case platform::SharedMemory::Result::AlreadyExists:
      platform::DebugOutput("ERROR : Memory mapped file already exists!");
      break;
    default:
      platform::DebugOutput(
          platform::Format("Failed to create memory mapped file, error %u", static_cast<unsigned>(s.sharedName.error())));
      break;
  }
}

void RollOver(LogState& s) {
  CReporter::DeleteOldLogFiles(s.baseName);
  s.mutex->Wait(platform::NamedMutex::kInfinite);
  if (s.fd >= 0) {
    ::fsync(s.fd);
    ::close(s.fd);
    s.fd = -1;
  }
  s.folder = ResolveLogFolder(s.folder);
  const std::string path = DatedLogPath(s.folder, s.baseName, platform::ProcessClock().Now());
  s.fd = path.empty() ? -1 : OpenLogFile(path);
  if (s.fd < 0) {
    // Logging stays on; the next message tries again.
    platform::DebugOutputAt(platform::Format("Failed to create file '%s', error %u.\n", path.c_str(),
                                             static_cast<unsigned>(platform::LastWin32Error())),
                            platform::LogPriority::Warning);
    s.mutex->Release();
    return;
  }
  WriteHeader(s, "Log File Rolled Over from Previous Date.\r\n");
  s.currentPath = path;
  StoreSharedName(s, path);
  s.mutex->Release();
}

// Another module of this process may have started logging: find its file through the shared name.
void TryAttach(LogState& s) {
  s.attachTried = true;
  platform::SharedMemory shared;
  const std::string name = kSharedNamePrefix + std::to_string(platform::CurrentProcessId());
  if (shared.OpenReadOnly(name) != platform::SharedMemory::Result::Opened) {
    platform::DebugOutput(
        platform::Format("Failed to open memory mapped file, error %u", static_cast<unsigned>(shared.error())));
    return;
  }
  const char* text = static_cast<const char*>(shared.data());
  const std::string path(text, strnlen(text, shared.size()));
  const std::string base = CReporter::BaseNameOfLogFile(path);
  auto mutex = std::make_unique<platform::NamedMutex>(base + kMutexSuffix);
  if (!mutex->IsValid()) {
    platform::DebugOutput(platform::Format("Failed to open a HANDLE to the file mutex, error %u",
                                           static_cast<unsigned>(mutex->error())));
    return;
  }
  mutex->Wait(platform::NamedMutex::kInfinite);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    platform::DebugOutputAt(platform::Format("Failed to open file '%s', error %u.\n", path.c_str(),
                                           static_cast<unsigned>(platform::LastWin32Error())), platform::LogPriority::Warning);
    mutex->Release();
    return;
  }
  s.fd = fd;
  s.baseName = base;
  s.folder = platform::paths::WithSlash(path.substr(0, path.rfind('/') + 1));
  s.currentPath = path;
  s.on = true;
  mutex->Release();
  s.mutex = std::move(mutex);
}

// The priority of the line this thread writes: errors are filed as such in the journal.
platform::LogPriority& LinePriority() {
  thread_local platform::LogPriority priority = platform::LogPriority::Info;
  return priority;
}

// Lines written while one lives are errors.
struct ErrorLines {
  ErrorLines() { LinePriority() = platform::LogPriority::Error; }
  ~ErrorLines() { LinePriority() = platform::LogPriority::Info; }
};

void Dispatch(const std::string& line, platform::LogPriority priority) {
  std::string debugLine = line;
  while (!debugLine.empty() && (debugLine.back() == '\n' || debugLine.back() == '\r')) debugLine.pop_back();
  platform::DebugOutputAt(debugLine, priority);

  LogState& s = State();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  if (!s.attachTried) TryAttach(s);
  if (!s.on) return;
  // The folder is the one read at start or at the last rollover: a line never waits for the store.
  const std::string today = DatedLogPath(s.folder, s.baseName, platform::ProcessClock().Now());
  if (!today.empty() && today != s.currentPath) {
    WriteToFile(s, "Log File Rolling Over to next Date.\r\n", true);
    RollOver(s);
  }
  WriteToFile(s, line, true);
}

}  // namespace

CReporter::CReporter() { SetName("Unspecified"); }

CReporter::~CReporter() = default;

void CReporter::SetName(const char* name) {
  std::string cut = name ? std::string(name).substr(0, kNameWidth) : std::string();
  cut.resize(kNameWidth, ' ');
  prefix_ = cut + " : ";
}

std::string CReporter::ComposeLine(const std::string& text) const {
  if (text.size() >= kMaxMessage) return prefix_ + "*** Invalid Log Message!\r\n";
  std::string line = prefix_;
  if (showThreadId_) line += platform::Format("(%ld) ", platform::CurrentThreadId());
  line += text;
  if (line.empty() || line.back() != '\n') {
    line += "\r\n";
  } else if (line.size() < 2 || line[line.size() - 2] != '\r') {
    line.insert(line.size() - 1, "\r");
  }
  return line;
}

void CReporter::Write(const std::string& text) const {
  if (!enabled_) return;
  Dispatch(ComposeLine(text), LinePriority());
}

void CReporter::Report(const char* format, ...) const {
  if (!format) {
    Write(std::string(kMaxMessage, ' '));
    return;
  }
  va_list args;
  va_start(args, format);
  std::string text = platform::FormatV(format, args);
  va_end(args);
  Write(text);
}

void CReporter::ReportError(const char* format, ...) const {
  std::string text(kMaxMessage, ' ');  // a missing format is an invalid message
  if (format) {
    va_list args;
    va_start(args, format);
    text = platform::FormatV(format, args);
    va_end(args);
  }
  {
    ErrorLines error;
    Write(text);
  }
  Settings().Increment("CriticalLoggedFailures", true);
}

void CReporter::ReportErrorResource(unsigned id, ...) const {
  const std::string format = LoadOwnString(id);
  va_list args;
  va_start(args, id);
  std::string text = platform::FormatV(format.c_str(), args);
  va_end(args);
  {
    ErrorLines error;
    Write(text);
  }
  Settings().Increment("CriticalLoggedFailures", true);
}

std::string CReporter::LogFolder() { return ResolveLogFolder(""); }

std::string CReporter::LogFilePath(const std::string& baseName, std::time_t t) {
  return DatedLogPath(LogFolder(), baseName, t);
}

std::string CReporter::LogFileName(const std::string& baseName, std::time_t t) {
  const std::tm local = platform::LocalTime(t);
  return platform::Format("%s %4d-%02d-%02d.lgf", baseName.c_str(), local.tm_year + 1900, local.tm_mon + 1,
                          local.tm_mday);
}

std::string CReporter::BaseNameOfLogFile(const std::string& path) {
  std::string file = platform::paths::FileName(path);
  return file.size() > kDatePartLength ? file.substr(0, file.size() - kDatePartLength) : std::string();
}

void CReporter::DeleteOldLogFiles(const std::string& baseName) {
  std::uint32_t days = 0;
  ReadAgentDword("Log Cycle Days", &days);
  if (days == 0 || days > 180) days = 7;
  std::string folder;
  if (ReadLogPathSetting(&folder) != ERROR_SUCCESS || folder.empty()) return;
  const std::string dir = platform::paths::WithSlash(folder);
  const std::time_t oldest = platform::ProcessClock().Now() - static_cast<std::time_t>(days) * 24 * 3600;

  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return;
  std::vector<std::string> doomed;
  while (dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    // Only the day files "<base> yyyy-mm-dd.lgf": other ".lgf" files in the folder (a failure
    // report waiting to be posted) are not the reporter's to delete.
    if (name.size() != baseName.size() + kDatePartLength || name.compare(0, baseName.size(), baseName) != 0 ||
        name[baseName.size()] != ' ' || name.compare(name.size() - 4, 4, ".lgf") != 0) {
      continue;
    }
    struct stat st {};
    if (::stat((dir + name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < oldest) {
      doomed.push_back(dir + name);
    }
  }
  ::closedir(listing);
  for (const auto& path : doomed) ::unlink(path.c_str());
}

HRESULT CReporter::StartLogging(const char* baseName) {
  LogState& s = State();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  if (s.on) return S_OK;
  const std::string base = baseName ? baseName : "";
  DeleteOldLogFiles(base);

  std::uint32_t toFile = 0;
  const std::uint32_t readError = ReadAgentDword("Log To File", &toFile);
  if (readError != ERROR_SUCCESS && readError != ERROR_FILE_NOT_FOUND) {
    // Not the same as logging turned off: say why there is no log.
    platform::DebugOutputAt(platform::Format("Cannot read the settings store '%s', error %u (%s): file logging is off.",
                                           platform::paths::RegistryDatabase().c_str(),
                                           static_cast<unsigned>(readError),
                                           platform::SystemMessage(readError).c_str()), platform::LogPriority::Warning);
    return HResultFromWin32(readError);
  }
  if (toFile == 0) {
    platform::DebugOutput("File logging is not enabled in the registry.");
    return S_OK;
  }
  auto mutex = std::make_unique<platform::NamedMutex>(base + kMutexSuffix);
  if (!mutex->IsValid()) {
    platform::DebugOutputAt(platform::Format("Cannot open the log file mutex '%s', error %u (%s): file logging is off.",
                                           mutex->LockFilePath().c_str(), static_cast<unsigned>(mutex->error()),
                                           platform::SystemMessage(mutex->error()).c_str()), platform::LogPriority::Warning);
    return HResultFromWin32(mutex->error());
  }
  const std::string folder = ResolveLogFolder("");
  const std::string path = DatedLogPath(folder, base, platform::ProcessClock().Now());
  if (path.empty()) return E_FAIL;

  mutex->Wait(platform::NamedMutex::kInfinite);
  int fd = OpenLogFile(path);
  if (fd < 0) {
    std::uint32_t err = platform::LastWin32Error();
    platform::DebugOutputAt(platform::Format("Failed to create file '%s', error %u.\n", path.c_str(), static_cast<unsigned>(err)),
                            platform::LogPriority::Warning);
    mutex->Release();
    return HResultFromWin32(err);
  }
  s.fd = fd;
  s.baseName = base;
  s.folder = folder;
  s.currentPath = path;
  WriteHeader(s, "Logging Started.\r\n");
  s.attachTried = true;
  StoreSharedName(s, path);
  s.on = true;
  mutex->Release();
  s.mutex = std::move(mutex);
  return S_OK;
}

void CReporter::StopLogging() {
  LogState& s = State();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  s.on = false;
  if (s.fd >= 0 && s.mutex) {
    platform::WaitResult r = s.mutex->Wait(kWriteWaitMs);
    if (r == platform::WaitResult::Obtained || r == platform::WaitResult::Abandoned) {
      ::lseek(s.fd, 0, SEEK_END);
      WriteAll(s.fd, "\r\n" + TimeStamp() + "Logging Stopped.\r\n\r\n");
      ::fsync(s.fd);
      s.mutex->Release();
    }
  }
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.mutex.reset();
  s.sharedName.Close();
  s.currentPath.clear();
  s.folder.clear();
}

bool CReporter::IsLogging() {
  LogState& s = State();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  return s.on;
}
