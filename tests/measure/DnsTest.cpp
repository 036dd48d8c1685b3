/*
 * Checks DNS messages at two levels: queries and replies as bytes in memory, then whole runs of
 * the test module against servers. ReplyBuilder makes replies, sound or broken, for the parser and
 * also for FakeDnsServer, which answers on loopback from its own thread. DnsTest writes a
 * configuration section, hands the module its servers or lets it find them, runs it and reads the
 * stored row, the record and the log. The tests with a NetChain run the module inside the chain's
 * client against dnsmasq on its server, to see which address family is asked. Published server
 * addresses live in the shared results store, so the tests that set them remove them at the end.
 */
#include "agent/measure/CDNSTestModule.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "MeasureFixture.h"
#include "NetChain.h"
#include "agent/measure/DnsMessage.h"
#include "agent/server/DatabasePost.h"
#include "platform/clock.h"
#include "platform/ip_address.h"
#include "platform/text.h"
#include "support/Process.h"
#include "support/TempRoot.h"

namespace {

using measuretest::MeasureFixture;
using measuretest::NetChain;
using platform::IpFamily;
using Bytes = std::vector<std::uint8_t>;

// Reply builder: header, the question of `host`, then records appended as given.
struct ReplyBuilder {
  Bytes bytes;
  // The query already holds the header and the question, so only the header is patched into a
  // reply: 0x81 0x80 marks a response without error, and bytes 6 and 7 hold the answer count, high
  // byte first. The count is only a claim and need not match the records added later. The host
  // must be one that can be encoded, or there may be no bytes to patch.
  ReplyBuilder(std::uint16_t id, const std::string& host, std::uint16_t answers) {
    dns::BuildQuery(id, host, &bytes);
    bytes[2] = 0x81;
    bytes[3] = 0x80;
    bytes[6] = static_cast<std::uint8_t>(answers >> 8);
    bytes[7] = static_cast<std::uint8_t>(answers);
  }
  // Returns the builder itself, so records can be chained in one expression.
  ReplyBuilder& Raw(const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
  // A record whose owner is the question name (pointer to offset 12).
  ReplyBuilder& Record(std::uint16_t type, const Bytes& data) {
    // The type and the data length are written as a zero byte and a low byte, so both must stay
    // below 256. The rest is class 1 and a lifetime of 60 seconds.
    return Raw({0xC0, 12, 0, static_cast<std::uint8_t>(type), 0, 1, 0, 0, 0, 60, 0,
                static_cast<std::uint8_t>(data.size())})
        .Raw(data);
  }
};

// The name as it stands in a message: a length byte before each label and a zero at the end.
// "h.test" becomes 8 bytes: 1, h, 4, t, e, s, t, 0.
Bytes Name(const std::string& host) {
  Bytes out;
  dns::EncodeName(host, &out);
  return out;
}

TEST(DnsMessageTest, QueryLayout) {
  Bytes query;
  ASSERT_TRUE(dns::BuildQuery(0xBEEF, "www.example.com", &query));
  // The header takes 12 bytes, the name its 15 characters plus a first length byte and a final
  // zero, and type and class 4: 12 + 17 + 4 = 33.
  ASSERT_EQ(18u + 15u, query.size());
  EXPECT_EQ((Bytes{0xBE, 0xEF, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'w', 'w', 7}), Bytes(query.begin(), query.begin() + 17));
  // The end of the name, then type 1 and class 1.
  EXPECT_EQ((Bytes{0, 0, 1, 0, 1}), Bytes(query.end() - 5, query.end()));

  // A final dot is accepted, while an empty name or an empty label is not. A label may have 63
  // characters but not 64. The 250 letters form a single label, so they break that same limit.
  struct Case {
    std::string host;
    bool ok;
  } const cases[] = {{"host.test", true}, {"host.test.", true}, {"", false}, {"a..b", false},
                     {std::string(63, 'a') + ".b", true}, {std::string(64, 'a') + ".b", false},
                     {std::string(250, 'a'), false}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.ok, dns::BuildQuery(1, c.host, &query)) << c.host;
  }
}

TEST(DnsMessageTest, ParsesAliasAndAddresses) {
  // Alias "www.test" -> "web.test" written out, then two addresses owned by the alias' target (pointer).
  ReplyBuilder reply(7, "www.test", 3);
  // The alias name starts after the 12 bytes of its record that come first: a 2 byte owner pointer
  // and 10 bytes of fixed fields. With 12 + 10 + 4 = 26 bytes before the record, the target is
  // offset 38, small enough for the low byte of a pointer.
  const std::size_t target = reply.bytes.size() + 12;
  reply.Record(5, Name("web.test"));
  reply.Raw({0xC0, static_cast<std::uint8_t>(target), 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1});
  reply.Raw({0xC0, static_cast<std::uint8_t>(target), 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 2});
  // The parser is told the encoded length of the question name, which gives it the place where the
  // answers begin.
  dns::Reply parsed = dns::ParseReply(reply.bytes.data(), reply.bytes.size(), Name("www.test").size());
  ASSERT_EQ(3u, parsed.answers.size());
  EXPECT_FALSE(parsed.truncated);
  EXPECT_EQ("www.test", parsed.answers[0].name);
  EXPECT_EQ(5, parsed.answers[0].type);
  EXPECT_EQ("web.test", parsed.answers[0].data);
  EXPECT_EQ("web.test", parsed.answers[1].name);
  EXPECT_EQ("10.0.0.1", parsed.answers[1].data);
  // The alias counts as an answer but not as an address.
  EXPECT_EQ((std::vector<std::string>{"10.0.0.1", "10.0.0.2"}), parsed.addresses);
}

TEST(DnsMessageTest, MalformedRepliesStopTheParseSafely) {
  const std::string host = "h.test";
  const std::size_t q = Name(host).size();
  // Answers start after the header, the question name and its 4 bytes of type and class: 12 + 8 +
  // 4 = 24. The lambda below turns a distance from there into the low byte of a pointer.
  const std::size_t answersAt = 12 + q + 4;
  auto at = [&](std::size_t extra) { return static_cast<std::uint8_t>(answersAt + extra); };
  // All of an address record that follows its owner name. Joined to a broken owner it leaves the
  // name as the only thing wrong.
  Bytes address{0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4};
  auto withOwner = [&](Bytes owner) {
    owner.insert(owner.end(), address.begin(), address.end());
    return owner;
  };
  // The header's count is set apart from the records, so it can promise more than there is. The
  // last number tells how many answers are kept from before the fault: the first case claims 40,
  // holds one good record and keeps that one.
  struct Case {
    const char* name;
    Bytes records;  // after the question
    std::uint16_t count;
    std::size_t answers;
  } const cases[] = {
      {"count beyond the datagram", Bytes{0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 9, 9, 9, 9}, 40, 1},
      {"pointer back to the label before it", withOwner({1, 'a', 0xC0, at(0)}), 1, 0},
      {"pointer to itself", withOwner({0xC0, at(0)}), 1, 0},
      {"pointer forward", withOwner({0xC0, at(2), 0}), 1, 0},
      {"pointer outside", withOwner({0xFF, 0xFF}), 1, 0},
      {"label kind 0x40", withOwner({0x41, 'a', 0}), 1, 0},
      {"label past the end", Bytes{0x3F, 'a', 'b'}, 1, 0},
      {"fixed fields cut", Bytes{0xC0, 12, 0, 1, 0, 1}, 1, 0},
      {"data length beyond the datagram", Bytes{0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 40, 1, 2, 3, 4}, 1, 0},
      {"address of 3 bytes", Bytes{0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 3, 1, 2, 3, 0xC0, 12}, 2, 0},
      {"name over 255 bytes", [] {
         Bytes b;
         // Five labels of 60 characters take 5 * 61 bytes, and with the final zero 306. Each label
         // is within its own limit, so only the limit for the whole name can stop it.
         for (int i = 0; i < 5; ++i) {
           b.push_back(60);
           b.insert(b.end(), 60, 'x');
         }
         b.push_back(0);
         return b;
       }(), 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes message = ReplyBuilder(1, host, 0).Raw(c.records).bytes;
    // Overwrites the zero count given to the builder with the count of the case.
    message[6] = static_cast<std::uint8_t>(c.count >> 8);
    message[7] = static_cast<std::uint8_t>(c.count);
    dns::Reply parsed = dns::ParseReply(message.data(), message.size(), q);
    EXPECT_EQ(c.answers, parsed.answers.size());
    // Keeping the good answers is not enough: the reply must also be marked as cut short.
    EXPECT_TRUE(parsed.truncated);
  }
  // Forward pointers are refused also where the name they reach would parse
  // cleanly: owner pointing ahead into the record's own data (an alias name),
  // and a forward-then-back pair that would otherwise go round for ever.
  const Bytes alias = Name("x.test");
  struct Forward {
    const char* name;
    Bytes records;
  } const forwards[] = {
      {"pointer forward to a clean name",
       [&] {
         // The record starts at offset 24 and its data 12 bytes later, at 36, where a well-formed
         // name stands. Only the forward direction of the pointer is wrong.
         Bytes b{0xC0, at(12), 0, 5, 0, 1, 0, 0, 0, 60, 0, static_cast<std::uint8_t>(alias.size())};
         b.insert(b.end(), alias.begin(), alias.end());
         return b;
       }()},
      {"pointer forward, then back to the first", withOwner({0xC0, at(2), 0xC0, at(0)})},
  };
  for (const auto& c : forwards) {
    SCOPED_TRACE(c.name);
    Bytes message = ReplyBuilder(1, host, 1).Raw(c.records).bytes;
    // On a thread of its own: a parse that loops fails here instead of hanging the suite.
    auto parsed = std::make_shared<std::promise<dns::Reply>>();
    auto result = parsed->get_future();
    // The thread gets copies of the message and a share of the promise, because it is detached and
    // may outlive this test if the parse never ends. A future taken from a promise does not block
    // when it is destroyed, so the failing assertion can return.
    std::thread([parsed, message, q] { parsed->set_value(dns::ParseReply(message.data(), message.size(), q)); })
        .detach();
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(5))) << "the parse loops";
    const dns::Reply reply = result.get();
    EXPECT_TRUE(reply.answers.empty());
    EXPECT_TRUE(reply.truncated);
  }
  // A reply shorter than its header.
  Bytes tiny{0, 1, 0x81};
  // Three bytes cannot hold the 12 byte header, so there is nothing to count or read.
  EXPECT_TRUE(dns::ParseReply(tiny.data(), tiny.size(), q).answers.empty());
  // A backwards pointer chain is followed; at most 20 answers are kept.
  ReplyBuilder many(1, host, 30);
  // Each owner is a pointer back to the question, so the names resolve although they are not
  // written out.
  for (int i = 0; i < 30; ++i) many.Record(1, {10, 0, 0, static_cast<std::uint8_t>(i)});
  dns::Reply parsed = dns::ParseReply(many.bytes.data(), many.bytes.size(), q);
  EXPECT_EQ(20u, parsed.answers.size());
  EXPECT_EQ("h.test", parsed.answers[19].name);
}

