// The agent's command line: one verb after "-" or "/", case-insensitive,
// nothing after it; no argument at all runs the agent in the foreground.
#pragma once
#include <string>

#include "platform/types.h"

enum class AgentVerb {
  Foreground,    // no argument, "debug"
  Service,       // "service"
  ServiceNoTray, // "svc"
  Tray,          // "trayapp"
  TrayQuiet,     // "trayappquiet"
  Install,       // "install"
  Remove,        // "remove", "uninstall"
  SoftwareUpdate,// "sw_update"
  Invalid,
};

// The whole tail of the command line as one text (the arguments joined by blanks).
// `argumentGiven` tells an empty tail of empty arguments ('') from no argument:
// only the latter is the foreground run.
AgentVerb ParseVerb(const std::string& tail, bool argumentGiven = false);
std::string JoinArguments(int argc, char** argv);
