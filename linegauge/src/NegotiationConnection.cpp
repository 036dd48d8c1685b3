/*
 * Runs the text dialogue between client and server for one test as a chain of asynchronous steps.
 * An operation arms the deadline and starts a resolve, connect, read or write; its completion
 * handler cancels the deadline and then calls the processor, which decides on the next operation.
 * Reads go through ReadLine, which hands one line to the member function given to it. The handlers
 * hold a shared pointer to the connection, so it outlives pending work, and they test closed_
 * before they touch the processor. Deadline and read buffer are shared by all steps, which are
 * therefore built to follow one another.
 */
#include "NegotiationConnection.h"

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "ErrorText.h"
#include "Logging.h"
#include "Protocol.h"
#include "TcpInfo.h"
#include "TestProcessor.h"

namespace linegauge {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::shared_ptr<NegotiationConnection> NegotiationConnection::Create(asio::io_context& service,
                                                                     std::shared_ptr<TestProcessor> processor) {
  // The owner can be set only after construction: inside the constructor no shared_ptr to the
  // object exists yet, while the deadline's callback already captures the bare this.
  std::shared_ptr<NegotiationConnection> connection(new NegotiationConnection(service, std::move(processor)));
  connection->deadline_.SetOwner(connection);
  return connection;
}

NegotiationConnection::NegotiationConnection(asio::io_context& service, std::shared_ptr<TestProcessor> processor)
    : service_(service),
      processor_(std::move(processor)),
      socket_(service),
      resolver_(service),
      deadline_(service, [this] { OnTimeout(); }) {}

// Sizes the read limit from the test's own parameters. With 2 connections, duration 10 and
// interval 1, intervals is 14 and the limit 65536 + 2 * (256 + 14 * 64) = 67840 bytes. A flow test
// with 1 connection, duration 10 and packet interval 20 allows 15 * 1000 / 20 + 1000 = 1750
// records, which gives 65536 + 512 + 280000 = 346048 bytes.
std::size_t NegotiationConnection::ResultsLineLimit(const TestParameters& p) {
  // Generous per item: an interval pair takes about 40 characters, a datagram
  // record about 110.
  constexpr std::uint64_t kPerInterval = 64;
  constexpr std::uint64_t kPerRecord = 160;
  // The lower bound of 1 here and on the two divisors below keeps a parameter of 0 from dividing
  // by zero or from leaving no room for a session.
  const std::uint64_t sessions = std::max(1u, p.GetNumTestConnections());
  const std::uint64_t interval = std::max(1u, p.GetResultsCollectionInterval());
  std::uint64_t intervals = p.GetTestDuration() / interval + 4;
  if (p.GetTestType() == TestParameters::FLOWBOUNDED) intervals = 4;
  std::uint64_t records = 0;
  if (p.GetTestType() == TestParameters::FLOWBOUNDED) {
    const std::uint64_t gap = std::max(1u, p.GetTestFlowData().packetInterval);
    // Widened to 64 bits before the multiplication, so that a long duration does not wrap and
    // yield a limit that is too small.
    records = (static_cast<std::uint64_t>(p.GetTestDuration()) + 5) * 1000 / gap + 1000;
  }
  const std::uint64_t limit = 64 * 1024 + sessions * (256 + intervals * kPerInterval) + records * kPerRecord;
  return static_cast<std::size_t>(std::min<std::uint64_t>(limit, kMaxResultsLine));
}

int NegotiationConnection::NegotiationSeconds() const { return processor_->GetTimeouts().negotiationSeconds; }
int NegotiationConnection::ConnectionSeconds() const { return processor_->GetTimeouts().connectionSeconds; }

void NegotiationConnection::FailWithSocketError(const boost::system::error_code& error) {
  const SocketError described = DescribeSocketError(error);
  processor_->Fail(-1000, described.code, described.text, 0);
}

void NegotiationConnection::FailWithErrorLine(const std::string& line) {
  const ErrorLine parsed = ParseErrorLine(line);
  processor_->Fail(-4000, parsed.code, parsed.reason, parsed.load);
}

// An expiry may still be delivered after Close; the closed_ test keeps it from failing a test that
// is already over.
void NegotiationConnection::OnTimeout() {
  if (closed_) return;
  Log("Negotiations Socket Timeout occured");
  processor_->Fail(-3000, -3002, "Client Negotiation Timeout", 0);
}

void NegotiationConnection::Connect(const std::string& server, const std::string& port) {
  if (closed_) return;
  deadline_.ArmSeconds(ConnectionSeconds());
  resolver_.AsyncResolve(server, port, [self = shared_from_this()](const boost::system::error_code& error,
                                                                    tcp::resolver::results_type results) {
    if (self->closed_) return;
    if (error) return self->FailWithSocketError(error);
    if (results.empty()) return self->FailWithSocketError(asio::error::host_not_found);
    // Armed anew, so that the connect gets the full time however long the lookup took.
    self->deadline_.ArmSeconds(self->ConnectionSeconds());
    // Only the first address found is tried.
    self->socket_.async_connect(results.begin()->endpoint(), [self](const boost::system::error_code& e) {
      if (self->closed_) return;
      self->deadline_.Cancel();
      if (e) return self->FailWithSocketError(e);
      self->processor_->Validate();
    });
  });
}

// Reads up to the next line feed and passes the text before it to onLine. If the buffer already
// holds a whole line, that line is delivered without waiting for the socket. The deadline covers
// the whole line, not the single receive.
void NegotiationConnection::ReadLine(Handler onLine, std::size_t maxLine) {
  deadline_.ArmSeconds(NegotiationSeconds());
  // Bytes left over from an earlier read were counted then, so only the growth beyond this size is
  // added to the received count.
  const std::size_t held = buffer_.size();
  asio::async_read_until(socket_, asio::dynamic_buffer(buffer_, maxLine), '\n',
                         [self = shared_from_this(), onLine, held](const boost::system::error_code& error,
                                                                   std::size_t n) {
                           if (self->buffer_.size() > held) self->counted_.received += self->buffer_.size() - held;
                           if (self->closed_) return;
                           self->deadline_.Cancel();
                           // A line longer than the protocol needs: a server gone wrong (or hostile)
                           // must not make the client hold megabytes.
                           if (error == asio::error::not_found) {
                             // Asio reports not_found when maxLine bytes hold no line feed.
                             // Clearing alone would keep the capacity, hence the shrink.
                             self->buffer_.clear();
                             self->buffer_.shrink_to_fit();
                             return self->processor_->Fail(-4000, -3008, "Control Line Too Long", 0);
                           }
                           if (error) return self->FailWithSocketError(error);
                           // The text before the line feed; a carriage return stays part of it.
                           std::string line = self->buffer_.substr(0, n - 1);
                           // Removed before the handler runs, because the handler may start the
                           // next read on this same buffer. With "STOP\nCONTINUE\n" n is 5: line
                           // becomes "STOP" and "CONTINUE\n" remains.
                           self->buffer_.erase(0, n);
                           ((*self).*onLine)(line);
                         });
}

void NegotiationConnection::Validate() {
  if (closed_) return;
  ReadLine(&NegotiationConnection::OnGreeting);
}

// The whole line must equal the greeting; additional text counts as a version mismatch.
void NegotiationConnection::OnGreeting(const std::string& line) {
  if (line != kServerGreeting) return processor_->Fail(-3000, -3001, "Incompatible Client/Server versions", 0);
  processor_->Negotiate();
}

void NegotiationConnection::SendRequest(const std::string& text) {
  if (closed_) return;
  // Asio does not copy what it writes, so the text must live in a member until the handler has
  // run; the caller's string may be gone by then.
  request_ = text;
  deadline_.ArmSeconds(NegotiationSeconds());
  asio::async_write(socket_, asio::buffer(request_),
                    [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
                      self->counted_.sent += n;
                      if (self->closed_) return;
                      self->deadline_.Cancel();
                      if (error) return self->FailWithSocketError(error);
                      self->request_.clear();
                      self->ReadLine(&NegotiationConnection::OnReply);
                    });
}

void NegotiationConnection::OnReply(const std::string& line) {
  const ReplyVerdict reply = ParseReply(line);
  // An "OK" reply that does not name a
  // usable buffer ("buffer" missing, or a size of 0) fails the test like an
  // error line instead of leaving it waiting.
  if (reply.ok && reply.hasBuffer && reply.bufferSize > 0) {
    return processor_->EstablishConnections(static_cast<std::size_t>(reply.bufferSize));
  }
  FailWithErrorLine(line);
}

void NegotiationConnection::WaitForStop() {
  if (closed_) return;
  ReadLine(&NegotiationConnection::OnStopLine);
}

// Compares the first token, not the line, so a carriage return or punctuation around the word does
// no harm.
void NegotiationConnection::OnStopLine(const std::string& line) {
  const auto tokens = TokenizeReply(line);
  if (!tokens.empty() && tokens[0] == "STOP") return processor_->StopReceived();
  FailWithErrorLine(line);
}

void NegotiationConnection::WaitForContinue() {
  if (closed_) return;
  ReadLine(&NegotiationConnection::OnContinueLine);
}

void NegotiationConnection::OnContinueLine(const std::string& line) {
  const auto tokens = TokenizeReply(line);
  if (!tokens.empty() && tokens[0] == "CONTINUE") return processor_->StartDownload();
  FailWithErrorLine(line);
}

// Success is not reported to the processor; only a failed write or the deadline is.
void NegotiationConnection::SendStop() {
  if (closed_) return;
  deadline_.ArmSeconds(NegotiationSeconds());
  asio::async_write(socket_, asio::buffer(stopText_),
                    [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
                      self->counted_.sent += n;
                      if (self->closed_) return;
                      self->deadline_.Cancel();
                      if (error) self->FailWithSocketError(error);
                    });
}

void NegotiationConnection::WaitForResults() {
  if (closed_) return;
  // Results can be far longer than the other lines, so the default limit of ReadLine is replaced
  // by one computed for this test.
  ReadLine(&NegotiationConnection::OnResultsLine, ResultsLineLimit(processor_->Parameters()));
}

// The processor is also the sink: intervals and records reach it during parsing, before
// ResultsReceived tells it that they are complete. A line that is not a results line stores
// nothing and is read as an error line.
void NegotiationConnection::OnResultsLine(const std::string& line) {
  const ResultsVerdict verdict = ParseResultsLine(line, processor_->NumConnections(), *processor_);
  if (!verdict.isResults) return FailWithErrorLine(line);
  if (verdict.load) processor_->StoreServersLoad(*verdict.load);
  processor_->ResultsReceived();
}

// The last write of the dialogue. Its error is not examined, since the test ends either way, but a
// connection closed meanwhile does not call EndTest.
void NegotiationConnection::SendEnd() {
  if (closed_) return;
  deadline_.ArmSeconds(NegotiationSeconds());
  asio::async_write(socket_, asio::buffer(endText_),
                    [self = shared_from_this()](const boost::system::error_code&, std::size_t n) {
                      self->counted_.sent += n;
                      if (self->closed_) return;
                      self->deadline_.Cancel();
                      self->processor_->EndTest();  // whatever the write's outcome
                    });
}

void NegotiationConnection::Close() {
  if (closed_) return;
  // Set before anything is cancelled: handlers of aborted operations still run later and must find
  // the flag. It also keeps a second Close from adding the bytes to the tally twice.
  closed_ = true;
  deadline_.Close();
  resolver_.Cancel();
  // Must come before the close, while the descriptor can still be queried; a socket that was never
  // opened passes -1.
  processor_->Tally().AddControl(TcpSocketBytes(socket_.is_open() ? socket_.native_handle() : -1, counted_));
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace linegauge
