#include "TimeBoundedClock.h"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace linegauge {

TimeBoundedClock::TimeBoundedClock(boost::asio::io_context& service, unsigned testDuration, unsigned interval)
    : service_(service),
      testDuration_(testDuration),
      interval_(interval),
      warmUp_(service),
      intervalTimer_(service),
      end_(service) {}

void TimeBoundedClock::Register(std::shared_ptr<ClockClient> client) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) return;
  clients_.push_back(std::move(client));
}

void TimeBoundedClock::Unregister(const ClockClient* client) {
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                [client](const std::shared_ptr<ClockClient>& c) { return c.get() == client; }),
                 clients_.end());
}

void TimeBoundedClock::Start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_ || cancelled_) return;
    started_ = true;
  }
  // The timers belong to the clock's service: arm them on its thread.
  boost::asio::post(service_, [self = shared_from_this()] {
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (self->cancelled_) return;
    self->warmUp_.expires_after(kWarmUp);
    self->warmUp_.async_wait([self](const boost::system::error_code& e) { self->OnWarmUp(e); });
  });
}

void TimeBoundedClock::Cancel() {
  boost::asio::post(service_, [self = shared_from_this()] {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->cancelled_ = true;
    self->ended_ = true;
    self->clients_.clear();
    self->warmUp_.cancel();
    self->intervalTimer_.cancel();
    self->end_.cancel();
  });
}

void TimeBoundedClock::OnWarmUp(const boost::system::error_code& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (error || cancelled_) return;
  phaseStart_ = previousTick_ = Clock::now();
  for (auto& client : clients_) {
    client->runningBytes.store(0, std::memory_order_relaxed);
    client->bytesAtPreviousTick = 0;
  }
  // The end timer is armed first and an interval tick due at or after the end
  // is left to the end, so a duration that is a multiple of the interval does
  // not leave a last interval of a few microseconds (and maybe 0 bytes).
  endAt_ = phaseStart_ + std::chrono::seconds(testDuration_);
  end_.expires_at(endAt_);
  end_.async_wait([self = shared_from_this()](const boost::system::error_code& e) { self->OnEnd(e); });
  // Decision: a results collection interval of 0 seconds arms no interval
  // timer (it would fire back to back); the download is then one interval.
  if (interval_ > 0) ArmInterval();
}

void TimeBoundedClock::ArmInterval() {
  intervalTimer_.expires_after(std::chrono::seconds(interval_));
  intervalTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& e) { self->OnInterval(e); });
}

void TimeBoundedClock::AppendInterval(ClockClient& client, Clock::time_point now) {
  const std::uint64_t running = client.runningBytes.load(std::memory_order_relaxed);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - previousTick_).count();
  if (TheResults* record = client.ClockRecord()) {
    record->clientTimes.push_back(static_cast<std::int64_t>(ms));
    record->clientBytes.push_back(static_cast<std::int64_t>(running - client.bytesAtPreviousTick));
  }
  client.bytesAtPreviousTick = running;
}

void TimeBoundedClock::OnInterval(const boost::system::error_code& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (error || cancelled_ || ended_) return;
  const auto now = Clock::now();
  if (now >= endAt_) return;  // the end handler closes the last interval
  for (auto& client : clients_) AppendInterval(*client, now);
  previousTick_ = now;
  ArmInterval();
}

void TimeBoundedClock::OnEnd(const boost::system::error_code& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (error || cancelled_) return;
  ended_ = true;
  intervalTimer_.cancel();
  const auto now = Clock::now();
  for (auto& client : clients_) {
    AppendInterval(*client, now);
    client->done.store(true, std::memory_order_relaxed);
  }
}

}  // namespace linegauge
