#include "agent/maintenance/FailureDetectionTask.h"

#include <unistd.h>

#include <algorithm>
#include <random>
#include <vector>

#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CUpdater.h"
#include "agent/server/CWebAccess.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/household_files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

constexpr const char* kSection = "Task.FailureDetection";

long SettingLong(const char* name) {
  long value = 0;
  Settings().GetLong(name, &value);
  return value;
}

// A limit below 1 would find a failure in every run: that counter is not watched.
bool Reached(const char* counter, long limit) { return limit > 0 && SettingLong(counter) >= limit; }

struct LogPart {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t budget = 0;  // bytes of it the report carries
};

// The part's content as posted: it begins with the empty line that ends the
// part's headers and ends with the line end before the next boundary, whatever
// the file holds, and says so when only the file's tail is carried.
std::string PartContent(const LogPart& log) {
  std::string content;
  std::uint64_t size = 0;
  if (log.budget > 0 && !platform::ReadFileTail(log.path, log.budget, &content, &size)) return "\r\n\r\n";
  if (log.budget == 0) size = log.size;
  if (size > content.size()) {
    // Start at a whole line when one follows the cut.
    const std::size_t lineEnd = content.find('\n');
    if (lineEnd != std::string::npos && lineEnd + 1 < content.size()) content.erase(0, lineEnd + 1);
    const std::string note =
        log.budget == 0
            ? platform::Format("*** Log file of %llu bytes left out: the report is full ***\r\n",
                               static_cast<unsigned long long>(size))
            : platform::Format("*** Log file of %llu bytes: only its last %llu bytes are posted ***\r\n",
                               static_cast<unsigned long long>(size),
                               static_cast<unsigned long long>(content.size()));
    content = "\r\n" + note + content;
  }
  if (content.compare(0, 2, "\r\n") != 0) content.insert(0, "\r\n");
  if (content.size() < 4 || content.compare(content.size() - 2, 2, "\r\n") != 0) content += "\r\n";
  return content;
}

}  // namespace

FailureDetectionTask::FailureDetectionTask() : CScheduledTask("FailureDetectionTask", kSection) {
  SetName("FailureDetectionTask");
}

void FailureDetectionTask::OnConfigLoaded() {
  Settings().GetString("Log Path", &logFolder_);
  resultsUrl_ = Config().GetString(kSection, "ResultsURL");
  maxServiceFailures_ = Config().GetInt(kSection, "MaxServiceFailures");
  maxFailures_ = Config().GetInt(kSection, "MaxFailures");
  maxLogs_ = Config().GetInt(kSection, "MaxLogs");
  CScheduledTask::OnConfigLoaded();
}

std::string FailureDetectionTask::LogFolder() const {
  return logFolder_.empty() ? CReporter::LogFolder() : platform::paths::WithSlash(logFolder_);
}

std::string FailureDetectionTask::ReportFilePath() const { return LogFolder() + kReportFileName; }

std::string FailureDetectionTask::LogFileName(std::time_t now, int daysBack) {
  // Calendar arithmetic at noon: a day of 23 or 25 hours never skips a date.
  std::tm day = platform::LocalTime(now);
  day.tm_mday -= daysBack;
  day.tm_hour = 12;
  day.tm_min = day.tm_sec = 0;
  day.tm_isdst = -1;
  return CReporter::LogFileName(CReporter::kAgentLogBaseName, std::mktime(&day));
}

long FailureDetectionTask::DrawDaysToPost(long agentId) {
  // minstd_rand is fully specified, so an agent draws the same on every build.
  std::minstd_rand generator(static_cast<std::uint_fast32_t>(static_cast<std::uint32_t>(agentId)));
  return static_cast<long>(generator() % 5) + 1;
}

