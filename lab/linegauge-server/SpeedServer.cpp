/*
 * Serves speed tests: request, timed upload, "STOP", a quiet period, "CONTINUE", download, the
 * client's "STOP" and a results line. Server owns the listening sockets and the list of tests, and
 * assigns test connections and datagrams to a TestSession by source address. Session steps, timers
 * and UDP run on the main io_context. TCP data runs on data threads, which count into meters under
 * a lock and post session steps back. Tests end through Finish, which closes, records and unlists
 * them.
 */
#include "SpeedServer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "ListenAddress.h"

#include "PathDatagram.h"
#include "SendBuffer.h"
#include "Protocol.h"
#include "Signature.h"

namespace labspeed {

namespace pt = boost::posix_time;

namespace {

std::string JsonEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Raw bytes of a request may be anything: control characters and
        // bytes outside ASCII are escaped so that the record stays valid JSON.
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buffer;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::vector<std::string> SplitSpaces(const std::string& line) {
  std::vector<std::string> out;
  // Stream extraction skips runs of white space, so there are no empty tokens and a trailing \r
  // disappears.
  std::istringstream in(line);
  std::string token;
  while (in >> token) out.push_back(token);
  return out;
}

bool ToNumber(const std::string& text, std::uint64_t& value) {
  // Refuses signs and blanks, which stoull would take: it would turn "-1" into a huge number.
  // Figures too large for 64 bits throw below and count as invalid too.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  try {
    value = std::stoull(text);
  } catch (...) {
    return false;
  }
  return true;
}

std::int64_t Ms(SteadyClock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The results-line time form (13 tokens); an unknown time is written as the
// Unix epoch so that the line keeps its shape.
std::string TimeItem(const pt::ptime& t) {
  const pt::ptime value = t.is_special() ? pt::ptime(boost::gregorian::date(1970, 1, 1)) : t;
  return linegauge::ResultsTimeText(linegauge::ToNetTime(value));
}

}  // namespace

asio::ip::address Unmapped(const asio::ip::address& address) {
  // A dual-stack socket shows an IPv4 client as ::ffff:a.b.c.d. Comparing plain forms makes the
  // control connection, test connections and datagrams of one client match.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

// ---- TestSession -------------------------------------------------------------

TestSession::TestSession(Server& server, tcp::socket control, int id)
    : server_(server),
      id_(id),
      control_(std::move(control)),
      lineBuffer_(kMaxControlLine),
      timer_(server.Io()),
      intervalTimer_(server.Io()),
      sendTimer_(server.Io()),
      created_(SteadyClock::now()) {
  boost::system::error_code error;
  // The non-throwing form, because a client may be gone already; the first read or write on the
  // control connection then ends the test.
  const auto remote = control_.remote_endpoint(error);
  if (!error) peerAddress_ = Unmapped(remote.address());
}

// Separate from the constructor, since the operations started here call shared_from_this, which
// needs an owning shared_ptr to exist.
void TestSession::Start() {
  const auto& o = server_.Options();
  if (o.Fault("no-greeting")) {
    // Never greet: the client's negotiation time-out ends its test; we only
    // notice when it closes.
    phase_ = Phase::Request;
    ReadLine([this](const std::string&) {});
    return;
  }
  const std::string greeting = o.greeting.empty() ? std::string(linegauge::kServerGreeting) : o.greeting;
  SendLine(greeting, [this] {
    phase_ = Phase::Request;
    ReadLine([this](const std::string& line) { OnRequest(line); });
  });
}

void TestSession::SendLine(const std::string& line, std::function<void()> then) {
  // Shared with the handler, because async_write refers to the text until it completes, long after
  // this call has returned.
  auto text = std::make_shared<std::string>(line + "\n");
  asio::async_write(control_, asio::buffer(*text),
                    [self = shared_from_this(), text, then](const boost::system::error_code& error, std::size_t) {
                      // An operation ended by Finish still runs its handler; this check keeps it
                      // from continuing a test that is over.
                      if (self->finished_) return;
                      if (error) return self->Finish(false, "control write failed: " + error.message());
                      if (then) then();
                    });
}

void TestSession::ReadLine(std::function<void(const std::string&)> onLine) {
  asio::async_read_until(control_, lineBuffer_, '\n',
                         [self = shared_from_this(), onLine](const boost::system::error_code& error, std::size_t n) {
                           if (self->finished_) return;
                           if (error) return self->Finish(false, "control closed: " + error.message());
                           // n counts up to and including the line feed, which is left off. The
                           // buffer may hold the start of further lines, so just n bytes are
                           // consumed and the rest serves the next ReadLine. A line that outgrows
                           // the buffer's limit arrives as an error and ends the test.
                           std::string line(asio::buffers_begin(self->lineBuffer_.data()),
                                            asio::buffers_begin(self->lineBuffer_.data()) +
                                                static_cast<std::ptrdiff_t>(n - 1));
                           self->lineBuffer_.consume(n);
                           onLine(line);
                         });
}

void TestSession::OnRequest(const std::string& line) {
  const auto& o = server_.Options();
  requestLine_ = line;
  if (o.Fault("drop-after-request")) return Finish(false, "fault: dropped after request");
  if (o.Fault("stall-after-request")) {
    ReadLine([](const std::string&) {});
    return;
  }
  const auto tokens = SplitSpaces(line);
  // Tokens beyond the eleventh are ignored.
  bool valid = tokens.size() >= 11;
  std::uint64_t connections = 0, testPort = 0;
  if (valid) {
    // Stored before they are checked, so that the record of a refused test still shows them.
    keyword_ = tokens[0];
    network_ = tokens[1];
    socketType_ = tokens[2];
    signature_ = tokens[3];
    // Figures are converted from left to right and the chain stops at the first bad one. UDP tests
    // have one peer, hence one connection. A flow's size may not pass 65507, the largest IPv4 UDP
    // payload (65535 - 20 - 8), and its interval may not be 0, or UdpFlowSend's due time would
    // never advance.
    valid = (keyword_ == "TIMEBOUNDED" || keyword_ == "BYTEBOUNDED" || keyword_ == "FLOWBOUNDED") &&
            (network_ == "TCP" || network_ == "UDP") && ToNumber(tokens[4], testPort) &&
            ToNumber(tokens[5], duration_) && ToNumber(tokens[6], packetSize_) &&
            ToNumber(tokens[7], packetInterval_) && ToNumber(tokens[8], interval_) &&
            ToNumber(tokens[9], connections) && ToNumber(tokens[10], estimate_) && connections > 0 &&
            connections <= 1024 && (network_ == "TCP" || connections == 1) &&
            (keyword_ != "FLOWBOUNDED" || (network_ == "UDP" && packetSize_ > 0 && packetSize_ <= 65507 &&
                                           packetInterval_ > 0));
  }
  if (!valid) {
    // The connection stays open after the reply until the client sends a line or closes, so the
    // reply is not cut off by our own close.
    SendLine("ERROR ErrorCode -4001 Invalid request", [this] {
      ReadLine([this](const std::string&) { Finish(false, "invalid request"); });
    });
    return;
  }
  connections_ = static_cast<unsigned>(connections);
  // Set once here and not in Accept, which calls itself again every 20 ms and measures the whole
  // wait from this moment.
  queuedSince_ = SteadyClock::now();
  Accept();
}

// Test connections carry nothing that names their test, so they are matched
// by source address: a test is accepted only while no other test from that
// address waits for its peers, and one whose peers do not come in time is
// ended. A client that stalls after its request then cannot take the next
// client's connections, and holds the next client at most kIdlePeersWait:
// with another test waiting, a test whose peers pause that long is ended.
void TestSession::Accept() {
  const auto& o = server_.Options();
  // Comes before the check for pending tests, so that a place freed by ending a stalled test can
  // be taken in the same call.
  server_.EndStalled(peerAddress_, this);
  if (server_.PeersPending(peerAddress_, this)) {
    if (SteadyClock::now() - queuedSince_ >= kPeersWait) {
      SendLine("BUSY ErrorCode -4002 Load 100 Server busy", [this] {
        ReadLine([this](const std::string&) { Finish(false, "busy: another test from this address"); });
      });
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(20));
    timer_.async_wait([this, self = shared_from_this()](const boost::system::error_code& e) {
      if (!e && !finished_) Accept();
    });
    return;
  }
  if (o.Fault("huge-reply")) {
    SendLine("OK" + std::string(kHugeLine, ' ') + "buffer 131072", [this] {
      ReadLine([this](const std::string&) { Finish(false, "fault: huge reply"); });
    });
    return;
  }
  const std::string reply = o.reply.empty() ? "OK buffer " + std::to_string(o.buffer) : o.reply;
  const auto replyTokens = linegauge::TokenizeReply(reply);
  // The text of the reply decides, not whether it was configured: a custom "OK buffer 4096" starts
  // a test like the default one, while a "BUSY ..." line is a refusal.
  const bool accepted = replyTokens.size() >= 3 && replyTokens[0] == "OK" && replyTokens[1] == "buffer";
  if (!accepted) {
    // A refusal: the client fails its test and closes.
    SendLine(reply, [this] { ReadLine([this](const std::string&) { Finish(false, "refused"); }); });
    return;
  }
  // Set before the reply is sent, because the client may connect as soon as it reads it. UDP has
  // no connections to await, so its upload phase opens at once and the first datagram supplies the
  // peer.
  phase_ = IsUdp() ? Phase::Upload : Phase::AwaitingConnections;
  peersActiveAt_ = SteadyClock::now();
  timer_.expires_after(kPeersWait);
  timer_.async_wait([this, self = shared_from_this()](const boost::system::error_code& e) {
    // The phase is checked again because a byte-bounded upload does not reuse this timer, so it
    // can expire in the middle of a healthy test.
    if (!e && !finished_ && AwaitingPeers()) OnPeersLate();
  });
  // From here on every control line is dispatched by phase; a closed control
  // connection ends the test.
  SendLine(reply, [this] { ControlLoop(); });
}

void TestSession::OnPeersLate() { Finish(false, "test connections did not arrive"); }

bool TestSession::AwaitingPeers() const {
  if (finished_) return false;
  if (IsUdp()) return phase_ == Phase::Upload && !udpPeer_;
  return phase_ == Phase::AwaitingConnections;
}

bool TestSession::StalledAwaitingPeers(SteadyClock::time_point now) const {
  // The clock restarts with each attached connection, so a client that is slow but still
  // connecting is not counted as stalled.
  return AwaitingPeers() && now - peersActiveAt_ >= kIdlePeersWait;
}

void TestSession::ControlLoop() {
  ReadLine([this](const std::string& line) { OnControlLine(line); });
}

void TestSession::OnControlLine(const std::string& line) {
  const auto words = linegauge::TokenizeReply(line);
  const std::string first = words.empty() ? std::string() : words[0];
  if (phase_ == Phase::Results && first == "END") return Finish(true, "");
  // A client may stop early, during its own upload or the quiet period; the test then goes
  // straight to draining. In other phases the line is ignored.
  if (first == "STOP" && (phase_ == Phase::Download || phase_ == Phase::Quieting || phase_ == Phase::Upload))
    OnClientStop(line);
  if (!finished_) ControlLoop();
}

bool TestSession::WantsTcpConnection(const asio::ip::address& from) const {
  // The count makes a surplus connection fall through to the next waiting test, or be closed.
  return !finished_ && !IsUdp() && phase_ == Phase::AwaitingConnections && tcp_.size() < connections_ &&
         Unmapped(from) == peerAddress_;
}

void Meter::Record(SteadyClock::time_point now) {
  // Stores the growth since the last record: with 5000 bytes now, 3000 then and 2 s between them,
  // the pair is (2000, 2000). The caller holds the meter's mutex.
  intervals.emplace_back(total - atPrevious, Ms(now - previous));
  atPrevious = total;
  previous = now;
}

namespace {
std::int64_t NowNs() {
  // A plain integer, so that the data thread can publish it atomically; CheckQuiet turns it back
  // into a time of the same clock.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// Runs on the connection's data thread.
void ReadLoop(const std::shared_ptr<DataConnection>& connection) {
  connection->socket.async_read_some(
      asio::buffer(connection->readBuffer), [connection](const boost::system::error_code& error, std::size_t n) {
        if (error) return;  // closed by the client or by the end of the test
        // Counts everything read, including warm-up and late bytes that the meters leave out.
        connection->uploaded += n;
        connection->lastUploadNs = NowNs();
        // The connection refers to its test weakly: the test owns its connections, and a strong
        // reference back would keep both alive for good.
        auto session = connection->session.lock();
        if (!session) return;
        session->OnTcpBytes(*connection, n);
        ReadLoop(connection);
      });
}
}  // namespace

void TestSession::AttachTcp(const std::shared_ptr<DataConnection>& connection) {
  // Must precede ReadLoop, whose handler looks the session up on another thread.
  connection->session = shared_from_this();
  connection->readBuffer.resize(std::max<std::size_t>(server_.Options().buffer, 1));
  tcp_.push_back(connection);
  peersActiveAt_ = SteadyClock::now();
  // The socket's first operation is started here; from then on only its data
  // thread touches it.
  if (!server_.Options().Fault("stall-upload")) ReadLoop(connection);
  // Set with the last connection, which opens the upload for all of them together.
  if (tcp_.size() == connections_) phase_ = Phase::Upload;
}

bool TestSession::WantsUdpPeer(const asio::ip::address& from, const unsigned char* data, std::size_t bytes) const {
  if (finished_ || !IsUdp() || udpPeer_ || phase_ != Phase::Upload || Unmapped(from) != peerAddress_) return false;
  // What the first datagram of a test must look like, as far as the protocol
  // says: a flow test's datagrams have the requested size, and numbered ones
  // start from 1 (a few may be lost); a KONTIKI payload starts with its header.
  if (keyword_ == "FLOWBOUNDED") {
    if (bytes != packetSize_) return false;
    // Number and send time take 12 bytes, so shorter datagrams carry neither; the upper bound is
    // the one OnDatagram uses for its records.
    if (bytes >= 12 && bytes <= 1460) {
      const std::uint32_t sequence = linegauge::GetU32LE(data);
      if (sequence == 0 || sequence > kFirstSequences) return false;
    }
  } else if (signature_ == "KONTIKI") {
    // The length is tested first, as the comparison reads the full header.
    if (bytes < sizeof linegauge::kKontikiHeader ||
        !std::equal(std::begin(linegauge::kKontikiHeader), std::end(linegauge::kKontikiHeader), data)) {
      return false;
    }
  }
  return true;
}

void TestSession::AttachUdpPeer(const udp::endpoint& peer, const lab::DatagramEnds& ends) {
  udpPeer_ = peer;
  udpEnds_ = ends;
  // The route of the peer's own family: an IPv4-mapped peer takes IPv4's MTU.
  udpDatagramSize_ = linegauge::PathDatagramSizeTo(udp::endpoint(Unmapped(peer.address()), peer.port()), 64512);
}

// Counts upload bytes into a meter (any thread; takes the meter's lock).
// Byte-bounded meters count from their connection's first byte and record an
// interval every `interval` bytes up to `duration` bytes; the others count
// while the session's timers say so.
void TestSession::CountUpload(Meter& m, std::size_t bytes, SteadyClock::time_point now, bool* reachedNow) {
  std::lock_guard<std::mutex> lock(m.mutex);
  if (keyword_ == "BYTEBOUNDED") {
    if (!m.started) {
      m.started = m.measuring = true;
      m.previous = now;
    }
    // Bytes beyond the target are left out, so one fast connection does not grow while others
    // catch up.
    if (m.reached) return;
    m.total += bytes;
    if (m.total < duration_) {
      // With interval 100, duration 250 and reads of 60, records fall at 120 and 240 bytes (120
      // each); the read that reaches 300 closes a last one of 60.
      if (m.total - m.atPrevious >= interval_) m.Record(now);
    } else {
      m.Record(now);
      m.reached = true;
      m.measuring = false;
      *reachedNow = true;
    }
  } else if (m.measuring) {
    m.total += bytes;
  }
}

void TestSession::OnTcpBytes(DataConnection& connection, std::size_t bytes) {
  // Data thread: only the connection's own meter and the request's figures
  // (fixed before any connection is attached) are used; session steps are
  // posted to the control thread.
  auto self = shared_from_this();
  // Posted once per connection. Bytes that arrive before all connections are attached find the
  // wrong phase and start nothing; the last connection's first bytes come after the phase has
  // changed, so the measurement does start.
  if (!connection.firstSeen) {
    connection.firstSeen = true;
    asio::post(server_.Io(), [self] { self->OnFirstUpload(); });
  }
  bool reached = false;
  CountUpload(connection.meter, bytes, SteadyClock::now(), &reached);
  // Posted, not called: OnReached looks at all meters and may change the phase, which belongs to
  // the control thread.
  if (reached) asio::post(server_.Io(), [self] { self->OnReached(); });
}

void TestSession::OnDatagram(const unsigned char* data, std::size_t bytes) {
  if (phase_ != Phase::Upload && phase_ != Phase::Quieting) return;
  udpUploaded_ += bytes;
  lastUdpUpload_ = SteadyClock::now();
  if (!uploadSeen_ && phase_ == Phase::Upload) {
    // Called directly, since datagrams are already handled on the control thread. The
    // drop-in-upload fault can end the test inside, hence the check after it.
    OnFirstUpload();
    if (finished_) return;
  }
  if (keyword_ == "FLOWBOUNDED") {
    // Held only within this block: CountUpload below takes the same mutex, which is not recursive,
    // and would block for good.
    std::lock_guard<std::mutex> lock(udpMeter_.mutex);
    // Datagrams still in flight when the measurement ends are the client's
    // last sends before it saw "STOP": they count as read, not as lost.
    if (!udpMeter_.measuring && phase_ != Phase::Quieting) return;
    ++datagramsRead_;
    if (packetSize_ <= 1460) {
      DatagramRecord record;
      if (bytes >= 12) {
        record.seqWrite = linegauge::GetU32LE(data);
        record.timeWrite = linegauge::GetI64LE(data + 4);
      }
      // The order of arrival. A datagram numbered 5 that is read third gets SeqWrite 5 and SeqRead
      // 3, which shows loss and reordering.
      record.seqRead = static_cast<std::uint32_t>(datagramsRead_);
      record.timeRead = pt::microsec_clock::universal_time();
      records_.push_back(record);
    }
  }
  bool reached = false;
  CountUpload(udpMeter_, bytes, lastUdpUpload_, &reached);
  if (reached) OnReached();
}

std::vector<Meter*> TestSession::Meters() {
  // The pointers lead into the session and the connections it holds, so they are for use at once.
  // Their order is that of the sets in the results.
  std::vector<Meter*> meters;
  if (IsUdp()) {
    meters.push_back(&udpMeter_);
  } else {
    for (auto& connection : tcp_) meters.push_back(&connection->meter);
  }
  return meters;
}

void TestSession::OnFirstUpload() {
  if (uploadSeen_ || finished_ || phase_ != Phase::Upload) return;
  uploadSeen_ = true;
  BeginMeasurement();
}

// Byte-bounded: "STOP" once every connection has received its bytes.
void TestSession::OnReached() {
  if (finished_ || stopping_ || phase_ != Phase::Upload) return;
  for (Meter* m : Meters()) {
    std::lock_guard<std::mutex> lock(m->mutex);
    // A connection that has not reached its target will call again when it does, so an early
    // return loses nothing.
    if (!m->reached) return;
  }
  if (Meters().size() < connections_) return;
  SendStop();
}

void TestSession::RecordAll(SteadyClock::time_point now, bool stopMeasuring) {
  for (Meter* m : Meters()) {
    std::lock_guard<std::mutex> lock(m->mutex);
    if (!m->measuring) continue;
    m->Record(now);
    // Cleared under the lock that also covers the record, so no byte can be counted between the
    // last interval and the stop.
    if (stopMeasuring) m->measuring = false;
  }
}

void TestSession::BeginMeasurement() {
  const auto& o = server_.Options();
  uploadStart_ = SteadyClock::now();
  if (o.Fault("drop-in-upload")) return Finish(false, "fault: dropped in upload");
  auto self = shared_from_this();
  if (keyword_ == "TIMEBOUNDED") {
    // Setting a new expiry cancels the wait for peers on the same timer; that handler gets an
    // error and does nothing.
    timer_.expires_after(std::chrono::milliseconds(o.warmUpMs));
    timer_.async_wait([this, self](const boost::system::error_code& e) {
      if (!e && !finished_) OnWarmUpEnd();
    });
  } else if (keyword_ == "FLOWBOUNDED") {
    // Measured from the first datagram for the test duration.
    {
      std::lock_guard<std::mutex> lock(udpMeter_.mutex);
      udpMeter_.measuring = true;
      udpMeter_.previous = uploadStart_;
    }
    timer_.expires_after(std::chrono::seconds(duration_));
    timer_.async_wait([this, self](const boost::system::error_code& e) {
      if (e || finished_) return;
      // Closes the one interval of the flow before "STOP"; the meter stops here, though datagrams
      // still arriving count as read.
      RecordAll(SteadyClock::now(), true);
      SendStop();
    });
  }
  // Byte-bounded meters start with their connection's first byte.
}

void TestSession::OnWarmUpEnd() {
  const auto now = SteadyClock::now();
  for (Meter* m : Meters()) {
    std::lock_guard<std::mutex> lock(m->mutex);
    m->total = m->atPrevious = 0;
    m->previous = now;
    // CountUpload ignores bytes until this flag is set, which is how the warm-up stays out of the
    // results.
    m->measuring = true;
  }
  auto self = shared_from_this();
  measureEnd_ = now + std::chrono::seconds(duration_);
  // Interval 0 gives one interval over the whole duration. With duration 10 and interval 3 there
  // are records at about 3, 6 and 9 s and a last one of about 1 s at the end.
  if (interval_ > 0) {
    intervalTimer_.expires_after(std::chrono::seconds(interval_));
    intervalTimer_.async_wait([this, self](const boost::system::error_code& e) {
      if (!e && !finished_) OnIntervalTick();
    });
  }
  timer_.expires_at(measureEnd_);
  timer_.async_wait([this, self](const boost::system::error_code& e) {
    if (e || finished_ || stopping_) return;
    // Without this a tick due at the same moment could still follow the final record.
    intervalTimer_.cancel();
    RecordAll(SteadyClock::now(), true);
    SendStop();
  });
}

void TestSession::OnIntervalTick() {
  if (stopping_) return;
  const auto now = SteadyClock::now();
  // With duration 10 and interval 5 the second tick falls on the end; recording it here too would
  // split off an almost empty interval.
  if (now >= measureEnd_) return;  // the end closes the last interval
  RecordAll(now, false);
  intervalTimer_.expires_after(std::chrono::seconds(interval_));
  intervalTimer_.async_wait([this, self = shared_from_this()](const boost::system::error_code& e) {
    if (!e && !finished_) OnIntervalTick();
  });
}

void TestSession::SendStop() {
  // The end of the time and the byte target can both lead here; the flag lets the line go out
  // once.
  if (stopping_) return;
  stopping_ = true;
  const auto& o = server_.Options();
  phase_ = Phase::Quieting;
  stopSentAt_ = SteadyClock::now();
  if (o.Fault("no-stop")) return;  // the client's negotiation time-out ends its test
  stopSent_ = true;
  // The quiet period is watched only after "STOP" has been written.
  SendLine(o.stopLine.empty() ? "STOP" : o.stopLine, [this] { CheckQuiet(); });
}

// "CONTINUE" once the client's last writes have arrived: no upload data for
// the quiet period, at most 3 seconds after "STOP".
void TestSession::CheckQuiet() {
  const auto now = SteadyClock::now();
  // The latest arrival over UDP and all TCP connections, so one connection still delivering holds
  // up the whole test.
  SteadyClock::time_point lastUploadBytes_ = lastUdpUpload_;
  for (auto& connection : tcp_)
    lastUploadBytes_ = std::max(lastUploadBytes_, SteadyClock::time_point(std::chrono::nanoseconds(connection->lastUploadNs.load())));
  // For a flow this is a lower bound: an interval of 20 ms needs 3 * 20 + 50 = 110 ms of silence,
  // while at 10 ms the sum is 80 and the default of 100 stands.
  auto quiet = std::chrono::milliseconds(server_.Options().quietMs);
  // A paced flow is quiet between its datagrams anyway.
  if (keyword_ == "FLOWBOUNDED") quiet = std::max(quiet, std::chrono::milliseconds(3 * packetInterval_ + 50));
  if (now - lastUploadBytes_ >= quiet || now - stopSentAt_ >= std::chrono::seconds(3)) return SendContinue();
  timer_.expires_after(std::chrono::milliseconds(20));
  timer_.async_wait([this, self = shared_from_this()](const boost::system::error_code& e) {
    if (!e && !finished_) CheckQuiet();
  });
}

void TestSession::SendContinue() {
  const auto& o = server_.Options();
  continueSent_ = true;
  // From here OnDatagram drops late upload datagrams, so the counts for the results no longer
  // change.
  phase_ = Phase::Download;
  SendLine(o.continueLine.empty() ? "CONTINUE" : o.continueLine, [this] { StartDownload(); });
}

void TestSession::StartDownload() {
  const auto& o = server_.Options();
  // The data still flows until the timer fires, so the client sees a download break off and not
  // one that never began.
  if (o.Fault("drop-in-download")) {
    timer_.expires_after(std::chrono::milliseconds(300));
    timer_.async_wait([this, self = shared_from_this()](const boost::system::error_code& e) {
      if (!e && !finished_) Finish(false, "fault: dropped in download");
    });
  }
  if (o.Fault("stall-download")) return;
  if (!IsUdp()) {
    for (auto& connection : tcp_) {
      // Set here and not on the data thread: a "STOP" arriving before the posted write began would
      // otherwise find nothing writing and send the results too early.
      connection->writing = true;
      asio::post(connection->io, [this, self = shared_from_this(), connection] { TcpWrite(connection); });
    }
  } else if (keyword_ == "FLOWBOUNDED") {
    nextFlowSend_ = SteadyClock::now();
    UdpFlowSend();
  } else {
    UdpBlast();
  }
}

// Runs on the connection's data thread.
void TestSession::TcpWrite(const std::shared_ptr<DataConnection>& connection) {
  // Checked between writes only; a chunk already under way is completed first, so the flag clears
  // when nothing is in flight.
  if (connection->stopWriting) {
    connection->writing = false;
    asio::post(server_.Io(), [self = shared_from_this()] { self->OnWriteIdle(); });
    return;
  }
  const auto& random = server_.Random();
  const std::size_t size = server_.Options().writeSize;
  // Size 0 means the whole block. With a block of 131072 and a write size of 16384 each write
  // sends the first 16384 bytes; the block is only read, so all threads can share it.
  const std::size_t chunk = size == 0 ? random.size() : std::min(random.size(), size);
  asio::async_write(connection->socket, asio::buffer(random.data(), chunk),
                    [this, self = shared_from_this(), connection](const boost::system::error_code& error,
                                                                  std::size_t n) {
                      connection->downloaded += n;
                      // A failed write goes back through TcpWrite too, so that `writing` is
                      // cleared and reported in one place.
                      if (error) connection->stopWriting = true;
                      TcpWrite(connection);
                    });
}

std::size_t TestSession::UdpPayloadSize() const {
  // The smallest limit wins: a buffer of 131072 on a path that carries 1472 gives 1472. An unknown
  // path size of 0 sets no limit.
  return std::min<std::size_t>({server_.Options().buffer, 64512, server_.Random().size(),
                                udpDatagramSize_ > 0 ? udpDatagramSize_ : 64512});
}

void TestSession::UdpBlast() {
  if (downloadStopped_ || !udpPeer_ || finished_) {
    udpSending_ = false;
    return;
  }
  udpSending_ = true;
  // The next datagram is sent from the completion of this one. Completions arrive through the
  // event loop, so the chain does not deepen the stack and timers get their turn.
  server_.SendDatagram(
      udpEnds_, server_.Random().data(), UdpPayloadSize(),
      [this, self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
        if (finished_) return;
        if (error) {
          udpSending_ = false;
          return;
        }
        udpDownloaded_ += n;
        ++datagramsWritten_;
        UdpBlast();
      });
}

void TestSession::UdpFlowSend() {
  if (downloadStopped_ || !udpPeer_ || finished_) return;
  sendBuffer_.assign(server_.Random().begin(),
                     server_.Random().begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                    packetSize_, server_.Random().size())));
  // A packet larger than the random block is filled up with zeros.
  sendBuffer_.resize(packetSize_);
  // The stamp is a 4-byte number and an 8-byte time, hence at least 12 bytes. Numbers start from
  // 1, as they do in the client's direction.
  if (packetSize_ <= 1460 && packetSize_ >= 12) {
    linegauge::PutU32LE(sendBuffer_.data(), ++sendSequence_);
    linegauge::PutI64LE(sendBuffer_.data() + 4,
                        linegauge::EncodeJulianMicros(pt::microsec_clock::universal_time()));
  }
  // Each send keeps its own copy, because the next tick rewrites sendBuffer_ while a send may
  // still wait for queue space.
  auto buffer = std::make_shared<std::vector<unsigned char>>(sendBuffer_);
  server_.SendDatagram(udpEnds_, buffer->data(), buffer->size(),
                       [this, self = shared_from_this(), buffer](const boost::system::error_code& error, std::size_t n) {
                         // A failed datagram is just not counted; the flow goes on by its timer,
                         // unlike UdpBlast, which ends on an error.
                         if (!error) {
                           udpDownloaded_ += n;
                           ++datagramsWritten_;
                         }
                       });
  // Advanced from the planned time, not from now: at 20 ms the sends are due at 0, 20 and 40 even
  // if one ran at 23, so delays do not add up.
  nextFlowSend_ += std::chrono::milliseconds(packetInterval_);
  sendTimer_.expires_at(nextFlowSend_);
  sendTimer_.async_wait([this, self = shared_from_this()](const boost::system::error_code& e) {
    if (!e && !finished_) UdpFlowSend();
  });
}

void TestSession::OnClientStop(const std::string&) {
  // A repeated "STOP" must not restart the drain and its time limit.
  if (clientStop_) return;
  clientStop_ = true;
  downloadStopped_ = true;
  for (auto& connection : tcp_) connection->stopWriting = true;
  sendTimer_.cancel();
  // Precedes CheckDrained, which does nothing in any other phase.
  phase_ = Phase::Draining;
  drainStart_ = SteadyClock::now();
  CheckDrained();
}

void TestSession::OnWriteIdle() {
  // A connection can also fall idle during the download, after a write error; that must not bring
  // the results forward.
  if (phase_ == Phase::Draining) CheckDrained();
}

// The results once the client's drain has taken what was in flight: every
// pending write complete, at most one second after the client's "STOP".
void TestSession::CheckDrained() {
  if (phase_ != Phase::Draining) return;
  // A UDP test has no TCP connections, so nothing counts as writing and its results go out at
  // once.
  const bool writing = std::any_of(tcp_.begin(), tcp_.end(), [](const auto& c) { return c->writing.load(); });
  if (!writing || SteadyClock::now() - drainStart_ >= std::chrono::seconds(1)) return SendResults();
  timer_.expires_after(std::chrono::milliseconds(10));
  timer_.async_wait([this, self = shared_from_this()](const boost::system::error_code& e) {
    if (!e && !finished_) CheckDrained();
  });
}

void TestSession::SendResults() {
  phase_ = Phase::Results;
  // CheckDrained may have come from OnWriteIdle with its own poll still pending; cancelling that
  // leaves the results to one call.
  timer_.cancel();
  const auto& o = server_.Options();
  resultsSent_ = o.resultsLine.empty() ? BuildResults() : o.resultsLine;
  // Replaces even a configured results line.
  if (o.Fault("huge-results")) resultsSent_ = "Results>0" + std::string(kHugeLine, ' ');
  SendLine(resultsSent_, nullptr);
}

std::string TestSession::BuildResults() {
  const auto& o = server_.Options();
  const auto meters = Meters();
  // The line opens with the number of meters, and one "Set>" group follows for each: "Results>2
  // Set>3 ..." means two connections, the first with three intervals.
  std::string line = "Results>" + std::to_string(meters.size());
  const bool zeroInterval = o.Fault("zero-interval");
  for (std::size_t s = 0; s < meters.size(); ++s) {
    std::vector<std::pair<std::uint64_t, std::int64_t>> intervals;
    {
      std::lock_guard<std::mutex> lock(meters[s]->mutex);
      // Copied, so that the data thread is not held up while the text is built.
      intervals = meters[s]->intervals;
    }
    if (zeroInterval && s == 0) {
      // A test stopped before its first record has no interval to falsify, so one of 1000 ms is
      // added.
      if (intervals.empty()) intervals.emplace_back(0, 1000);
      intervals.front().first = 0;
    }
    line += " Set>" + std::to_string(intervals.size());
    for (const auto& [bytes, ms] : intervals) {
      line += " BytesReceived>" + std::to_string(bytes);  // exact: clients read 64-bit counts
      line += " TimeRun>" + std::to_string(std::max<std::int64_t>(ms, 0));
    }
    // The datagram records belong to the test as a whole and are written once, in the first set.
    const bool withRecords = s == 0 && !records_.empty();
    line += " NetStats>" + std::to_string(withRecords ? records_.size() : 0);
    if (withRecords) {
      line += " PktsWritten>" + std::to_string(datagramsWritten_);
      line += " PktsRead>" + std::to_string(datagramsRead_);
      for (const auto& r : records_) {
        line += " SeqWrite>" + std::to_string(r.seqWrite);
        line += " SeqRead>" + std::to_string(r.seqRead);
        line += " TimeWrite>" + TimeItem(linegauge::DecodeJulianMicros(r.timeWrite));
        line += " TimeRead>" + TimeItem(r.timeRead);
      }
    }
  }
  // The normal form ends "NetStats>0 Load>0"; without the separator it is "NetStats>0>Load>0".
  line += (o.loadWithoutSeparator ? ">Load>" : " Load>") + std::to_string(o.load);
  return line;
}

void TestSession::Abort(const std::string& why) { Finish(false, why); }

void TestSession::Finish(bool end, const std::string& note) {
  if (finished_) return;
  // Set before anything is cancelled, so that the handlers this sets off find the test over and
  // return. It also makes further calls harmless, so any step may end the test.
  finished_ = true;
  phase_ = Phase::Done;
  boost::system::error_code ignored;
  timer_.cancel();
  intervalTimer_.cancel();
  sendTimer_.cancel();
  control_.close(ignored);
  std::uint64_t uploaded = udpUploaded_, downloaded = udpDownloaded_;
  for (auto& connection : tcp_) {
    uploaded += connection->uploaded;
    downloaded += connection->downloaded;
    connection->stopWriting = true;
    // Closed on its own data thread, because a socket may not be used from two threads at once.
    // The posted work holds the connection, which can therefore outlive the session.
    asio::post(connection->io, [connection] {
      boost::system::error_code e;
      connection->socket.close(e);
    });
  }

  std::ostringstream json;
  // Texts that come from the client or the options go through JsonEscape; the rest are numbers and
  // fixed words.
  json << "{\"id\":" << id_ << ",\"peer\":\"" << peerAddress_.to_string() << "\",\"request\":\""
       << JsonEscape(requestLine_) << "\",\"keyword\":\"" << JsonEscape(keyword_) << "\",\"network\":\"" << JsonEscape(network_)
       << "\",\"connections\":" << connections_ << ",\"attached\":" << (IsUdp() ? (udpPeer_ ? 1 : 0) : tcp_.size())
       << ",\"upload_bytes\":" << uploaded << ",\"download_bytes\":" << downloaded
       << ",\"datagrams_read\":" << datagramsRead_ << ",\"datagrams_written\":" << datagramsWritten_
       << ",\"stop_sent\":" << (stopSent_ ? "true" : "false")
       << ",\"continue_sent\":" << (continueSent_ ? "true" : "false")
       << ",\"client_stop\":" << (clientStop_ ? "true" : "false") << ",\"results\":\"" << JsonEscape(resultsSent_)
       << "\",\"end\":" << (end ? "true" : "false") << ",\"note\":\"" << JsonEscape(note) << "\"}";
  server_.Record(json.str());
  server_.Print("test " + std::to_string(id_) + " " + peerAddress_.to_string() + " " + keyword_ + " " + network_ +
                " x" + std::to_string(connections_) + " up " + std::to_string(uploaded) + " down " +
                std::to_string(downloaded) + (end ? " END" : " no END") + (note.empty() ? "" : " (" + note + ")"));
  // Last, because it drops the server's reference to this test; from then on only pending handlers
  // and callers keep the object alive.
  server_.Forget(shared_from_this());
}

// ---- Server --------------------------------------------------------------------

Server::Server(asio::io_context& io, ServerOptions options)
    : io_(io), options_(std::move(options)), control_(io), test_(io), udp_(io), datagram_(65536) {
  random_.resize(std::max<std::size_t>(options_.buffer, 1));
  // The seed is fixed, so each run with the same buffer size sends the same bytes.
  std::mt19937 generator(12345);
  for (auto& b : random_) b = static_cast<unsigned char>(generator() & 0xFF);
  if (!options_.recordPath.empty()) record_.open(options_.recordPath, std::ios::app);
  for (int i = 0; i < std::max(options_.threads, 1); ++i) {
    data_.push_back(std::make_unique<asio::io_context>(1));
    // The guard keeps run() from returning while a thread has no connection to serve.
    dataWork_.push_back(
        std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(data_.back()->get_executor()));
  }
}

Server::~Server() { Shutdown(); }

asio::io_context& Server::NextDataService() {
  asio::io_context& service = *data_[nextData_];
  // With four services the connections go to 0, 1, 2, 3 and then 0 again.
  nextData_ = (nextData_ + 1) % data_.size();
  return service;
}

void Server::Shutdown() {
  // Without the guards each thread returns once its connections have no work left. Reads still
  // pending on a live test would keep the join waiting, so Stop has to come first.
  for (auto& work : dataWork_) work.reset();
  for (auto& thread : dataThreads_)
    if (thread.joinable()) thread.join();
  dataThreads_.clear();
  // Complete what is still queued on every service (aborted operations), so
  // that tests and connections are freed while all services exist.
  for (int round = 0; round < 100; ++round) {
    // A handler on one service may post to another, so all are polled until a full round runs
    // nothing. The restart is needed because a service that ran out of work counts as stopped and
    // would poll nothing.
    std::size_t ran = 0;
    io_.restart();
    ran += io_.poll();
    for (auto& service : data_) {
      service->restart();
      ran += service->poll();
    }
    if (ran == 0) break;
  }
}

void Server::Print(const std::string& line) {
  if (options_.quiet) return;
  std::cout << line << std::endl;
}

void Server::Record(const std::string& jsonLine) {
  if (record_.is_open()) {
    record_ << jsonLine << '\n';
    // Flushed per line, so that a finished test can be read from the file while the server runs.
    record_.flush();
  }
}

void Server::Start() {
  std::string bind = options_.bind;
  // make_address takes no brackets; a text it cannot parse throws out of Start.
  if (bind.size() >= 2 && bind.front() == '[' && bind.back() == ']') bind = bind.substr(1, bind.size() - 2);
  const auto address = asio::ip::make_address(bind);
  // "::" takes both families on each socket, whatever the system's default.
  const bool dualStack = address.is_v6() && address.is_unspecified();
  auto listen = [&](tcp::acceptor& acceptor, unsigned short port, int backlog) {
    tcp::endpoint endpoint(address, port);
    acceptor.open(endpoint.protocol());
    // Like the address reuse below, this has to be set before bind to take effect.
    if (dualStack) acceptor.set_option(asio::ip::v6_only(false));
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(backlog);
    // With port 0 the system picks the port at bind, so the real one is read back; UDP then binds
    // to the same number.
    return acceptor.local_endpoint().port();
  };
  controlPort_ = listen(control_, options_.port, asio::socket_base::max_listen_connections);
  // The test port serves TCP and UDP: with port 0, retry until both bind.
  for (int attempt = 0;; ++attempt) {
    const int backlog = options_.Fault("no-accept") ? 0 : asio::socket_base::max_listen_connections;
    testPort_ = listen(test_, options_.testPort, backlog);
    boost::system::error_code error;
    udp_.open(address.is_v4() ? udp::v4() : udp::v6(), error);
    if (!error && dualStack) udp_.set_option(asio::ip::v6_only(false), error);
    if (!error) udp_.bind(udp::endpoint(address, testPort_), error);
    // Switched on before the first datagram is read, since answers depend on the reported address.
    // A refusal counts as a failed attempt.
    if (!error && !lab::AskForDestination(udp_.native_handle()))
      error = boost::system::error_code(errno, boost::system::system_category());
    if (!error) break;
    boost::system::error_code ignored;
    // Both sockets are closed, so that the next attempt opens them afresh and gets another free
    // port.
    udp_.close(ignored);
    test_.close(ignored);
    // A port given by the user is tried once, as a retry would meet the same port. Otherwise the
    // 52nd failure (attempt 51) gives up.
    if (options_.testPort != 0 || attempt > 50) throw boost::system::system_error(error, "bind UDP test port");
  }
  asio::socket_base::receive_buffer_size size(4 * 1024 * 1024);
  boost::system::error_code ignored;
  // The result is ignored, because a smaller receive buffer still works.
  udp_.set_option(size, ignored);

  // Started only after all sockets are bound, so an exception above leaves no thread behind.
  for (auto& service : data_) dataThreads_.emplace_back([s = service.get()] { s->run(); });

  // Printed once the ports are known and listening, so whoever reads the line can connect at once.
  std::cout << "linegauge-server listening on " << bind << " control " << controlPort_ << " test "
            << testPort_ << std::endl;
  AcceptControl();
  if (options_.Fault("no-accept")) {
    FillTestBacklog();
  } else {
    AcceptTest();
  }
  ReceiveDatagram();
}

// Fault "no-accept": the test port never accepts and its accept queue (backlog
// 0) is filled by a connection of our own, so the kernel drops the client's
// connection requests and its connect times out.
void Server::FillTestBacklog() {
  auto filler = std::make_shared<tcp::socket>(io_);
  backlogFillers_.push_back(filler);
  filler->async_connect(test_.local_endpoint(),
                        [](const boost::system::error_code&) {});
}

void Server::AcceptControl() {
  control_.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
    // Stop closes the acceptor, which completes this call with an error; returning here ends the
    // chain. After other errors accepting goes on.
    if (stopping_) return;
    if (!error) {
      auto session = std::make_shared<TestSession>(*this, std::move(socket), nextId_++);
      sessions_.push_back(session);
      session->Start();
    }
    AcceptControl();
  });
}

