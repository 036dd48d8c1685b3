// Collects what the process logs (the debugger output) while it lives.
#pragma once
#include <mutex>
#include <string>

#include "platform/debug_output.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture() {
    platform::SetDebugOutputSink([this](const std::string& line) {
      std::lock_guard<std::mutex> hold(lock_);
      text_ += line;
    });
  }
  ~LogCapture() { platform::SetDebugOutputSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() {
    std::lock_guard<std::mutex> hold(lock_);
    return text_;
  }

 private:
  std::mutex lock_;
  std::string text_;
};

}  // namespace testsupport
