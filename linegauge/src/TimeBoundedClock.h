// The clock that cuts a time-bounded download into measurement intervals
//: 2-second warm-up, then an interval timer and
// an end timer. One per test and network type. Tick times come from the
// monotonic clock, so a change of the system time cannot bend an interval.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "TestConnection.h"

namespace linegauge {

class TimeBoundedClock : public std::enable_shared_from_this<TimeBoundedClock> {
 public:
  static constexpr std::chrono::seconds kWarmUp{2};

  TimeBoundedClock(boost::asio::io_context& service, unsigned testDuration, unsigned interval);

  void Register(std::shared_ptr<ClockClient> client);
  void Unregister(const ClockClient* client);
  // Called by each connection when its download starts; the first arms the
  // warm-up.
  void Start();
  // The clock's deletion: cancels the three timers and forgets the clients.
  void Cancel();

  boost::asio::io_context& Service() { return service_; }

 private:
  using Clock = std::chrono::steady_clock;
  void OnWarmUp(const boost::system::error_code& error);
  void OnInterval(const boost::system::error_code& error);
  void OnEnd(const boost::system::error_code& error);
  void ArmInterval();
  void AppendInterval(ClockClient& client, Clock::time_point now);

  boost::asio::io_context& service_;
  const unsigned testDuration_;
  const unsigned interval_;
  boost::asio::steady_timer warmUp_;
  boost::asio::steady_timer intervalTimer_;
  boost::asio::steady_timer end_;

  std::mutex mutex_;
  std::vector<std::shared_ptr<ClockClient>> clients_;
  bool started_ = false;
  bool ended_ = false;
  bool cancelled_ = false;
  Clock::time_point phaseStart_{};
  Clock::time_point previousTick_{};
  Clock::time_point endAt_{};
};

}  // namespace linegauge
