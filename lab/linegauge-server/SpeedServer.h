// The lab speed-test server: the peer the LineGauge client talks to, written
// from what the client expects. One control
// connection is one test; several tests run at once on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <utility>  // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "AnswerDatagram.h"

namespace labspeed {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using SteadyClock = std::chrono::steady_clock;

struct ServerOptions {
  std::string bind = "127.0.0.1";
  unsigned short port = 0;       // control port; 0 = any free port
  unsigned short testPort = 0;   // TCP and UDP test port; 0 = any free port
  std::string greeting;          // empty = the LineGauge greeting
  std::size_t buffer = 131072;   // "OK buffer N"
  // Bytes per TCP download write; 0 = the buffer size. (Measured on loopback:
  // 64,512-byte writes let the sender outrun the client's reads, whose queue
  // then grows cache-cold and the download drops to a fraction; writes of the
  // buffer size keep it at iperf3's rate.)
  std::size_t writeSize = 0;
  std::size_t sendBuffer = 0;    // SO_SNDBUF of TCP test connections; 0 = the kernel's autotuning
  int load = 0;                  // the "Load" figure of the results
  bool loadWithoutSeparator = false;  // ">Load>N" instead of " Load>N"
  // Replacement lines (empty = the normal line).
  std::string reply;
  std::string stopLine;
  std::string continueLine;
  std::string resultsLine;
  std::set<std::string> faults;  // see Usage()
  std::string recordPath;        // one JSON line per test
  bool quiet = false;
  int warmUpMs = 2000;           // time-bounded upload warm-up
  int quietMs = 100;             // upload silence before "CONTINUE"
  int threads = 4;               // data threads for the TCP test connections

  bool Fault(const std::string& name) const { return faults.count(name) != 0; }
};

std::string Usage();
// A client's address as the client has it: an IPv4 client of a dual-stack
// ("::") listener arrives IPv4-mapped and is matched and written as IPv4.
asio::ip::address Unmapped(const asio::ip::address& address);
// Parses argv; on error returns nullopt and fills `error`.
std::optional<ServerOptions> ParseOptions(int argc, char** argv, std::string& error);

class Server;
class TestSession;

// Upload measurement of one session (test connection). TCP meters are fed on
// their connection's data thread and read by the session's timers on the
// control thread, hence the mutex.
struct Meter {
  std::mutex mutex;
  bool started = false;    // byte-bounded: counting from this connection's first byte
  bool measuring = false;
  bool reached = false;    // byte-bounded: target reached
  std::uint64_t total = 0;             // bytes counted in the measurement
  std::uint64_t atPrevious = 0;        // at the previous interval mark
  SteadyClock::time_point previous{};  // time of the previous mark
  std::vector<std::pair<std::uint64_t, std::int64_t>> intervals;  // bytes, ms
  void Record(SteadyClock::time_point now);  // caller holds the mutex
};

// A TCP test connection on the server side; its socket belongs to one of the
// server's data threads and is touched only there.
struct DataConnection : std::enable_shared_from_this<DataConnection> {
  explicit DataConnection(asio::io_context& io) : io(io), socket(io) {}
  asio::io_context& io;
  tcp::socket socket;
  std::weak_ptr<TestSession> session;
  std::vector<unsigned char> readBuffer;
  bool firstSeen = false;  // data thread only
  Meter meter;
  std::atomic<std::uint64_t> uploaded{0};
  std::atomic<std::uint64_t> downloaded{0};
  std::atomic<std::int64_t> lastUploadNs{0};
  std::atomic<bool> writing{false};
  std::atomic<bool> stopWriting{false};
};

struct DatagramRecord {
  std::uint32_t seqWrite = 0;
  std::uint32_t seqRead = 0;
  std::int64_t timeWrite = 0;  // Julian encoding from the datagram (0: none)
  boost::posix_time::ptime timeRead;
};

class TestSession : public std::enable_shared_from_this<TestSession> {
 public:
  TestSession(Server& server, tcp::socket control, int id);
  void Start();
  void Abort(const std::string& why);

