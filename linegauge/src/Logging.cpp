/*
 * Writes two process-wide text files, a dated session log and a debug trace, each behind its own
 * mutex and enabled flag. Text is written only between a successful open and the close; at other
 * times it is dropped without an error. Each line is flushed at once, so what was logged last is
 * not left in the stream's buffer.
 */
#include "Logging.h"

#include <cstdio>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "Protocol.h"
#include "platform/paths.h"

namespace linegauge {

namespace gr = boost::gregorian;
namespace pt = boost::posix_time;

Logging& Logging::Instance() {
  static Logging instance;
  return instance;
}

std::string Logging::DefaultFolder() {
  std::string folder = platform::paths::DataFolder();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string Logging::PathFor(const std::string& folder, const gr::date& day) {
  return folder + "/Speed_Test_Log_" + DateText(day) + ".log";
}

void Logging::SetFolderForTest(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  folderOverride_ = folder;
}

// Takes no lock itself: Open and CloseAsOf call it while holding mutex_, which is not recursive.
std::string Logging::Folder() { return folderOverride_.empty() ? DefaultFolder() : folderOverride_; }

void Logging::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_.is_open()) file_.close();
  file_.clear();
  // Appending keeps the lines of earlier tests on the same day.
  file_.open(PathFor(Folder(), gr::day_clock::local_day()), std::ios::out | std::ios::app);
  enabled_ = file_.is_open();
}

void Logging::Write(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!enabled_) return;
  file_ << pt::to_simple_string(pt::microsec_clock::local_time()) << " : " << text << '\n';
  file_.flush();
}

bool Logging::Enabled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_;
}

void Logging::Close() { CloseAsOf(gr::day_clock::local_day()); }

void Logging::CloseAsOf(const gr::date& today) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Removes one file only: closing on the 20th deletes the log of the 15th. When there is no such
  // file the call fails, and the result is ignored.
  std::remove(PathFor(Folder(), today - gr::days(5)).c_str());
  enabled_ = false;
  if (file_.is_open()) file_.close();
}

void Log(const std::string& text) { Logging::Instance().Write(text); }

DebugOut& DebugOut::Instance() {
  static DebugOut instance;
  return instance;
}

void DebugOut::Start(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_.is_open()) file_.close();
  file_.clear();
  // Unlike the session log, the trace starts empty each time.
  file_.open(path, std::ios::out | std::ios::trunc);
  enabled_ = file_.is_open();
}

void DebugOut::Write(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!enabled_) return;
  file_ << text << '\n';
  file_.flush();
}

void DebugOut::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_ = false;
  if (file_.is_open()) file_.close();
}

}  // namespace linegauge
