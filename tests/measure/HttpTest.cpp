#include "agent/measure/CHTTPTestModule.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "LabWebServices.h"
#include "MeasureFixture.h"
#include "NetChain.h"
#include "ThreadHosts.h"
#include "agent/measure/CTestFramework.h"
#include "agent/measure/HtmlObjects.h"
#include "support/LoopbackListener.h"
#include "support/TempRoot.h"

namespace {

using measuretest::MeasureFixture;
using measuretest::NetChain;
using Objects = std::vector<std::string>;
using namespace std::string_literals;

TEST(HtmlObjectsTest, BaseAddress) {
  struct Case {
    const char* page;
    const char* base;
  } const cases[] = {
      {"http://h/dir/index.html", "http://h/dir"}, {"http://h/dir", "http://h/dir"},
      {"http://h/dir/", "http://h/dir"},           {"http://h.example.com", "http://h.example.com"},
      {"http://h/", "http://h"},                   {"https://h/a/b/c.php?x=1", "https://h/a/b"},
      {"http://[::1]:8080/site/index.html", "http://[::1]:8080/site"},
      {"http://[::1]:8080/", "http://[::1]:8080"}, {"http://[fd00::2]", "http://[fd00::2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.base, html::BaseAddress(c.page)) << c.page;
}

TEST(HtmlObjectsTest, FindsObjectsTheWayTheRulesSay) {
  const std::string dirPage = "http://h/dir";
  struct Case {
    const char* name;
    std::string page;
    std::string address;
    Objects objects;
  } const cases[] = {
      {"same folder as the page file", R"(<img src="a.gif">)", "http://h/x/index.html", {"http://h/x/a.gif"}},
      {"rooted path joins the base, not the server root", R"(<img src="/img/b.png">)", dirPage,
       {"http://h/dir/img/b.png"}},
      {"extension longer than 5 after the last dot", R"(<script src="script.js?v=1">)", dirPage, {}},
      {"five-letter extension", R"(<img src="photo.jpeg">)", dirPage, {"http://h/dir/photo.jpeg"}},
      {"no extension", R"(<img src="image">)", dirPage, {}},
      {"quote more than 8 after src=", "<img src=     \"a.gif\">", dirPage, {}},
      {"quote 8 after the start of src=", "<img src=    \"a.gif\">", dirPage, {"http://h/dir/a.gif"}},
      {"letters in any case", R"(<IMG SrC="a.gif">)", dirPage, {"http://h/dir/a.gif"}},
      {"absolute and www kept", R"(<a src="HTTP://o/x.gif"><a src="www.o.com/y.png">)", dirPage,
       {"HTTP://o/x.gif", "www.o.com/y.png"}},
      {"a dot before the first slash is kept as it is", R"(<img src="../up/x.gif">)", dirPage, {"../up/x.gif"}},
      {"path without a dot first is joined", R"(<img src="img/x.gif">)", dirPage, {"http://h/dir/img/x.gif"}},
      {"duplicates kept in order", R"(src="b.gif" src="a.gif" src="b.gif")", dirPage,
       {"http://h/dir/b.gif", "http://h/dir/a.gif", "http://h/dir/b.gif"}},
      {"unterminated quote", R"(<img src="a.gif)", dirPage, {}},
      {"closing quote beyond 500", "src=\"" + std::string(496, 'x') + ".gif\"", dirPage, {}},
      {"closing quote at 500", "src=\"" + std::string(495, 'x') + ".gif\"", dirPage,
       {"http://h/dir/" + std::string(495, 'x') + ".gif"}},
      {"NUL bytes and multi-byte text", "src=\"\0a\xC3\xA9.gif\" src=\"\xE2\x82\xAC.png\""s, dirPage,
       {"http://h/dir/\0a\xC3\xA9.gif"s, "http://h/dir/\xE2\x82\xAC.png"}},
      {"src= at the very end", "<img src=", dirPage, {}},
      {"IPv6 literal page", R"(<img src="a.gif"><img src="/i/b.png"><img src="http://[::1]:81/c.gif">)",
       "http://[::1]:8080/s/index.html", {"http://[::1]:8080/s/a.gif", "http://[::1]:8080/s/i/b.png", "http://[::1]:81/c.gif"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.objects, html::FindObjects(c.page, c.address));
  }
}

// A page of nothing but "src=" must cost its length, not its length squared:
// a quadratic search would run for hours here (the test's time-out catches it).
TEST(HtmlObjectsTest, TenMegabytesOfSrc) {
  for (const char* unit : {"src=", "SRC=\"", "src=\"x.gif"}) {
    std::string page;
    while (page.size() < 10 * 1024 * 1024) page += unit;
    EXPECT_TRUE(html::FindObjects(page, "http://h/").empty()) << unit;
  }
}

// An HTTP peer on loopback for answers a file server cannot give: bodies too
// big to hold (sent from one reused buffer), bodies that never end, and
// bodies that trickle. Each connection is served on a thread of its own and
// closed after its answer; every answer stops when the client goes, or at the
// latest when the peer goes.
class StreamingPeer {
 public:
  struct Answer {
    enum class Kind { Text, Bytes, Endless, Trickle } kind = Kind::Bytes;
    std::uint64_t bytes = 0;  // Bytes
    std::string text;         // Text
  };
  explicit StreamingPeer(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
    int port = 0;
    fd_ = testsupport::ListenOnLoopback(8, &port);
    if (fd_ < 0) return;
    port_ = static_cast<std::uint16_t>(port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~StreamingPeer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& connection : connections_) connection.join();
    close(fd_);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  bool Started() const { return port_ != 0; }

 private:
  void Accept() {
    // Bounded: no test runs this long.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      pollfd wait{fd_, POLLIN, 0};
      if (poll(&wait, 1, 50) <= 0) continue;
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) connections_.emplace_back([this, client] { Serve(client); });
    }
  }
  void Serve(int client) {
    std::string request;
    char piece[1024];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384 && !stop_) {
      pollfd readable{client, POLLIN, 0};
      if (poll(&readable, 1, 5000) <= 0) break;
      const ssize_t got = recv(client, piece, sizeof piece, 0);
      if (got <= 0) break;
      request.append(piece, static_cast<std::size_t>(got));
    }
    const std::size_t pathStart = request.find(' ') + 1;
    const std::string path = request.substr(pathStart, request.find_first_of(" ?", pathStart) - pathStart);
    auto found = answers_.find(path);
    if (found == answers_.end()) {
      const std::string missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      SendAll(client, missing.data(), missing.size());
      close(client);
      return;
    }
    const Answer& answer = found->second;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
    if (answer.kind == Answer::Kind::Text) head += "Content-Length: " + std::to_string(answer.text.size()) + "\r\n";
    if (answer.kind == Answer::Kind::Bytes) head += "Content-Length: " + std::to_string(answer.bytes) + "\r\n";
    head += "\r\n";
    if (answer.kind == Answer::Kind::Text) head += answer.text;
    bool ok = SendAll(client, head.data(), head.size());
    const std::vector<char> buffer(1 << 20, 'x');
    if (answer.kind == Answer::Kind::Bytes) {
      for (std::uint64_t left = answer.bytes; ok && left > 0 && !stop_;) {
        const std::size_t now = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        ok = SendAll(client, buffer.data(), now);
        left -= now;
      }
    }
    // "Endless" and "trickling" answers end after 20 s all the same, so that a
    // client that would wait for ever fails its test instead of hanging it.
    const auto endAt = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // 64 KiB every millisecond at most: a client that keeps it all grows by about 60 MB a second.
    while (answer.kind == Answer::Kind::Endless && ok && !stop_ && std::chrono::steady_clock::now() < endAt) {
      ok = SendAll(client, buffer.data(), 65536);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One byte every 10 s: never a stall long enough for the receive time-out.
    for (int slice = 0; answer.kind == Answer::Kind::Trickle && ok && !stop_ &&
                        std::chrono::steady_clock::now() < endAt;
         ++slice) {
      if (slice % 200 == 0) ok = SendAll(client, "x", 1);
      pollfd gone{client, POLLRDHUP, 0};
      if (poll(&gone, 1, 50) > 0) break;
    }
    close(client);
  }
  static bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      size -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  const std::map<std::string, Answer> answers_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // the acceptor's alone until it has ended
};

class HttpTest : public MeasureFixture {
 protected:
  void SetUp() override {
    MeasureFixture::SetUp();
    lab = std::make_unique<servertest::LabWebServices>(root.Join("lab"));
    if (!lab->Started()) GTEST_SKIP() << "lab web services did not start";
  }
  void TearDown() override {
    lab.reset();
    MeasureFixture::TearDown();
  }
  bool RunHttp(const std::string& section, TestRecord* record) {
    WriteConfig("[Test.HTTP.1.1]\n" + section);
    CHTTPTestModule module;
    module.Select(1);
    sent = received = 0;
    return module.Run(1, &sent, &received, record);
  }
  long Column(const char* name) { return CellLong("Test.HTTP", 1, name); }

  std::unique_ptr<servertest::LabWebServices> lab;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};

TEST_F(HttpTest, PageAndObjectsWithinTheBudget) {
  TestRecord record;
  ASSERT_TRUE(RunHttp("Server=" + lab->Url("/site/index.html") + "\nMaxDuration=20000\nNoCache=1\n", &record))
      << Log();
  // a.gif, slow.jpg, img/b.png, photo.jpeg, missing.png, abs.gif
  EXPECT_EQ(6, Column("object_count"));
  EXPECT_EQ(5, Column("object_Success")) << "the missing object only counts as a failure";
  EXPECT_EQ(1000 + 2000 + 5000 + 20000 + 3000, Column("object_bytes"));
  EXPECT_GE(Column("object_ms"), 1000) << "the slow object";
  const long mainBytes = Column("main_bytes");
  EXPECT_GT(mainBytes, 100);
  EXPECT_EQ(mainBytes + 31000, Column("bytes"));
  EXPECT_EQ(Column("main_ms") + Column("object_ms"), Column("ms"));
  EXPECT_EQ(2, Column("connection_limit"));
  EXPECT_EQ(1, Column("nocache"));
  EXPECT_EQ(200, Column("status"));
  const double speed = CellDouble("Test.HTTP", 1, "speed");
  EXPECT_NEAR(static_cast<double>(Column("bytes")) / 1024 / (Column("ms") / 1000.0), speed, 0.01);
  EXPECT_GT(CellDouble("Test.HTTP", 1, "main_speed"), 0);
  EXPECT_EQ(7u * 512u, sent);
  EXPECT_EQ(static_cast<std::uint64_t>(Column("bytes")), received);
  EXPECT_NEAR(speed, record.result[0].average, 0.01);
  EXPECT_EQ(1u, record.flags);

  EXPECT_EQ(1, lab->Count("/site/img/b.png")) << "the rooted object under the page's folder";
  EXPECT_EQ(1, lab->Count("/site/abs.gif"));
  EXPECT_EQ(0, lab->Count("/site/far.gif"));
  EXPECT_EQ(0, lab->Count("/site/script.js"));
  EXPECT_NE(std::string::npos, lab->LastQuery("/site/a.gif").find("rnd=")) << "NoCache breaks caches";
  EXPECT_NE(std::string::npos, Log().find("Images for download 6"));
}

// An object answered with 200 whose body is cut off half-way is a failed
// object: none of its bytes count.
TEST_F(HttpTest, ObjectCutOffMidBodyCountsNoBytes) {
  ASSERT_EQ("fault set\r\n", lab->Control("/lab/fault?path=/site/photo.jpeg&drop=1"));
  TestRecord record;
  ASSERT_TRUE(RunHttp("Server=" + lab->Url("/site/index.html") + "\nMaxDuration=20000\n", &record)) << Log();
  EXPECT_EQ(1, lab->Count("/site/photo.jpeg"));
  EXPECT_EQ(6, Column("object_count"));
  EXPECT_EQ(4, Column("object_Success"));
  EXPECT_EQ(1000 + 2000 + 5000 + 3000, Column("object_bytes"));
  EXPECT_EQ(Column("main_bytes") + 11000, Column("bytes"));
  EXPECT_EQ(static_cast<std::uint64_t>(Column("bytes")), received);
}

// Object bytes beyond 32 bits: 4 GiB and 1 MiB is counted whole.
TEST_F(HttpTest, ObjectOfMoreThanFourGibibytes_Slow) {
  const std::uint64_t size = (std::uint64_t{4} << 30) + (1 << 20);
  using Answer = StreamingPeer::Answer;
  StreamingPeer peer({{"/", {Answer::Kind::Text, 0, "<html><body><img src=\"big.bin\"></body></html>"}},
                      {"/big.bin", {Answer::Kind::Bytes, size, ""}}});
  ASSERT_TRUE(peer.Started());
  TestRecord record;
  ASSERT_TRUE(RunHttp("Server=" + peer.Url("/") + "\nMaxDuration=60000\n", &record)) << Log();
  EXPECT_EQ(1, Column("object_count"));
  EXPECT_EQ(1, Column("object_Success"));
  EXPECT_EQ(std::to_string(size), Cell("Test.HTTP", 1, "object_bytes"));
  EXPECT_EQ(size + static_cast<std::uint64_t>(Column("main_bytes")), received);
}

// The peak resident memory of this process since the last call, in kilobytes.
long PeakKilobytesSinceLastCall() {
  long peak = -1;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
  }
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
  return peak;
}

// Every download ends by "MaxDuration": an object that never ends or that
// trickles between two normal ones ends the object phase as a failure, an
// endless page fails the test, and the page held meanwhile stays small.
TEST_F(HttpTest, DownloadsEndByTheirDeadline) {
  using Answer = StreamingPeer::Answer;
  const std::string objects = "<img src=\"a.bin\"> <img src=\"slow.bin\"> <img src=\"b.bin\">";
  StreamingPeer peer({{"/endless/index.html", {Answer::Kind::Text, 0, objects}},
                      {"/endless/a.bin", {Answer::Kind::Bytes, 1000, ""}},
                      {"/endless/slow.bin", {Answer::Kind::Endless, 0, ""}},
                      {"/endless/b.bin", {Answer::Kind::Bytes, 2000, ""}},
                      {"/trickle/index.html", {Answer::Kind::Text, 0, objects}},
                      {"/trickle/a.bin", {Answer::Kind::Bytes, 1000, ""}},
                      {"/trickle/slow.bin", {Answer::Kind::Trickle, 0, ""}},
                      {"/trickle/b.bin", {Answer::Kind::Bytes, 2000, ""}},
                      {"/endless.html", {Answer::Kind::Endless, 0, ""}}});
  ASSERT_TRUE(peer.Started());
  struct Case {
    const char* name;
    std::string page;
    bool done;
    long status;
  } const cases[] = {
      {"endless object", "/endless/index.html", true, 200},
      {"trickling object", "/trickle/index.html", true, 200},
      {"endless page", "/endless.html", false, 12002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeakKilobytesSinceLastCall();
    const auto start = std::chrono::steady_clock::now();
    TestRecord record;
    EXPECT_EQ(c.done, RunHttp("Server=" + peer.Url(c.page) + "\nMaxDuration=2000\n", &record)) << Log();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, 3500) << "the page, then at most 2000 ms of objects";
    EXPECT_EQ(c.status, Column("status"));
    if (c.done) {
      EXPECT_EQ(2, Column("object_count")) << "b.bin comes after the budget";
      EXPECT_EQ(1, Column("object_Success"));
      EXPECT_EQ(1000, Column("object_bytes"));
      EXPECT_GE(Column("object_ms"), 1990);
    } else {
      EXPECT_EQ(0, Column("main_bytes"));
      EXPECT_LT(PeakKilobytesSinceLastCall(), 256 * 1024) << "an endless page must not be held";
    }
  }
}

// The page's host name with the DNS server silent (the chain's server drops
// every datagram): the look-up ends with "MaxDuration" as a time-out, not
// with the resolver's own time-outs of 5 s per try.
TEST_F(HttpTest, NameLookupEndsWithTheDuration) {
  NetChain chain("q28he", {"--routers", "1", "--silent-server"});
  SKIP_WITHOUT_CHAIN(chain);
  const std::string resolvConf = root.Join("resolv.conf");
  ASSERT_TRUE(testsupport::WriteFile(resolvConf, "nameserver " + chain.Address("server") +
                                                     "\noptions timeout:5 attempts:2\n"));
  TestRecord record;
  bool done = true, mounted = false;
  long long ms = 0;
  ASSERT_TRUE(chain.RunWithResolver("client", resolvConf, &mounted, [&] {
    const auto start = std::chrono::steady_clock::now();
    done = RunHttp("Server=http://silent-dns.q28.test/index.html\nMaxDuration=2000\n", &record);
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  }));
  if (!mounted) GTEST_SKIP() << "no private mount namespace for the resolver configuration";
  EXPECT_FALSE(done);
  EXPECT_EQ(12002, Column("status")) << Log();
  EXPECT_EQ(12002, record.errorCode);
  EXPECT_EQ(0, Column("main_bytes"));
  EXPECT_GE(ms, 1900);
  EXPECT_LT(ms, 3000) << "the resolver's time-outs are 5 s per try";
}

// A stop ends the running download at once, whatever its budget.
TEST_F(HttpTest, CancelEndsTheRunningDownload) {
  using Answer = StreamingPeer::Answer;
  StreamingPeer peer({{"/endless.html", {Answer::Kind::Endless, 0, ""}}});
  ASSERT_TRUE(peer.Started());
  WriteConfig("[Test.HTTP.1.1]\nServer=" + peer.Url("/endless.html") + "\nMaxDuration=60000\n");
  CHTTPTestModule module;
  module.Select(1);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    module.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  TestRecord record;
  EXPECT_FALSE(module.Run(1, &sent, &received, &record));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(12017, Column("status"));
}

// "Binary" 1 counts the file without holding it.
TEST_F(HttpTest, BinaryFileIsCountedNotHeld) {
  using Answer = StreamingPeer::Answer;
  const std::uint64_t size = 400ull << 20;
  StreamingPeer peer({{"/file.bin", {Answer::Kind::Bytes, size, ""}}});
  ASSERT_TRUE(peer.Started());
  PeakKilobytesSinceLastCall();
  TestRecord record;
  ASSERT_TRUE(RunHttp("Server=" + peer.Url("/file.bin") + "\nMaxDuration=60000\nBinary=1\n", &record)) << Log();
  EXPECT_LT(PeakKilobytesSinceLastCall(), 256 * 1024);
  EXPECT_EQ(std::to_string(size), Cell("Test.HTTP", 1, "main_bytes"));
  EXPECT_EQ(size, received);
}

TEST_F(HttpTest, ObjectBudget) {
  struct Case {
    const char* name;
    int maxDuration;
    long attempted;
  } const cases[] = {
      {"no time for objects", 0, 0},
      // a.gif, then the slow object (1000 ms) spends the budget.
      {"budget spent by the slow object", 500, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logBefore = Log().size();
    TestRecord record;
    ASSERT_TRUE(RunHttp("Server=" + lab->Url("/site/index.html") + "\nMaxDuration=" + std::to_string(c.maxDuration) +
                            "\n",
                        &record));
    EXPECT_EQ(c.attempted, Column("object_count"));
    EXPECT_GT(Column("main_bytes"), 0);
    EXPECT_EQ(200, Column("status"));
    EXPECT_EQ(7u * 512u, sent) << "every object found counts";
    EXPECT_NE(std::string::npos, Log().find("Out of time for object download", logBefore));
  }
}

TEST_F(HttpTest, BinaryFileIsThePageAlone) {
  TestRecord record;
  ASSERT_TRUE(RunHttp("Server=" + lab->Url("/site/file.bin") + "\nMaxDuration=5000\nBinary=1\n", &record));
  EXPECT_EQ(100000, Column("main_bytes"));
  EXPECT_EQ(0, Column("object_ms"));
  EXPECT_EQ(0, Column("object_bytes"));
  EXPECT_EQ(0.0, CellDouble("Test.HTTP", 1, "object_speed"));
  EXPECT_GE(Column("main_ms"), 1) << "a fast page still took a millisecond";
  EXPECT_EQ(CellDouble("Test.HTTP", 1, "main_speed"), CellDouble("Test.HTTP", 1, "speed"));
  EXPECT_EQ(0, lab->Count("/site/a.gif"));
  EXPECT_EQ(512u, sent);
}

TEST_F(HttpTest, PageFailureEndsTheTest) {
  struct Case {
    const char* name;
    std::string server;
    int status;
  } const cases[] = {
      {"missing page", lab->Url("/site/nothing.html"), 404},
      {"nobody listening", "http://127.0.0.1:1/index.html", 12029},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRecord record;
    EXPECT_FALSE(RunHttp("Server=" + c.server + "\nMaxDuration=5000\nNoCache=1\n", &record));
    EXPECT_EQ(c.status, Column("status"));
    EXPECT_EQ(c.status, record.errorCode);
    EXPECT_EQ(1u, record.flags);
    EXPECT_EQ(0, Column("main_bytes"));
    EXPECT_EQ(0, Column("connection_limit"));
    EXPECT_EQ(0, Column("nocache"));
    EXPECT_EQ(c.server, Cell("Test.HTTP", 1, "test"));
    EXPECT_EQ(0u, sent);
    EXPECT_EQ(0u, received);
  }
}

// A page at an IPv6 literal is fetched with its objects, the absolute one
// ("http://[::1]:<port>/site/abs.gif") included; with "AddressFamily" the
// literal's own family measures it, the other gives an error row and no request.
TEST_F(HttpTest, PageAtAnIpv6Literal) {
  servertest::LabWebServices six(root.Join("six"), nullptr, {"::1", {}});
  ASSERT_TRUE(six.Started()) << "lab web services on ::1";
  using platform::IpFamily;
  struct Case {
    const char* name;
    std::string server;
    bool asked;
    IpFamily family;
    long status;
  } const cases[] = {
      {"no setting", six.Url("/site/index.html"), false, IpFamily::V4, 200},
      {"IPv6", six.Url("/site/index.html"), true, IpFamily::V6, 200},
      {"IPv6 literal over IPv4", six.Url("/site/index.html"), true, IpFamily::V4, 11004},
      {"IPv4 literal over IPv6", lab->Url("/site/index.html"), true, IpFamily::V6, 11004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long long pagesBefore = six.Count("/site/index.html") + lab->Count("/site/index.html");
    WriteConfig("[Test.HTTP.1.1]\nServer=" + c.server + "\nMaxDuration=20000\n");
    CHTTPTestModule module;
    module.Select(1);
    if (c.asked) module.SetPass({1, c.family, true});
    TestRecord record;
    sent = received = 0;
    EXPECT_EQ(c.status == 200, module.Run(1, &sent, &received, &record)) << Log();
    EXPECT_EQ(c.status, Column("status"));
    EXPECT_EQ(c.server, Cell("Test.HTTP", 1, "test"));
    const long long pages = six.Count("/site/index.html") + lab->Count("/site/index.html") - pagesBefore;
    if (c.status == 200) {
      EXPECT_EQ(1, pages);
      EXPECT_EQ(6, Column("object_count"));
      EXPECT_EQ(5, Column("object_Success"));
      EXPECT_EQ(31000, Column("object_bytes"));
    } else {
      EXPECT_EQ(0, pages) << "no request over the other family";
      EXPECT_EQ(c.status, record.errorCode);
      EXPECT_EQ(0, Column("main_bytes"));
    }
  }
  EXPECT_EQ(2, six.Count("/site/abs.gif"));
}

// A namespace chain and a page server in it, named "web.<prefix>" for the
// client's thread (hosts file of the test), and the module run through the framework there.
class HttpChainTest : public HttpTest {
 protected:
  // Runs instance 1..n of the configuration inside the chain's client.
  void RunInClient(const NetChain& chain, const std::string& hosts) {
    CHTTPTestModule module;
    ASSERT_EQ("", measuretest::RunModuleInClient(chain, root.Join("hosts"), hosts, module, &sent, &received));
  }
  static std::string Port(const servertest::LabWebServices& web) { return std::to_string(web.HttpPort()); }
};

// One shaped dual-stack line (10 Mbit/s, 20 ms each way), a page of 5 MB at
// a name with an address of each family, measured three times with
// "AddressFamily" both: IPv6's best speed is within 2% of IPv4's. Both are
// payload rates; on the same 1500-byte MTU an IPv6 segment carries 20 bytes
// less (1428 against 1448 with TCP timestamps), so IPv6 may be up to 1.4%
// lower. The best of three per family: the line's delay is a program on a
// shared machine, whose stalls only ever slow a run down.
TEST_F(HttpChainTest, PageOverIpv6IsWithinTwoPercentOfIpv4OnTheSameLine) {
  NetChain chain("q10c29h", {"--net", "10.92", "--family", "dual", "--rate", "10mbit", "--delay", "20"});
  SKIP_WITHOUT_CHAIN(chain);
  servertest::LabWebServices web(root.Join("chain"), nullptr,
                                 {"::", {"ip", "netns", "exec", chain.Namespace("server")}});
  ASSERT_TRUE(web.Started()) << "lab web services listening on both families in the chain";
  const std::string section = "Server=http://web.q10c29h:" + Port(web) +
                              "/page?bytes=5000000\nMaxDuration=60000\nBinary=1\nAddressFamily=both\n";
  WriteConfig("[Test.HTTP.1.1]\n" + section + "[Test.HTTP.1.2]\n" + section + "[Test.HTTP.1.3]\n" + section);
  RunInClient(chain, chain.Address("server") + " web.q10c29h\n" + chain.Address6("server") + " web.q10c29h\n");

  double best[2] = {0, 0};  // IPv4, IPv6
  for (int row = 1; row <= 6; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    const bool six = row % 2 == 0;
    EXPECT_EQ(200, CellLong("Test.HTTP", row, "status")) << Log();
    EXPECT_EQ(5000000, CellLong("Test.HTTP", row, "main_bytes"));
    EXPECT_EQ(six ? "6" : "4", Cell("Test.HTTP", row, "ip_family"));
    const double speed = CellDouble("Test.HTTP", row, "speed");
    std::printf("page over IPv%c: %.1f KB/s in %ld ms\n", six ? '6' : '4', speed, CellLong("Test.HTTP", row, "main_ms"));
    best[six] = std::max(best[six], speed);
  }
  std::printf("best IPv4 %.1f KB/s, best IPv6 %.1f KB/s: IPv6/IPv4 %.4f\n", best[0], best[1], best[1] / best[0]);
  EXPECT_GT(best[0], 900.0) << "near the line's 1221 KB/s";
  EXPECT_LT(best[0], 1221.0);
  EXPECT_NEAR(1.0, best[1] / best[0], 0.02);

  // Each family reached the server over its own addresses.
  std::string seen;
  ASSERT_TRUE(chain.RunInside("server", [&] { seen = web.Control("/lab/requests?path=/page"); }));
  EXPECT_NE(std::string::npos, seen.find(chain.Address("client"))) << seen;
  EXPECT_NE(std::string::npos, seen.find(chain.Address6("client"))) << seen;
}

// "AddressFamily" 6 on a line without IPv6: an error row for each kind of
// server, and no request reaches the server over IPv4.
TEST_F(HttpChainTest, Ipv6OnAnIpv4OnlyLineGivesErrorRows) {
  NetChain chain("q10c29e", {"--net", "10.93"});
  SKIP_WITHOUT_CHAIN(chain);
  servertest::LabWebServices web(root.Join("chain"), nullptr,
                                 {"0.0.0.0", {"ip", "netns", "exec", chain.Namespace("server")}});
  ASSERT_TRUE(web.Started());
  const std::string tail = ":" + Port(web) + "/site/index.html\nMaxDuration=5000\nAddressFamily=6\n";
  WriteConfig("[Test.HTTP.1.1]\nServer=http://web.q10c29e" + tail +    // a name with an IPv4 address only
              "[Test.HTTP.1.2]\nServer=http://both.q10c29e" + tail +   // with an IPv6 one the line cannot reach
              "[Test.HTTP.1.3]\nServer=http://" + chain.Address("server") + tail);
  RunInClient(chain, chain.Address("server") + " web.q10c29e\n" + chain.Address("server") + " both.q10c29e\n" +
                         "fd93:1::2 both.q10c29e\n");
  const long statuses[] = {11001, 10051, 11004};
  for (int row = 1; row <= 3; ++row) {
    EXPECT_EQ(statuses[row - 1], CellLong("Test.HTTP", row, "status")) << "row " << row;
    EXPECT_EQ("6", Cell("Test.HTTP", row, "ip_family")) << "row " << row;
    EXPECT_EQ(0, CellLong("Test.HTTP", row, "main_bytes")) << "row " << row;
  }
  long long pages = -1;
  ASSERT_TRUE(chain.RunInside("server", [&] { pages = web.Count("/site/index.html"); }));
  EXPECT_EQ(0, pages) << "never a fallback to IPv4";
}

}  // namespace
