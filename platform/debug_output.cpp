#include "platform/debug_output.h"

#include <unistd.h>

#include <mutex>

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

void DebugOutput(const std::string& text) {
  std::lock_guard<std::mutex> guard(SinkLock());
  if (Sink()) {
    Sink()(text);
    return;
  }
  // One write per text so lines of several threads do not interleave.
  std::string line = text;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

void SetDebugOutputSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> guard(SinkLock());
  Sink() = std::move(sink);
}

}  // namespace platform
