// A loopback web peer that answers every request with a good status line and
// then one body byte every `intervalMs`: slow enough to take for ever, never
// quiet long enough for a stall watch. Its end does not wait for an interval.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "support/LoopbackListener.h"
namespace testsupport {

class TricklePeer {
 public:
  explicit TricklePeer(int intervalMs = 200) : intervalMs_(intervalMs) {
    listener_ = ListenOnLoopback(8, &port_);
    if (listener_ < 0) return;
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~TricklePeer() {
    {
      std::lock_guard<std::mutex> guard(stopLock_);
      stop_ = true;
    }
    stopped_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard<std::mutex> guard(lock_);
    for (std::thread& t : connections_) t.join();
    close(listener_);
  }
  TricklePeer(const TricklePeer&) = delete;
  TricklePeer& operator=(const TricklePeer&) = delete;

  int Port() const { return port_; }
  std::string Url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Accepted() const { return accepted_.load(); }

 private:
  void AcceptLoop() {
    // At most 16 connections, each ended by the stop flag within one interval.
    while (!stop_ && accepted_ < 16) {
      pollfd waiting{listener_, POLLIN, 0};
      if (poll(&waiting, 1, 50) <= 0) continue;
      const int peer = accept(listener_, nullptr, nullptr);
      if (peer < 0) continue;
      ++accepted_;
      std::lock_guard<std::mutex> guard(lock_);
      connections_.emplace_back([this, peer] { Trickle(peer); });
    }
  }
  void Trickle(int peer) {
    char request[8192];
    [[maybe_unused]] ssize_t got = recv(peer, request, sizeof request, 0);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n";
    bool open = send(peer, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    for (int i = 0; open && i < 100000; ++i) {
      std::unique_lock<std::mutex> wait(stopLock_);
      if (stopped_.wait_for(wait, std::chrono::milliseconds(intervalMs_), [this] { return stop_.load(); })) break;
      wait.unlock();
      open = send(peer, "x", 1, MSG_NOSIGNAL) == 1;
    }
    close(peer);
  }

  int intervalMs_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex stopLock_;
  std::condition_variable stopped_;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex lock_;
  std::list<std::thread> connections_;
};

}  // namespace testsupport