// The IPv6 query asks for type 28; its reply's AAAA rows read as compressed
// IPv6 text, and only they count as its addresses.
TEST(DnsMessageTest, AddressRecordsOfIPv6) {
  Bytes query;
  ASSERT_TRUE(dns::BuildQuery(0xBEEF, "www.example.com", &query, dns::kTypeAddress6));
  EXPECT_EQ((Bytes{0, 0, 28, 0, 1}), Bytes(query.end() - 5, query.end()));
  Bytes queryA;
  ASSERT_TRUE(dns::BuildQuery(0xBEEF, "www.example.com", &queryA));
  // The last three bytes are the low byte of the type and the class. Everything before them must
  // be the same in both queries.
  EXPECT_EQ(Bytes(queryA.begin(), queryA.end() - 3), Bytes(query.begin(), query.end() - 3)) << "only the type differs";

  // The three addresses cover different forms of the text: a long run of zeros shortened to "::",
  // no zeros to shorten, and an IPv4 address embedded at the end, which is written with dots.
  const Bytes documentation{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05};
  const Bytes full{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6};
  const Bytes mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  // The data column lists each answer that was read, in order, while the addresses hold only those
  // of the type asked for. An alias or a row of the other family is thus kept as an answer but
  // never taken for the result. A row of type 28 must have exactly 16 bytes: 15, 17 or 4 end the
  // parse there, and only what came before is kept.
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint16_t, Bytes>> records;
    std::uint16_t asked;
    std::vector<std::string> data;  // of the answers read
    std::vector<std::string> addresses;
    bool truncated;
  } const cases[] = {
      {"two AAAA rows", {{28, documentation}, {28, full}}, 28, {"2001:db8::5", "2001:db8:1:2:3:4:5:6"},
       {"2001:db8::5", "2001:db8:1:2:3:4:5:6"}, false},
      {"alias, then AAAA", {{5, Name("web.test")}, {28, mapped}}, 28, {"web.test", "::ffff:10.0.0.1"},
       {"::ffff:10.0.0.1"}, false},
      {"an A row is no answer to AAAA", {{1, {10, 0, 0, 1}}, {28, documentation}}, 28, {"10.0.0.1", "2001:db8::5"},
       {"2001:db8::5"}, false},
      {"nor an AAAA row to A", {{28, documentation}, {1, {10, 0, 0, 1}}}, 1, {"2001:db8::5", "10.0.0.1"},
       {"10.0.0.1"}, false},
      {"AAAA of 15 bytes", {{28, full}, {28, Bytes(full.begin(), full.end() - 1)}}, 28, {"2001:db8:1:2:3:4:5:6"},
       {"2001:db8:1:2:3:4:5:6"}, true},
      {"AAAA of 17 bytes", {{28, [&] {
                              Bytes b = full;
                              b.push_back(7);
                              return b;
                            }()}},
       28, {}, {}, true},
      {"AAAA of 4 bytes", {{28, {10, 0, 0, 1}}}, 28, {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyBuilder reply(1, "h.test", static_cast<std::uint16_t>(c.records.size()));
    for (const auto& [type, data] : c.records) reply.Record(type, data);
    // The type asked for is passed on to the parser. Calls that leave it out get the addresses of
    // IPv4.
    const dns::Reply parsed = dns::ParseReply(reply.bytes.data(), reply.bytes.size(), Name("h.test").size(), c.asked);
    std::vector<std::string> data;
    for (const dns::Answer& answer : parsed.answers) data.push_back(answer.data);
    EXPECT_EQ(c.data, data);
    EXPECT_EQ(c.addresses, parsed.addresses);
    EXPECT_EQ(c.truncated, parsed.truncated);
  }
}

// A UDP socket bound to a free port of 127.0.0.1; its port.
std::uint16_t BindLoopbackUdp(int* fd) {
  *fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero, so the system picks a free one, and getsockname then tells which. The
  // caller owns the socket and has to close it.
  bind(*fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(*fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A DNS responder on loopback that misbehaves as told, for one test.
class FakeDnsServer {
 public:
  using Answerer = std::function<std::vector<Bytes>(const Bytes& query)>;
  explicit FakeDnsServer(Answerer answerer) : answerer_(std::move(answerer)) {
    // The socket is bound before the thread starts, so the port is known once the constructor
    // returns, and a query sent at once waits in the socket.
    port_ = BindLoopbackUdp(&fd_);
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread uses the socket until it ends, so it is joined before the socket is closed. That
  // takes up to one poll interval, plus whatever time an answerer still needs.
  ~FakeDnsServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::uint16_t Port() const { return port_; }
  int Queries() const { return queries_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd wait{fd_, POLLIN, 0};
      // The wait ends after 50 ms without a query, so the loop looks at stop_ again. A blocking
      // receive would leave the destructor waiting for ever.
      if (poll(&wait, 1, 50) <= 0) continue;
      Bytes query(512);
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t got = recvfrom(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got <= 0) continue;
      query.resize(static_cast<std::size_t>(got));
      // Counted before the answerer runs, so queries that get no reply are counted too.
      ++queries_;
      // An answerer may return no datagram, for silence, or several, which go out in order. It
      // runs on this one thread, so a slow answer also delays the reading of the next query, and
      // whatever it shares with the test needs a lock.
      for (const Bytes& answer : answerer_(query)) {
        sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    }
  }
  Answerer answerer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Written by the test's thread and read by the server's, hence atomic, as is the counter.
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// The identifier is the first two bytes, high byte first. The query must have at least those two.
std::uint16_t IdOf(const Bytes& query) { return static_cast<std::uint16_t>((query[0] << 8) | query[1]); }

// Two ways to run the module: RunDns in the test's own network with given servers, and RunPass for
// a chosen address family inside the chain's client.
class DnsTest : public MeasureFixture {
 protected:
  bool RunDns(DnsServer first, DnsServer second, const std::string& section, TestRecord* record) {
    WriteConfig("[Test.DNS.1.1]\n" + section);
    CDNSTestModule module;
    module.Select(1);
    // Handing the servers over keeps the module from looking for them itself. No pass is set here,
    // so the family it asks for must be IPv4. The lambda refers to the arguments of this call,
    // which is fine since the module ends with it.
    module.SetServerSource([&](platform::IpFamily family, DnsServer* a, DnsServer* b) {
      EXPECT_EQ(platform::IpFamily::V4, family);
      *a = first;
      *b = second;
    });
    std::uint64_t sent = 0, received = 0;
    return module.Run(1, &sent, &received, record);
  }
  static DnsServer Loopback(std::uint16_t port) { return {"127.0.0.1", port}; }

  // One pass over `family` as the framework makes it, inside the chain's
  // client; without a source the module finds its servers itself.
  bool RunPass(const NetChain& chain, IpFamily family, const std::string& section, TestRecord* record,
               CDNSTestModule::ServerSource source = {}) {
    WriteConfig("[Test.DNS.1.1]\n" + section);
    CDNSTestModule module;
    module.Select(1);
    module.SetPass({1, family, true});
    // An empty source is not passed on, so the module keeps its own way of finding servers.
    if (source) module.SetServerSource(std::move(source));
    bool done = false;
    // The result stays false if the callback never runs inside the client.
    EXPECT_TRUE(chain.RunInside("client", [&] {
      std::uint64_t sent = 0, received = 0;
      done = module.Run(1, &sent, &received, record);
    }));
    return done;
  }

  // Both values are written each time, so an empty text also clears what an earlier call had
  // published.
  static void PublishServers(const std::u16string& first, const std::u16string& second) {
    ResultsStore().SetCommonText("local_dns1", first, kCommonText, 0);
    ResultsStore().SetCommonText("local_dns2", second, kCommonText, 0);
  }

  // dnsmasq on the chain's server, answering for web.test (and its alias
  // www.test) and other.test, logging each query it gets.
  static std::unique_ptr<testsupport::Child> StartDnsmasq(const NetChain& chain, const std::string& listen) {
    // web.test has both an IPv4 and an IPv6 address, so a test can see which one was asked for;
    // other.test has only the IPv6 one. The machine's own resolver settings and hosts file are
    // kept out. The log goes to the process output, where the tests look for the queries. Null
    // means that the server did not report its start within 10 seconds.
    auto dnsmasq = std::make_unique<testsupport::Child>(std::vector<std::string>{
        "ip", "netns", "exec", chain.Namespace("server"), "/usr/sbin/dnsmasq", "--keep-in-foreground",
        "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--host-record=web.test,10.9.9.9,fd29:99::7",
        "--cname=www.test,web.test", "--address=/other.test/fd29:99::8", "--listen-address=" + listen,
        "--bind-interfaces", "--port=53", "--log-queries", "--log-facility=-", "--user=root", "--pid-file="});
    if (!dnsmasq->WaitForOutput("started", 10000)) return nullptr;
    return dnsmasq;
  }
};

TEST_F(DnsTest, MisbehavingServers) {
  const std::string host = "www.test";
  FakeDnsServer silent([](const Bytes&) { return std::vector<Bytes>{}; });
  FakeDnsServer aliasOnly([&](const Bytes& q) {
    return std::vector<Bytes>{ReplyBuilder(IdOf(q), host, 1).Record(5, Name("web.test")).bytes};
  });
  FakeDnsServer truncated([&](const Bytes& q) {
    Bytes cut = ReplyBuilder(IdOf(q), host, 1).Record(1, {10, 0, 0, 1}).bytes;
    // The address record has 16 bytes, and its last 6 are the data length and the address. Without
    // them the record breaks off inside its fixed fields.
    cut.resize(cut.size() - 6);
    return std::vector<Bytes>{cut};
  });
  // A forged reply with another identifier comes first; only the second answers the query.
  FakeDnsServer wrongIdFirst([&](const Bytes& q) {
    // XOR with a fixed value other than zero gives an identifier that is sure to differ from the
    // one asked with.
    return std::vector<Bytes>{ReplyBuilder(IdOf(q) ^ 0x5555, host, 1).Record(1, {6, 6, 6, 6}).bytes,
                              ReplyBuilder(IdOf(q), host, 1).Record(1, {10, 0, 0, 9}).bytes};
  });

  // The result of the run and the stored status are separate: without any server the run still
  // counts as done, with status 9852. MaxRetries is the total number of tries, so 0 sends nothing
  // and fails like silence. With only an alias the run fails for want of an address, yet the alias
  // is stored in the row.
  struct Case {
    const char* name;
    DnsServer first, second;
    std::string section;
    bool done;
    long status;
    const char* logged;
    const char* answer1Data;
  } const cases[] = {
      {"silence", Loopback(silent.Port()), {}, "ResolveHost=www.test\nMaxDuration=150\nMaxRetries=2\n", false, 13,
       "DNS failure with first server, error 13", ""},
      {"only an alias", Loopback(aliasOnly.Port()), {}, "ResolveHost=www.test\nMaxDuration=2000\nMaxRetries=1\n",
       false, 13, "DNS failure with first server, error 13", "web.test"},
      {"truncated answer", Loopback(truncated.Port()), {}, "ResolveHost=www.test\nMaxDuration=2000\nMaxRetries=1\n",
       false, 13, "DNS failure with first server, error 13", ""},
      {"wrong identifier first", Loopback(wrongIdFirst.Port()), {},
       "ResolveHost=www.test\nMaxDuration=500\nMaxRetries=1\n", true, 0, "DNS server returned data.", "10.0.0.9"},
      {"no retries sends nothing", Loopback(wrongIdFirst.Port()), {},
       "ResolveHost=www.test\nMaxDuration=500\nMaxRetries=0\n", false, 13, "error 13", ""},
      {"first silent, second answers", Loopback(silent.Port()), Loopback(wrongIdFirst.Port()),
       "ResolveHost=www.test\nMaxDuration=500\nMaxRetries=1\n", true, 0, "DNS failure with first server, error 13",
       "10.0.0.9"},
      {"only the second, silent", {}, Loopback(silent.Port()), "ResolveHost=www.test\nMaxDuration=100\nMaxRetries=1\n",
       false, 13, "DNS failure with second server, error 13", ""},
      {"no servers", {}, {}, "ResolveHost=www.test\nMaxDuration=100\nMaxRetries=1\n", true, 9852,
       "No DNS servers configured for this machine", ""},
      {"unencodable name", Loopback(wrongIdFirst.Port()), {}, "ResolveHost=a..b\nMaxDuration=100\nMaxRetries=1\n",
       false, 13, "error 13", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases expect the same message, so each looks only at what was logged after this
    // point.
    const std::size_t logBefore = Log().size();
    TestRecord record;
    EXPECT_EQ(c.done, RunDns(c.first, c.second, c.section, &record));
    EXPECT_EQ(c.status, CellLong("Test.DNS", 1, "status"));
    EXPECT_EQ(c.status, record.errorCode);
    EXPECT_NE(std::string::npos, Log().find(c.logged, logBefore)) << Log().substr(logBefore);
    EXPECT_EQ(c.answer1Data, Cell("Test.DNS", 1, "answer1_data"));
    if (c.status == 9852) {
      EXPECT_EQ("Machine has no DNS servers configured", Cell("Test.DNS", 1, "status_message"));
    } else if (c.status == 13) {
      EXPECT_EQ("The data is invalid.", Cell("Test.DNS", 1, "status_message"));
    }
    if (c.status == 0) {
      EXPECT_EQ("OK", Cell("Test.DNS", 1, "status_message"));
      // Success never shows as 0 ms, which leaves zero to the rows that failed.
      EXPECT_GE(CellLong("Test.DNS", 1, "ms"), 1) << "a loopback reply is at least 1 ms";
      EXPECT_EQ(CellLong("Test.DNS", 1, "ms"), record.result[0].average);
    } else {
      EXPECT_EQ(0, CellLong("Test.DNS", 1, "ms"));
    }
  }
  EXPECT_EQ(2 + 1 + 1, silent.Queries()) << "two tries, then one try in each of two cases";
}

// A server that answers each query after 1500 ms, tried twice with 1000 ms
// each: the answer to the first try comes 500 ms into the second and must not
// be taken for the second's, so both tries time out.
TEST_F(DnsTest, LateAnswerToAnEarlierTryIsNotThisTrysAnswer) {
  // The answerer runs on the server's thread while the test reads the list, so both take the lock.
  // These two are declared before the server, which is destroyed first and joins its thread while
  // they still exist.
  std::mutex lock;
  std::vector<std::uint16_t> identifiers;
  FakeDnsServer late([&](const Bytes& q) {
    {
      std::lock_guard<std::mutex> hold(lock);
      identifiers.push_back(IdOf(q));
    }
    // The server handles one query at a time. The first try ends at 1000 ms and its answer comes
    // at 1500. Only then is the second query read, and its answer comes at 3000, long after the
    // second try ended at 2000.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return std::vector<Bytes>{ReplyBuilder(IdOf(q), "www.test", 1).Record(1, {10, 0, 0, 7}).bytes};
  });
  TestRecord record;
  EXPECT_FALSE(RunDns(Loopback(late.Port()), {}, "ResolveHost=www.test\nMaxDuration=1000\nMaxRetries=2\n", &record));
  EXPECT_EQ(13, CellLong("Test.DNS", 1, "status"));
  EXPECT_EQ(0, CellLong("Test.DNS", 1, "ms"));
  // The late answer must leave nothing in the row either.
  EXPECT_EQ("", Cell("Test.DNS", 1, "answer1_data"));
  std::lock_guard<std::mutex> hold(lock);
  // The second query was read at about 1500 ms, before the run ended, so both identifiers are in
  // the list by now.
  ASSERT_EQ(2u, identifiers.size());
  // A new identifier for each try is what lets the late answer be recognised.
  EXPECT_NE(identifiers[0], identifiers[1]);
}

// Without a source of its own the module asks the servers the scheduler published.
TEST_F(DnsTest, DefaultServersAreTheCommonValues) {
  // An empty first value means no first server, and the second is still asked.
  ResultsStore().SetCommonText("local_dns1", u"", kCommonText, 0);
  ResultsStore().SetCommonText("local_dns2", u"127.0.0.1", kCommonText, 0);
  WriteConfig("[Test.DNS.1.1]\nResolveHost=www.test\nMaxDuration=300\nMaxRetries=1\n");
  CDNSTestModule module;
  module.Select(1);
  TestRecord record;
  std::uint64_t sent = 0, received = 0;
  module.Run(1, &sent, &received, &record);
  // Nobody serves 127.0.0.1:53 here: the port's refusal is the answer.
  EXPECT_EQ(10061, CellLong("Test.DNS", 1, "status"));
  EXPECT_NE(std::string::npos, Log().find("DNS failure with second server, error 10061"));
  EXPECT_EQ(std::string::npos, Log().find("first server")) << "the first is empty, so never asked";
  // The store is shared, so values left behind could be taken up by a later run that has no source
  // of its own.
  ResultsStore().RemoveCommon("local_dns2");
  ResultsStore().RemoveCommon("local_dns1");
}

// An IPv6 pass given an IPv4 server sends it nothing: the row says the
// server is of the other family.
TEST_F(DnsTest, IPv6PassGivenAnIPv4ServerAsksNothing) {
  // This server would answer properly, so the failed run can only come from the family of its
  // address.
  FakeDnsServer server([](const Bytes& q) {
    return std::vector<Bytes>{ReplyBuilder(IdOf(q), "www.test", 1).Record(1, {10, 0, 0, 1}).bytes};
  });
  WriteConfig("[Test.DNS.1.1]\nResolveHost=www.test\nMaxDuration=300\nMaxRetries=1\n");
  CDNSTestModule module;
  module.Select(1);
  module.SetPass({1, IpFamily::V6, true});
  module.SetServerSource([&](IpFamily, DnsServer* first, DnsServer*) { *first = Loopback(server.Port()); });
  TestRecord record;
  std::uint64_t sent = 0, received = 0;
  EXPECT_FALSE(module.Run(1, &sent, &received, &record));
  EXPECT_EQ(11004, CellLong("Test.DNS", 1, "status"));
  EXPECT_EQ(11004, record.errorCode);
  // The error must be found before anything is sent, not from a reply.
  EXPECT_EQ(0, server.Queries());
}

// dnsmasq on loopback, on a port that was free a moment ago.
TEST_F(DnsTest, AliasAndTwoAddressesFromDnsmasq) {
  if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
  int probe = -1;
  const std::uint16_t port = BindLoopbackUdp(&probe);
  // Closing the socket frees the port for dnsmasq. Another process could take it in between, which
  // is why a server that does not start skips the test and does not fail it.
  close(probe);

  const std::string hosts = root.Join("dns-hosts");
  // Two lines for one name, so that a single query brings two addresses besides the alias.
  ASSERT_TRUE(testsupport::WriteFile(hosts, "10.20.30.1 web.test\n10.20.30.2 web.test\n"));
  testsupport::Child dnsmasq({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                              "--no-hosts", "--addn-hosts=" + hosts, "--cname=www.test,web.test",
                              "--listen-address=127.0.0.1", "--bind-interfaces", "--port=" + std::to_string(port),
                              "--log-facility=-", "--user=root", "--pid-file="});
  if (!dnsmasq.WaitForOutput("started", 10000)) GTEST_SKIP() << "dnsmasq did not start: " << dnsmasq.Err();

  TestRecord record;
  ASSERT_TRUE(RunDns(Loopback(port), {}, "ResolveHost=www.test\nMaxDuration=500\nMaxRetries=2\n", &record)) << Log();
  EXPECT_EQ("www.test", Cell("Test.DNS", 1, "test"));
  EXPECT_EQ(5, CellLong("Test.DNS", 1, "answer1_type"));
  EXPECT_EQ("www.test", Cell("Test.DNS", 1, "answer1_name"));
  EXPECT_EQ("web.test", Cell("Test.DNS", 1, "answer1_data"));
  std::vector<std::string> addresses{Cell("Test.DNS", 1, "answer2_data"), Cell("Test.DNS", 1, "answer3_data")};
  // The order of the two addresses is up to the server, so they are sorted before the comparison.
  // The alias is expected first.
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ((std::vector<std::string>{"10.20.30.1", "10.20.30.2"}), addresses);
  EXPECT_EQ(1, CellLong("Test.DNS", 1, "answer2_type"));
  EXPECT_EQ("web.test", Cell("Test.DNS", 1, "answer3_name"));
  // Three answers came, so the columns after them hold zero or an empty text.
  for (const char* column : {"answer4_type", "answer5_type"}) EXPECT_EQ("0", Cell("Test.DNS", 1, column));
  EXPECT_EQ("", Cell("Test.DNS", 1, "answer4_name"));
  EXPECT_EQ("OK", Cell("Test.DNS", 1, "status_message"));
  EXPECT_NE(std::string::npos, Log().find("DNS Answer 1:  Type=5, Name=www.test, Data=web.test"));
}

// IPv6 only, 20 ms each way on the line: the AAAA answers of dnsmasq on the
// server, asked of the server given, of a published IPv6 server, and of the
// adapter library's IPv6 server, each timed over the line.
TEST_F(DnsTest, AaaaAnswersFromDnsmasqOverAnIPv6OnlyChain) {
  if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
  // --net 10.B gives the IPv6 prefix fdB: B must stay below 100 to make a hex group.
  NetChain chain("q10a29xd", {"--family", "6", "--net", "10.29", "--delay", "20"});
  // Ends the test as skipped where the chain cannot be used.
  SKIP_WITHOUT_CHAIN(chain);
  const std::string server = chain.Address6("server");
  // The addresses written out further down assume this prefix, so a different one must stop the
  // test here.
  ASSERT_EQ("fd29:1::2", server);
  auto dnsmasq = StartDnsmasq(chain, server);
  ASSERT_TRUE(dnsmasq) << "dnsmasq did not start";
  const std::string section = "ResolveHost=www.test\nMaxDuration=2000\nMaxRetries=1\n";

  // The round trip of the wire is 40 ms; the reply time is that and little more.
  auto expectTimedAnswer = [&](const TestRecord& record) {
    EXPECT_EQ(0, CellLong("Test.DNS", 1, "status"));
    EXPECT_EQ(0, record.errorCode);
    EXPECT_EQ("OK", Cell("Test.DNS", 1, "status_message"));
    const long ms = CellLong("Test.DNS", 1, "ms");
    EXPECT_GE(ms, 40);
    // The upper limit of 100 ms leaves 60 ms for the server and the machine. Anything slower
    // points to a wait beyond the single round trip.
    EXPECT_LT(ms, 40 + 60);
    EXPECT_EQ(ms, record.result[0].average);
  };

  {
    SCOPED_TRACE("the server given");
    TestRecord record;
    // Only the first server is set, so an answer can come from no other.
    ASSERT_TRUE(RunPass(chain, IpFamily::V6, section, &record,
                        [&](IpFamily family, DnsServer* first, DnsServer*) {
                          EXPECT_EQ(IpFamily::V6, family);
                          *first = {server, 53};
                        }))
        << Log();
    expectTimedAnswer(record);
    EXPECT_EQ(5, CellLong("Test.DNS", 1, "answer1_type"));
    EXPECT_EQ("web.test", Cell("Test.DNS", 1, "answer1_data"));
    EXPECT_EQ(28, CellLong("Test.DNS", 1, "answer2_type"));
    EXPECT_EQ("web.test", Cell("Test.DNS", 1, "answer2_name"));
    EXPECT_EQ("fd29:99::7", Cell("Test.DNS", 1, "answer2_data"));
    EXPECT_EQ(0, CellLong("Test.DNS", 1, "answer3_type")) << "no A row of web.test";
    EXPECT_NE(std::string::npos, Log().find("DNS Answer 2:  Type=28, Name=web.test, Data=fd29:99::7"));
  }
  {
    SCOPED_TRACE("a published IPv6 server; the IPv4 one beside it is not asked");
    // The IPv4 address stands first. If it were asked, the time or the log would show it; the IPv6
    // one in second place has to be used directly.
    PublishServers(u"10.231.1.2", u"fd29:1::2");
    TestRecord record;
    ASSERT_TRUE(RunPass(chain, IpFamily::V6, "ResolveHost=other.test\nMaxDuration=2000\nMaxRetries=1\n", &record))
        << Log();
    expectTimedAnswer(record);
    EXPECT_EQ(28, CellLong("Test.DNS", 1, "answer1_type"));
    EXPECT_EQ("other.test", Cell("Test.DNS", 1, "answer1_name"));
    EXPECT_EQ("fd29:99::8", Cell("Test.DNS", 1, "answer1_data"));
  }
  {
    SCOPED_TRACE("published IPv4 servers only: the adapter library's IPv6 server");
    PublishServers(u"10.231.1.2", u"");
    // Again an IPv4 server comes first and must be passed over. The file lies under the test's own
    // root, so the machine's resolver settings are not touched.
    ASSERT_TRUE(testsupport::WriteFile(root.Join("etc/resolv.conf"),
                                       "nameserver 10.231.1.2\nnameserver " + server + "\n"));
    TestRecord record;
    ASSERT_TRUE(RunPass(chain, IpFamily::V6, section, &record)) << Log();
    expectTimedAnswer(record);
    EXPECT_EQ("fd29:99::7", Cell("Test.DNS", 1, "answer2_data"));
  }
  ResultsStore().RemoveCommon("local_dns2");
  ResultsStore().RemoveCommon("local_dns1");

  // Both streams are joined, so the check does not depend on which one dnsmasq logs to.
  const std::string queries = dnsmasq->Out() + dnsmasq->Err();
  EXPECT_NE(std::string::npos, queries.find("query[AAAA] www.test from fd29::1")) << queries;
  EXPECT_NE(std::string::npos, queries.find("query[AAAA] other.test from fd29::1")) << queries;
  // None of the three passes may have asked for an IPv4 address, although web.test has one.
  EXPECT_EQ(std::string::npos, queries.find("query[A] ")) << queries;
}

// IPv4 only: an IPv6 pass has no IPv6 resolver to ask and says so in its row,
// asking the IPv4 server nothing; the IPv4 pass on the same line answers.
TEST_F(DnsTest, IPv6PassOnAnIPv4OnlyChainIsAnErrorRow) {
  if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
  NetChain chain("q10a29xe", {"--net", "10.231"});
  SKIP_WITHOUT_CHAIN(chain);
  const std::string server = chain.Address("server");
  auto dnsmasq = StartDnsmasq(chain, server);
  ASSERT_TRUE(dnsmasq) << "dnsmasq did not start";
  // The IPv6 server is listed but this chain has no IPv6 path to it, so finding its address is not
  // enough.
  ASSERT_TRUE(testsupport::WriteFile(root.Join("etc/resolv.conf"),
                                     "nameserver " + server + "\nnameserver fd29:1::2\n"));
  const std::string section = "ResolveHost=www.test\nMaxDuration=500\nMaxRetries=1\n";

  // The two cases reach the same status by different ways: in the first no usable IPv6 server is
  // found, in the second the published one is tried and cannot be reached. Only the log tells them
  // apart.
  struct Case {
    const char* name;
    std::u16string first, second;
    const char* logged;
  } const cases[] = {
      {"the IPv4 server published; the resolver's IPv6 one unreachable", platform::Utf8ToUtf16(server), u"",
       "No IPv6 DNS servers"},
      {"an IPv6 server published", u"fd29:1::2", platform::Utf8ToUtf16(server),
       "DNS failure with first server, error 10051"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PublishServers(c.first, c.second);
    const std::size_t logBefore = Log().size();
    TestRecord record;
    RunPass(chain, IpFamily::V6, section, &record);
    EXPECT_EQ(10051, CellLong("Test.DNS", 1, "status"));
    EXPECT_EQ(10051, record.errorCode);
    // The status message has to name the network as the cause, so that the row is not mistaken for
    // a server that kept silent.
    EXPECT_EQ("A socket operation was attempted to an unreachable network.", Cell("Test.DNS", 1, "status_message"));
    EXPECT_EQ(0, CellLong("Test.DNS", 1, "ms"));
    EXPECT_EQ("", Cell("Test.DNS", 1, "answer1_data"));
    EXPECT_NE(std::string::npos, Log().find(c.logged, logBefore)) << Log().substr(logBefore);
  }
  // This has to be checked before the IPv4 pass below, which puts a query of its own into the same
  // log.
  EXPECT_EQ(std::string::npos, (dnsmasq->Out() + dnsmasq->Err()).find("query[")) << "no IPv4 fallback";

  // The same line, server and question now work over IPv4, so the errors above came from the
  // address family and not from a broken chain.
  PublishServers(platform::Utf8ToUtf16(server), u"");
  TestRecord record;
  EXPECT_TRUE(RunPass(chain, IpFamily::V4, section, &record)) << Log();
  EXPECT_EQ(0, CellLong("Test.DNS", 1, "status"));
  // The alias takes the first place and the IPv4 address of web.test the second.
  EXPECT_EQ("10.9.9.9", Cell("Test.DNS", 1, "answer2_data"));
  EXPECT_NE(std::string::npos, (dnsmasq->Out() + dnsmasq->Err()).find("query[A] www.test from 10.231.0.1"));
  ResultsStore().RemoveCommon("local_dns2");
  ResultsStore().RemoveCommon("local_dns1");
}

}  // namespace
