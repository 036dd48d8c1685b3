#include "platform/debug_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/log_priority.h"

namespace platform {
namespace {
std::mutex& SinkLock() {
  static std::mutex lock;
  return lock;
}
std::function<void(const std::string&)>& Sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}
}  // namespace

bool StandardErrorIsJournal() {
  // systemd sets JOURNAL_STREAM to "<device>:<inode>" of the stream it connected.
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream || !*stream) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st {};
  return ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

void DebugOutput(const std::string& text) { DebugOutputAt(text, LogPriority::Info); }

void DebugOutputAt(const std::string& text, LogPriority priority) {
  static const bool journal = StandardErrorIsJournal();
  std::lock_guard<std::mutex> guard(SinkLock());
  if (Sink()) {
    Sink()(text);
    return;
  }
  // One write per text so lines of several threads do not interleave; every
  // line of a text carries the priority, as the journal reads line by line.
  const std::string prefix = journal ? "<" + std::to_string(static_cast<int>(priority)) + ">" : std::string();
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += prefix + text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  if (out.empty()) out = prefix + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, out.data(), out.size());
  (void)ignored;
}

void SetDebugOutputSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> guard(SinkLock());
  Sink() = std::move(sink);
}

}  // namespace platform
