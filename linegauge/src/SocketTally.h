// The bytes a test's sockets moved: each connection adds its own as it
// closes (on its I/O thread); DoTest reads the totals once the pool is gone.
#pragma once

#include <atomic>
#include <cstdint>

#include "LineGauge.h"
#include "TcpInfo.h"

namespace linegauge {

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
