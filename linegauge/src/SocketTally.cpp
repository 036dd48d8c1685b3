/*
 * Sums byte counts from several threads in atomics, data and control apart, and joins them when
 * the totals are read.
 */
#include "SocketTally.h"

namespace linegauge {

void SocketTally::AddData(ByteCounts bytes) {
  dataSent_.fetch_add(bytes.sent, std::memory_order_relaxed);
  dataReceived_.fetch_add(bytes.received, std::memory_order_relaxed);
}

void SocketTally::AddControl(ByteCounts bytes) {
  controlSent_.fetch_add(bytes.sent, std::memory_order_relaxed);
  controlReceived_.fetch_add(bytes.received, std::memory_order_relaxed);
}

// The sent and received totals include the control bytes: 300 control and 5,000 data bytes sent
// give 5,300. The loads are separate, so a call made while connections still add may mix older and
// newer counts.
SocketTraffic SocketTally::Totals() const {
  const std::uint64_t controlSent = controlSent_.load(std::memory_order_relaxed);
  const std::uint64_t controlReceived = controlReceived_.load(std::memory_order_relaxed);
  SocketTraffic traffic;
  traffic.controlSent = static_cast<std::int64_t>(controlSent);
  traffic.controlReceived = static_cast<std::int64_t>(controlReceived);
  traffic.sent = static_cast<std::int64_t>(controlSent + dataSent_.load(std::memory_order_relaxed));
  traffic.received = static_cast<std::int64_t>(controlReceived + dataReceived_.load(std::memory_order_relaxed));
  return traffic;
}

}  // namespace linegauge
