// channel-probe [message [wait ms]]: connects to the service as a tray does,
// sends the message, and tells whether the service kept the connection for
// the wait (3 s unless given) ("accepted", exit 0) or dropped it ("refused",
// exit 3); 2 when it cannot connect at all.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/comms/CServiceComms.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace {

class QuitWatch : public CServiceCommsNotify {
 public:
  void OnServiceCommand(std::u16string word, std::u16string) override {
    if (word == u"QUIT") quit = true;
  }
  std::atomic<bool> quit{false};
};

}  // namespace

int main(int argc, char** argv) {
  CServiceComms tray;
  QuitWatch watch;
  tray.Subscribe(&watch);
  tray.SetWriteDelayMs(0);
  tray.SetConnectPauseMs(200);
  if (!tray.ConnectClient()) {
    std::puts("cannot connect");
    return 2;
  }
  tray.Send(platform::Utf8ToUtf16(argc > 1 ? argv[1] : "CHECKSWVER"));
  const int waitMs = argc > 2 ? std::atoi(argv[2]) : 3000;
  for (int waited = 0; waited < waitMs && !watch.quit; waited += 50) platform::SleepMs(50);
  std::puts(watch.quit ? "refused" : "accepted");
  return watch.quit ? 3 : 0;
}
