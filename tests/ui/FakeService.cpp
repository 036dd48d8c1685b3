/*
 * Plays the service for a test: it records incoming words, wakes waiters and sends back what a
 * replaceable callback answers. The record and the callback share one lock, so a test can read,
 * wait or swap the callback while messages arrive. Subscribing happens in the constructor, before
 * Start creates the server, so the first message is already heard.
 */
#include "FakeService.h"

#include <algorithm>
#include <chrono>

#include "agent/comms/ServiceMessages.h"

FakeService::FakeService() {
  end_.SetWriteDelayMs(5);
  end_.Subscribe(this);
}

FakeService::~FakeService() { Stop(); }

bool FakeService::Start() {
  started_ = end_.CreateServer();
  return started_;
}

void FakeService::Stop() {
  // A test may stop the service and the destructor then stops it again; the flag makes the second
  // call do nothing.
  if (!started_) return;
  started_ = false;
  end_.Close();
}

void FakeService::SetAnswerer(Answerer answerer) {
  std::lock_guard<std::mutex> lock(lock_);
  answerer_ = std::move(answerer);
}

bool FakeService::Send(const std::u16string& message) { return end_.Send(message); }

std::vector<std::u16string> FakeService::Received() const {
  std::lock_guard<std::mutex> lock(lock_);
  return received_;
}

bool FakeService::WaitFor(const std::u16string& message, int timeoutMs) {
  std::unique_lock<std::mutex> lock(lock_);
  // The condition is tested before waiting, so a message that came earlier counts at once. Nothing
  // is consumed: a repeated message needs counting through Received.
  return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return std::find(received_.begin(), received_.end(), message) != received_.end();
  });
}

void FakeService::OnServiceCommand(std::u16string word, std::u16string argument) {
  Answerer answerer;
  {
    std::lock_guard<std::mutex> lock(lock_);
    received_.push_back(msg::Compose(word, argument));
    // Copied so that the callback runs without the lock; one that called Received would otherwise
    // deadlock.
    answerer = answerer_;
  }
  arrived_.notify_all();
  if (!answerer) return;
  for (const std::u16string& answer : answerer(word, argument)) end_.Send(answer);
}

std::vector<std::u16string> LabConnectionDetails() {
  return {u"CONNECTION_DETAILS isp=Lab ISP|public_ip=192.0.2.44|download_kbps=48200|upload_kbps=9650|"
          u"ping_ms=12.5|tested_utc=2026-12-14 21:05:00|idle_latency_ms=13.1|loaded_latency_ms=88.4",
          u"SPEED_HISTORY 20261210:41000,20261211:45500,20261212:39800,20261213:47000,20261214:48200"};
}