void Server::AcceptTest() {
  // Each test connection lives on a data thread of its own (round robin), so
  // that the server's reading and writing spread over the processors.
  asio::io_context& data = NextDataService();
  // The new socket belongs to the data service, but this handler runs on the acceptor's own, the
  // control thread. That is why the list of tests needs no lock.
  test_.async_accept(data, [this, &data](const boost::system::error_code& error, tcp::socket socket) {
    if (stopping_) return;
    if (!error) {
      boost::system::error_code e;
      const auto remote = socket.remote_endpoint(e);
      auto connection = std::make_shared<DataConnection>(data);
      connection->socket = std::move(socket);
      // A fixed size switches off the kernel's autotuning, so it is set only on request.
      if (options_.sendBuffer > 0) {
        boost::system::error_code ignored;
        connection->socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(options_.sendBuffer)),
                                      ignored);
      } else {
        linegauge::WidenSendBufferOnLongPath(connection->socket);  // the download's sender is this end
      }
      bool attached = false;
      // A client whose address can no longer be read is gone, and there is nothing to match.
      if (!e) {
        for (auto& session : sessions_) {  // the oldest test waiting for a connection from that address
          if (session->WantsTcpConnection(remote.address())) {
            session->AttachTcp(connection);
            attached = true;
            break;
          }
        }
      }
      // No test is waiting for this client, so the connection is dropped.
      if (!attached) connection->socket.close(e);
    }
    AcceptTest();
  });
}