  // Test connections and datagrams, routed by the server.
  bool WantsTcpConnection(const asio::ip::address& from) const;
  void AttachTcp(const std::shared_ptr<DataConnection>& connection);
  bool WantsUdpPeer(const asio::ip::address& from, const unsigned char* data, std::size_t bytes) const;
  void AttachUdpPeer(const udp::endpoint& peer, const lab::DatagramEnds& ends);
  // Data thread of `connection`: upload bytes read.
  void OnTcpBytes(DataConnection& connection, std::size_t bytes);
  void OnDatagram(const unsigned char* data, std::size_t bytes);
  void OnWriteIdle();

  const asio::ip::address& PeerAddress() const { return peerAddress_; }
  // Accepted and still waiting for its test connections (TCP) or its first
  // datagram (UDP): test connections and datagrams from its address are its.
  bool AwaitingPeers() const;
  // Awaiting its peers, of which none came for kIdlePeersWait since its reply
  // or its last one: a client that stalled after its request.
  bool StalledAwaitingPeers(SteadyClock::time_point now) const;
  bool IsUdp() const { return network_ == "UDP"; }
  bool Finished() const { return finished_; }
  SteadyClock::time_point Created() const { return created_; }

 private:
  enum class Phase { Greeting, Request, AwaitingConnections, Upload, Quieting, Download, Draining, Results, Done };

  void SendLine(const std::string& line, std::function<void()> then);
  void ReadLine(std::function<void(const std::string&)> onLine);
  void OnRequest(const std::string& line);
  void Accept();
  void OnPeersLate();
  void ControlLoop();
  void OnControlLine(const std::string& line);
  void CountUpload(Meter& meter, std::size_t bytes, SteadyClock::time_point now, bool* reachedNow);
  void OnFirstUpload();
  void OnReached();
  std::vector<Meter*> Meters();
  void BeginMeasurement();
  void OnWarmUpEnd();
  void OnIntervalTick();
  void RecordAll(SteadyClock::time_point now, bool stopMeasuring);
  void SendStop();
  void CheckQuiet();
  void SendContinue();
  void StartDownload();
  void TcpWrite(const std::shared_ptr<DataConnection>& connection);
  void UdpBlast();
  void UdpFlowSend();
  void OnClientStop(const std::string& line);
  void CheckDrained();
  void SendResults();
  std::string BuildResults();
  void OnEnd(const std::string& line);
  void Finish(bool end, const std::string& note);
  std::size_t UdpPayloadSize() const;

  // The longest control line the server reads (a request is about 60 characters).
  static constexpr std::size_t kMaxControlLine = 4096;
  static constexpr std::size_t kHugeLine = 16 * 1024 * 1024;  // faults "huge-reply", "huge-results"
  // How long a test waits for its test connections or first datagram, and a
  // second test from the same address for the first to get them (clients
  // connect within their 5-second connection time-out).
  static constexpr std::chrono::seconds kPeersWait{6};
  // While another test from the same address waits for it, a test waits this
  // long for each of its peers (a client connects right after the reply).
  static constexpr std::chrono::milliseconds kIdlePeersWait{1500};
  // The sequence numbers a flow test's first datagram may carry (the first ones may be lost).
  static constexpr std::uint32_t kFirstSequences = 1000;

  Server& server_;
  const int id_;
  tcp::socket control_;
  asio::ip::address peerAddress_;
  asio::streambuf lineBuffer_;
  asio::steady_timer timer_;
  asio::steady_timer intervalTimer_;
  asio::steady_timer sendTimer_;
  SteadyClock::time_point created_;
  Phase phase_ = Phase::Greeting;
  bool finished_ = false;

  // Request.
  std::string requestLine_;
  std::string keyword_, network_, socketType_, signature_;
  std::uint64_t duration_ = 0, packetSize_ = 0, packetInterval_ = 0, interval_ = 0, estimate_ = 0;
  unsigned connections_ = 0;

