// The bytes a test's sockets moved: each connection adds its own as it
// closes (on its I/O thread); DoTest reads the totals once the pool is gone.
#pragma once

#include <atomic>
#include <cstdint>

#include "LineGauge.h"

namespace linegauge {

// Payload bytes of one socket, each direction.
struct ByteCounts {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};

class SocketTally {
 public:
  void AddData(ByteCounts bytes);
  void AddControl(ByteCounts bytes);
  SocketTraffic Totals() const;

 private:
  std::atomic<std::uint64_t> dataSent_{0};
  std::atomic<std::uint64_t> dataReceived_{0};
  std::atomic<std::uint64_t> controlSent_{0};
  std::atomic<std::uint64_t> controlReceived_{0};
};

}  // namespace linegauge