// Datagrams are read with their destination address, so that the download
// leaves from the address the client sent its upload to.
void Server::ReceiveDatagram() {
  udp_.async_wait(udp::socket::wait_read, [this](const boost::system::error_code& error) {
    if (stopping_ || error == asio::error::operation_aborted) return;
    // What is queued now, a bounded number at a time so that the timers run.
    for (int i = 0; i < 256 && !error; ++i) {
      lab::DatagramEnds ends;
      // Does not wait, so an empty queue returns -1 and ends the batch. The one buffer can be
      // reused because each datagram is handled before the next is read.
      const ssize_t n = lab::ReceiveDatagram(udp_.native_handle(), datagram_.data(), datagram_.size(), &ends,
                                             MSG_DONTWAIT);
      if (n < 0) break;
      OnDatagram(ends, static_cast<std::size_t>(n));
      if (stopping_) return;
    }
    ReceiveDatagram();
  });
}

void Server::OnDatagram(const lab::DatagramEnds& ends, std::size_t n) {
  udp::endpoint from;
  // Copies the raw socket address into the endpoint and then sets its length, which also fixes the
  // family. The mapped form is kept, so lookups use the same key as the entry.
  std::memcpy(from.data(), &ends.peer, ends.peerLength);
  from.resize(ends.peerLength);
  std::shared_ptr<TestSession> session;
  auto found = udpPeers_.find(from);
  // Empty when the earlier test is gone; the datagram may then open a new test from the same
  // address and port.
  if (found != udpPeers_.end()) session = found->second.lock();
  if (!session) {
    for (auto& candidate : sessions_) {
      // The first match takes the peer, and its later datagrams find the test through the map.
      if (candidate->WantsUdpPeer(from.address(), datagram_.data(), n)) {
        candidate->AttachUdpPeer(from, ends);
        udpPeers_[from] = candidate;
        session = candidate;
        break;
      }
    }
  }
  if (session && !session->Finished()) session->OnDatagram(datagram_.data(), n);
}

