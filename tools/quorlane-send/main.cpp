// quorlane-send: sends one message to the running agent over the service
// channel, as a tray application would ("quorlane-send TEST_NOW"). Only the
// words a tray sends are taken, each with the argument it needs.
#include <cstdio>
#include <string>
#include <vector>

#include "agent/comms/CServiceComms.h"
#include "agent/comms/ServiceMessages.h"
#include "platform/debug_output.h"
#include "platform/text.h"
#include "platform/version_info.h"

namespace {

enum class Argument { None, Required, Optional };

struct Word {
  const char16_t* word;
  Argument argument;
  const char* help;
};

const Word kWords[] = {
    {msg::kTestNow, Argument::None, "run a test set now"},
    {msg::kCancelTest, Argument::None, "cancel the test set that runs"},
    {msg::kAgentPaused, Argument::Required, "MINUTES  pause testing for that many minutes"},
    {msg::kAgentUnpaused, Argument::None, "resume testing"},
    {msg::kCheckSwVer, Argument::None, "look for a software update now"},
    {msg::kBalloonClicked, Argument::Optional, "[URL]  as a click on the tray's last balloon"},
    {msg::kSetSettings, Argument::Required, "Name=0|Name=1|...  change the tray's settings"},
    {msg::kGetConnectionDetails, Argument::None, "ask for the connection details (the answer goes to trays)"},
    {msg::kQuit, Argument::None, "end this client's connection (the service keeps running)"},
};

std::string Utf8(const char16_t* text) { return platform::Utf16ToUtf8(text); }

void PrintUsage() {
  std::printf(
      "Usage: quorlane-send WORD [ARGUMENT...]\n"
      "       quorlane-send --help | -h | --version\n"
      "Send one message to the running Quorlane Agent service over its channel, as the\n"
      "tray does. The words:\n");
  for (const Word& w : kWords) std::printf("  %-23s %s\n", Utf8(w.word).c_str(), w.help);
  std::printf(
      "Exit status: 0 sent, 1 the agent could not be reached or the message not written,\n"
      "2 bad command line.\n");
}

int BadUsage(const std::string& what) {
  std::fprintf(stderr, "quorlane-send: %s (quorlane-send --help lists the words)\n", what.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    const std::string first = argv[1];
    if (first == "--help" || first == "-h") {
      PrintUsage();
      return 0;
    }
    if (first == "--version") {
      std::printf("quorlane-send %s\n", platform::OwnVersion().c_str());
      return 0;
    }
  }
  if (argc < 2) return BadUsage("a word is missing, such as TEST_NOW");
  const std::string word = argv[1];
  const Word* known = nullptr;
  for (const Word& w : kWords)
    if (Utf8(w.word) == word) known = &w;
  if (known == nullptr) return BadUsage("unknown word '" + word + "'");
  std::string argument;
  for (int i = 2; i < argc; ++i) argument += (i > 2 ? " " : "") + std::string(argv[i]);
  if (known->argument == Argument::None && argc > 2) return BadUsage(word + " takes no argument");
  if (known->argument == Argument::Required && argument.empty()) return BadUsage(word + " needs an argument");
  if (known->word == msg::kAgentPaused &&
      (argument.empty() || argument.size() > 9 || argument.find_first_not_of("0123456789") != std::string::npos))
    return BadUsage(word + " takes a number of minutes, not '" + argument + "'");

  // The channel's own trace (each connection attempt) is for the agent's log,
  // not for a person at a terminal: the outcome is told in one line below.
  platform::SetDebugOutputSink([](const std::string&) {});
  if (!ServiceComms().ConnectClient()) {
    std::fprintf(stderr,
                 "quorlane-send: the agent cannot be reached over its channel: is the service running? "
                 "(systemctl status quorlane_svc)\n");
    return 1;
  }
  std::string message = word;
  if (!argument.empty()) message += " " + argument;
  const bool sent = ServiceComms().Send(platform::Utf8ToUtf16(message));
  ServiceComms().Close();
  if (!sent) std::fprintf(stderr, "quorlane-send: the message could not be written to the agent's channel\n");
  return sent ? 0 : 1;
}
