// Priorities of the agent's debugger output: under systemd the journal files
// each line with its syslog priority, so `journalctl -p err` finds the errors.
#pragma once
#include <string>

namespace platform {

enum class LogPriority { Error = 3, Warning = 4, Info = 6, Debug = 7 };

// DebugOutput with a priority: when standard error is the journal's stream
// every line carries it as a "<N>" prefix; elsewhere the text goes as it is.
// (DebugOutput itself writes at Info.)
void DebugOutputAt(const std::string& text, LogPriority priority);
// True when standard error is the stream systemd connected to the journal.
bool StandardErrorIsJournal();

}  // namespace platform