void Server::SendDatagram(const lab::DatagramEnds& to, const unsigned char* data, std::size_t size,
                          std::function<void(const boost::system::error_code&, std::size_t)> handler) {
  // The handler is dropped without being called; that releases the session it holds.
  if (stopping_) return;
  // Sent at once where possible. `data` must stay valid until the handler runs, because a full
  // queue makes the send wait: callers pass the server's random block or a buffer their handler
  // owns.
  const ssize_t sent = lab::SendAnswer(udp_.native_handle(), data, size, to, MSG_DONTWAIT);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // A full send queue: again once the socket takes more.
    udp_.async_wait(udp::socket::wait_write, [this, to, data, size, handler](const boost::system::error_code& e) {
      if (e) return handler(e, 0);
      SendDatagram(to, data, size, handler);
    });
    return;
  }
  // errno is read straight after the failed send, before another call can change it.
  const boost::system::error_code error =
      sent < 0 ? boost::system::error_code(errno, boost::system::system_category()) : boost::system::error_code();
  // Completed through the loop, as an asynchronous send completes.
  asio::post(io_, [handler, error, sent] { handler(error, sent < 0 ? 0 : static_cast<std::size_t>(sent)); });
}

// `except` is the asking test itself, which must not wait for its own place.
bool Server::PeersPending(const asio::ip::address& address, const TestSession* except) const {
  for (const auto& session : sessions_)
    if (session.get() != except && session->PeerAddress() == address && session->AwaitingPeers()) return true;
  return false;
}

