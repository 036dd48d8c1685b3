// Logging base of the agent's classes: a 13-character component name and
// three logging calls, over one process-wide writer of daily "AG yyyy-mm-dd.lgf"
// files shared safely by every process through a named mutex.
#pragma once
#include <ctime>
#include <string>

#include "platform/types.h"

class CReporter {
 public:
  CReporter();
  virtual ~CReporter();

  // Cut to 13 characters, padded with blanks, followed by " : ".
  void SetName(const char* name);
  const std::string& Prefix() const { return prefix_; }
  void SetShowThreadId(bool show) { showThreadId_ = show; }
  void SetEnabled(bool enabled) { enabled_ = enabled; }

  void Report(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // As Report, then "CriticalLoggedFailures" + 1, saved at once.
  void ReportError(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // The format is the executable's own numbered text.
  void ReportErrorResource(unsigned id, ...) const;

  // File logging of the process. Failures come back as HRESULTs; logging
  // itself never stops a caller.
  static HRESULT StartLogging(const char* baseName);
  static void StopLogging();
  static bool IsLogging();

  // "<folder><base> yyyy-mm-dd.lgf" for the local date of t; "" without a folder.
  static std::string LogFilePath(const std::string& baseName, std::time_t t);
  // The agent's own day files are "AG yyyy-mm-dd.lgf".
  static constexpr const char* kAgentLogBaseName = "AG";
  // "<base> yyyy-mm-dd.lgf" for the local date of t.
  static std::string LogFileName(const std::string& baseName, std::time_t t);
  // The folder the log files go to, with trailing slash ("Log Path", else the program folder).
  static std::string LogFolder();
  // The base name of a log file path: its file name without the last 15 characters.
  static std::string BaseNameOfLogFile(const std::string& path);
  // Deletes "<base>*.lgf" files in "Log Path" older than "Log Cycle Days".
  static void DeleteOldLogFiles(const std::string& baseName);
  // The line a component writes for a text (prefix, optional thread id, line end
  // rules, the 246-character limit); exposed for tests.
  std::string ComposeLine(const std::string& text) const;

 private:
  void Write(const std::string& text) const;

  std::string prefix_;
  bool showThreadId_ = false;
  bool enabled_ = true;
};
