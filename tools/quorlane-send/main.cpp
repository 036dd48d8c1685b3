// quorlane-send: sends one message to the running agent over the service
// channel, as a tray application would ("quorlane-send TEST_NOW").
#include <cstdio>
#include <string>

#include "agent/comms/CServiceComms.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quorlane-send WORD [ARGUMENT...]\n");
    return 2;
  }
  std::string message = argv[1];
  for (int i = 2; i < argc; ++i) message += std::string(" ") + argv[i];
  if (!ServiceComms().ConnectClient()) {
    std::fprintf(stderr, "quorlane-send: the agent's channel cannot be reached\n");
    return 1;
  }
  const bool sent = ServiceComms().Send(platform::Utf8ToUtf16(message));
  ServiceComms().Close();
  if (!sent) std::fprintf(stderr, "quorlane-send: the message could not be written\n");
  return sent ? 0 : 1;
}
