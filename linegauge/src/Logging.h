// The session log and the debug trace. Both are process-wide.
#pragma once

#include <fstream>
#include <mutex>
#include <string>

#include <boost/date_time/gregorian/greg_date.hpp>

namespace linegauge {

// Per-day session log "Speed_Test_Log_YYYY-Mon-DD.log" in the agent's data
// folder (never the program folder, which belongs to the program files alone).
// Opened at the start of every DoTest,
// closed at its end; writes between tests are dropped.
class Logging {
 public:
  static Logging& Instance();

  void Open();
  // One line: local "YYYY-Mon-DD HH:MM:SS[.ffffff] : text".
  void Write(const std::string& text);
  // Deletes the log of five days before today, then closes.
  void Close();

  bool Enabled();
  // The folder the log lives in (default: the data folder, without its
  // trailing slash) and the file name for a date.
  static std::string DefaultFolder();
  static std::string PathFor(const std::string& folder, const boost::gregorian::date& day);
  void SetFolderForTest(const std::string& folder);  // empty: the default folder
  void CloseAsOf(const boost::gregorian::date& today);

 private:
  Logging() = default;
  std::string Folder();

  std::mutex mutex_;
  std::ofstream file_;
  bool enabled_ = false;
  std::string folderOverride_;
};

// Convenience: Logging::Instance().Write(text).
void Log(const std::string& text);

// The debug trace: started by StartDebugOut, receives the net statistics dumps.
class DebugOut {
 public:
  static DebugOut& Instance();
  void Start(const std::string& path);
  void Write(const std::string& text);  // followed by an end of line
  void Stop();

 private:
  DebugOut() = default;
  std::mutex mutex_;
  std::ofstream file_;
  bool enabled_ = false;
};

}  // namespace linegauge
