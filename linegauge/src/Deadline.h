// The one deadline timer of a connection: armed
// before an operation, cancelled when it completes, expiring only while an
// operation is still pending. As in the Asio "check deadline" examples, arming
// moves a deadline and the timer wait re-checks it, so an operation costs no
// timer system call; the behaviour is that of a timer re-armed per operation.
// Used only on the thread of its I/O service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace linegauge {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `owner` is kept alive by a pending wait; `onExpire` runs on expiry.
  Deadline(boost::asio::io_context& service, std::function<void()> onExpire)
      : timer_(service), onExpire_(std::move(onExpire)) {}

  void SetOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  // Arms for the given seconds from now (negative: already expired).
  void ArmSeconds(int seconds) { Arm(std::chrono::seconds(seconds)); }
  void Arm(Clock::duration duration) {
    if (closed_) return;
    deadline_ = Clock::now() + duration;
    armed_ = true;
    if (waiting_ && waitingUntil_ <= deadline_) return;  // that wait re-checks
    Wait();
  }
  void Cancel() { armed_ = false; }
  bool Armed() const { return armed_; }
  // For good: no expiry after this.
  void Close() {
    closed_ = true;
    armed_ = false;
    if (waiting_) {
      ++generation_;
      waiting_ = false;
      timer_.cancel();
    }
  }

 private:
  void Wait() {
    auto owner = owner_.lock();
    if (!owner) return;
    timer_.expires_at(deadline_);
    waitingUntil_ = deadline_;
    waiting_ = true;
    const std::uint64_t generation = ++generation_;
    timer_.async_wait([this, owner, generation](const boost::system::error_code&) {
      if (generation != generation_) return;  // superseded or closed
      waiting_ = false;
      if (closed_ || !armed_) return;
      if (Clock::now() >= deadline_) {
        armed_ = false;
        onExpire_();
      } else {
        Wait();
      }
    });
  }

  boost::asio::steady_timer timer_;
  std::function<void()> onExpire_;
  std::weak_ptr<void> owner_;
  Clock::time_point deadline_{};
  Clock::time_point waitingUntil_{};
  bool armed_ = false;
  bool waiting_ = false;
  bool closed_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace linegauge