  // Data.
  std::vector<std::shared_ptr<DataConnection>> tcp_;
  std::optional<udp::endpoint> udpPeer_;
  lab::DatagramEnds udpEnds_;  // the peer and the local address its datagrams went to
  Meter udpMeter_;
  bool uploadSeen_ = false;
  bool stopping_ = false;       // "STOP" decided
  SteadyClock::time_point uploadStart_{};
  SteadyClock::time_point lastUdpUpload_{};
  SteadyClock::time_point stopSentAt_{};
  SteadyClock::time_point measureEnd_{};
  std::uint64_t udpUploaded_ = 0;    // every UDP upload byte, measured or not
  std::uint64_t udpDownloaded_ = 0;  // every UDP download byte sent
  std::vector<DatagramRecord> records_;
  int datagramsRead_ = 0;
  int datagramsWritten_ = 0;
  std::uint32_t sendSequence_ = 0;
  bool udpSending_ = false;
  bool downloadStopped_ = false;
  SteadyClock::time_point drainStart_{};
  SteadyClock::time_point nextFlowSend_{};
  std::vector<unsigned char> sendBuffer_;
  std::size_t udpDatagramSize_ = 0;  // download datagrams: what fits the path to the peer
  SteadyClock::time_point queuedSince_{};
  SteadyClock::time_point peersActiveAt_{};  // the reply, then each peer's arrival
  std::string resultsSent_;
  bool stopSent_ = false, continueSent_ = false, clientStop_ = false;
};

class Server {
 public:
  Server(asio::io_context& io, ServerOptions options);
  ~Server();
  // Binds and listens; prints where; starts the data threads.
  void Start();
  // Closes the listeners and ends every test (control thread).
  void Stop();
  // After the control loop has returned: joins the data threads and completes
  // what is still queued, so that everything is freed in order.
  void Shutdown();
  // The data thread's service for the next TCP test connection (round robin).
  asio::io_context& NextDataService();

  asio::io_context& Io() { return io_; }
  const ServerOptions& Options() const { return options_; }
  // Sends one datagram to `to` from the address its request went to; the
  // handler runs on the control thread with the error and the bytes sent.
  void SendDatagram(const lab::DatagramEnds& to, const unsigned char* data, std::size_t size,
                    std::function<void(const boost::system::error_code&, std::size_t)> handler);
  const std::vector<unsigned char>& Random() const { return random_; }
  void Record(const std::string& jsonLine);
  void Forget(const std::shared_ptr<TestSession>& session);
  // Another test from `address` is still waiting for its peers.
  bool PeersPending(const asio::ip::address& address, const TestSession* except) const;
  // Ends the tests from `address` that stalled while awaiting their peers.
  void EndStalled(const asio::ip::address& address, const TestSession* except);
  void Print(const std::string& line);
  unsigned short ControlPort() const { return controlPort_; }
  unsigned short TestPort() const { return testPort_; }

 private:
  void AcceptControl();
  void AcceptTest();
  void ReceiveDatagram();
  void OnDatagram(const lab::DatagramEnds& ends, std::size_t bytes);
  void FillTestBacklog();

  asio::io_context& io_;
  ServerOptions options_;
  std::vector<std::unique_ptr<asio::io_context>> data_;
  std::vector<std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>>> dataWork_;
  std::vector<std::thread> dataThreads_;
  std::size_t nextData_ = 0;
  tcp::acceptor control_;
  tcp::acceptor test_;
  udp::socket udp_;
  std::vector<unsigned char> datagram_;
  std::vector<unsigned char> random_;
  std::vector<std::shared_ptr<TestSession>> sessions_;
  std::map<udp::endpoint, std::weak_ptr<TestSession>> udpPeers_;
  std::vector<std::shared_ptr<tcp::socket>> backlogFillers_;
  std::ofstream record_;
  unsigned short controlPort_ = 0;
  unsigned short testPort_ = 0;
  int nextId_ = 1;
  bool stopping_ = false;
};

}  // namespace labspeed
