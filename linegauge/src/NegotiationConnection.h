// The control connection of one test.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "LineGauge.h"

#include "Deadline.h"
#include "NameLookup.h"
#include "SocketTally.h"

namespace linegauge {

class TestProcessor;
struct Timeouts;

class NegotiationConnection : public std::enable_shared_from_this<NegotiationConnection> {
 public:
  // The longest greeting, reply, stop or continue line accepted.
  static constexpr std::size_t kMaxShortLine = 4096;
  // The longest results line accepted for a test: what its sessions,
  // intervals and datagram records can need, and never more than this.
  static constexpr std::size_t kMaxResultsLine = 64 * 1024 * 1024;
  static std::size_t ResultsLineLimit(const TestParameters& parameters);

  static std::shared_ptr<NegotiationConnection> Create(boost::asio::io_context& service,
                                                       std::shared_ptr<TestProcessor> processor);

  boost::asio::io_context& Service() { return service_; }

  // Operations; each runs on this connection's service (the processor posts
  // them) and reports back into the processor.
  void Connect(const std::string& server, const std::string& port);
  void Validate();
  void SendRequest(const std::string& text);
  void WaitForStop();
  void WaitForContinue();
  void SendStop();
  void WaitForResults();
  void SendEnd();
  void Close();

 private:
  NegotiationConnection(boost::asio::io_context& service, std::shared_ptr<TestProcessor> processor);

  using Handler = void (NegotiationConnection::*)(const std::string& line);
  void ReadLine(Handler onLine, std::size_t maxLine = kMaxShortLine);
  void OnGreeting(const std::string& line);
  void OnReply(const std::string& line);
  void OnStopLine(const std::string& line);
  void OnContinueLine(const std::string& line);
  void OnResultsLine(const std::string& line);
  void FailWithErrorLine(const std::string& line);
  void FailWithSocketError(const boost::system::error_code& error);
  void OnTimeout();
  int NegotiationSeconds() const;
  int ConnectionSeconds() const;

  boost::asio::io_context& service_;
  std::shared_ptr<TestProcessor> processor_;
  boost::asio::ip::tcp::socket socket_;
  NameLookup<boost::asio::ip::tcp> resolver_;
  Deadline deadline_;
  std::string request_;
  // One buffer for every read of the dialogue: bytes that arrive behind a
  // line (a "CONTINUE" right behind the "STOP") stay for the next read.
  std::string buffer_;
  const std::string stopText_ = "STOP\n";
  const std::string endText_ = "END\n";
  bool closed_ = false;
  // The client's own count of the dialogue's bytes, for kernels without theirs.
  ByteCounts counted_;
};

}  // namespace linegauge
