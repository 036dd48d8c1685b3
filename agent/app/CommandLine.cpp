/*
 * Turns the program's arguments into one AgentVerb: JoinArguments makes a single text of them and
 * ParseVerb looks that text up in a word table.
 */
#include "agent/app/CommandLine.h"

#include <utility>

#include "platform/text.h"

AgentVerb ParseVerb(const std::string& tail, bool argumentGiven) {
  if (tail.empty()) return argumentGiven ? AgentVerb::Invalid : AgentVerb::Foreground;
  if (tail[0] != '-' && tail[0] != '/') return AgentVerb::Invalid;
  static const std::pair<const char*, AgentVerb> kVerbs[] = {
      {"debug", AgentVerb::Foreground},         {"service", AgentVerb::Service},
      {"svc", AgentVerb::ServiceNoTray},        {"trayapp", AgentVerb::Tray},
      {"trayappquiet", AgentVerb::TrayQuiet},   {"install", AgentVerb::Install},
      {"remove", AgentVerb::Remove},            {"uninstall", AgentVerb::Remove},
      {"sw_update", AgentVerb::SoftwareUpdate},
  };
  // Just one leading character is dropped and the rest must be a whole table word: "-install"
  // matches, "--install" and "-install x" end as Invalid.
  const std::string verb = tail.substr(1);
  for (const auto& [word, result] : kVerbs) {
    if (platform::EqualsNoCase(verb, word)) return result;
  }
  return AgentVerb::Invalid;
}

std::string JoinArguments(int argc, char** argv) {
  std::string tail;
  // argv[0] is the program itself, so the arguments start at 1.
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}
