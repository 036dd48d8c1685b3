// The debugger output of the agent: standard error (the journal under systemd).
#pragma once
#include <functional>
#include <string>

namespace platform {

void DebugOutput(const std::string& text);
// Tests capture the output; an empty function restores standard error.
void SetDebugOutputSink(std::function<void(const std::string&)> sink);

}  // namespace platform
