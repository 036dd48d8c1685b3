// Waiting on several descriptors at once, and an event another thread sets
// to wake such a wait: a thread that serves sockets sleeps until something
// happens instead of looking every few milliseconds.
#pragma once
#include <vector>

namespace platform {

struct WaitEntry {
  int fd = -1;
  bool ready = false;  // readable, hung up or failed after WaitAny
};

// Blocks until at least one entry is ready or timeoutMs passed (-1: no limit).
// The number of ready entries, 0 on time-out, -1 on failure.
int WaitAny(std::vector<WaitEntry>& entries, int timeoutMs);

class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Set();
  void Clear();

 private:
  int fd_ = -1;
};

}  // namespace platform