void Server::EndStalled(const asio::ip::address& address, const TestSession* except) {
  const auto now = SteadyClock::now();
  // Copied: an ended test leaves the list.
  const auto sessions = sessions_;
  // The same time is used for all tests, and the asking one is skipped.
  for (const auto& session : sessions)
    if (session.get() != except && session->PeerAddress() == address && session->StalledAwaitingPeers(now))
      session->Abort("stalled awaiting its peers while another test from its address waited");
}

void Server::Forget(const std::shared_ptr<TestSession>& session) {
  sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
  for (auto it = udpPeers_.begin(); it != udpPeers_.end();) {
    auto s = it->second.lock();
    // Also clears entries whose test has gone by other ways, so the map does not grow with past
    // peers.
    if (!s || s == session) {
      it = udpPeers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::Stop() {
  // Set before the sockets are closed, so that the handlers this completes do not start new
  // operations.
  stopping_ = true;
  boost::system::error_code ignored;
  control_.close(ignored);
  test_.close(ignored);
  udp_.close(ignored);
  for (auto& filler : backlogFillers_) filler->close(ignored);
  // Copied, because each Abort ends in Forget, which erases from the list being walked. Each test
  // still writes its record line.
  auto sessions = sessions_;
  for (auto& session : sessions) session->Abort("server stopped");
  sessions_.clear();
}

}  // namespace labspeed