std::string FailureDetectionTask::BuildReport(std::time_t now) const {
  const std::string folder = LogFolder();
  std::vector<LogPart> logs;
  for (long n = maxLogs_; n >= 1; --n) {
    LogPart log;
    log.name = LogFileName(now, static_cast<int>(n - 1));
    log.path = folder + log.name;
    if (!platform::CanOpenForReading(log.path)) continue;
    log.size = platform::paths::FileSize(log.path);
    logs.push_back(std::move(log));
  }
  // The newest days matter most: they are served first from the report's bound.
  std::uint64_t left = kMaxReportLogBytes;
  for (auto it = logs.rbegin(); it != logs.rend(); ++it) {
    it->budget = std::min<std::uint64_t>({it->size, kMaxLogBytes, left});
    left -= it->budget;
  }

  const std::string delimiter = std::string("--") + kBoundary + "\r\n";
  std::string body = delimiter;
  body += "Content-Disposition: form-data; name=\"agent\"\r\n\r\n";
  body += std::to_string(SettingLong("AgentID")) + "\r\n";
  for (const LogPart& log : logs) {
    body += delimiter;
    body += "Content-Disposition: form-data; ";
    body += "name=\"" + log.name + "\"; ";
    body += "filename=\"" + log.name + "\"\r\n";
    body += "Content-Type: text/plain; charset=iso-8859-1\r\n";
    body += PartContent(log);
  }
  body += std::string("--") + kBoundary + "--\r\n";
  return body;
}

bool FailureDetectionTask::Execute(const std::string&, bool*) {
  Report("Checking for Failures");
  if (SettingLong("LogAvailableForPosting") != 0) {
    const long days = SettingLong("DaysToPost");
    if (days == 0) {
      PostWaitingReport();
    } else {
      Settings().SetLong("DaysToPost", days - 1, true);
    }
    return true;
  }

  // Both limits in one run make one report, posted once.
  const bool serviceError = Reached("ServiceRestart", maxServiceFailures_);
  const bool multipleErrors = Reached("CriticalLoggedFailures", maxFailures_);
  if (serviceError) Report("Service Error Found");
  if (multipleErrors) Report("Multiple Errors Found");
  if (!serviceError && !multipleErrors) return true;
  WriteReport();
  if (serviceError) Settings().SetLong("ServiceRestart", 0, true);
  if (multipleErrors) Settings().SetLong("CriticalLoggedFailures", 0, true);
  return true;
}

void FailureDetectionTask::WriteReport() {
  const std::string path = ReportFilePath();
  std::uint32_t error = 0;
  platform::paths::CreateFolders(LogFolder());
  if (!platform::WritePrivateFileAtomically(path, BuildReport(CorrectedNow()), &error)) {
    ReportError("Cannot write the failure report '%s', error %u (%s)", path.c_str(), error,
                platform::SystemMessage(error).c_str());
    return;
  }
  Settings().SetLong("LogAvailableForPosting", 1, true);
  Settings().SetLong("DaysToPost", DrawDaysToPost(SettingLong("AgentID")), true);
}

void FailureDetectionTask::PostWaitingReport() {
  const std::string path = ReportFilePath();
  std::string body;
  std::uint32_t error = 0;
  // A missing report posts as an empty body; one beyond any report this task writes is not posted.
  bool readable = platform::ReadWholeFile(path, &body, &error, kMaxReportFileBytes) || error == ERROR_FILE_NOT_FOUND;
  int result = 0;
  if (readable) {
    CWebAccess web;
    std::string answer;
    result = web.PostMultipart(resultsUrl_, body, &answer);
    web.Close();
  } else {
    ReportError("Cannot read the failure report '%s', error %u (%s)", path.c_str(), error,
                platform::SystemMessage(error).c_str());
  }
  if (result == CWebAccess::kSuccess) {
    Report("Successful POST of Log Files");
    Settings().SetLong("CriticalPOSTFailures", 0, true);
  } else {
    ReportError("Failed to POST Log Files");
    Settings().Increment("CriticalPOSTFailures", true);
  }
  ::unlink(path.c_str());
  Settings().SetLong("LogAvailableForPosting", 0, true);
}
