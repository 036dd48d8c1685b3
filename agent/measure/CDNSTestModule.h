// Name resolution as the household's own DNS servers perform it: a
// hand-built address query over UDP to the first DNS server, the second
// when the first fails, the reply timed and up to five answers recorded.
// Over IPv6 (the pass's family) the query goes to IPv6 servers over IPv6 and
// asks for the IPv6 addresses (AAAA) of the name; without an IPv6 server the
// row says so (10051) and no IPv4 server is asked instead.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/foundation/CReporter.h"
#include "agent/measure/CTestModule.h"
#include "agent/measure/DnsMessage.h"
#include "platform/ip_address.h"

struct DnsServer {
  std::string address;  // dotted IPv4 or IPv6 text (a link-local one with "%interface"); empty: no such server
  std::uint16_t port = 53;
};

class CDNSTestModule : public CTestModule, public CReporter {
 public:
  static constexpr const char* kName = "Test.DNS";
  static constexpr std::uint32_t kInvalidData = 13;
  static constexpr std::uint32_t kNoServers = 9852;
  static constexpr std::uint32_t kNoRouteOfFamily = 10051;  // WSAENETUNREACH
  static constexpr std::uint32_t kNoFamilySupport = 10047;  // WSAEAFNOSUPPORT
  static constexpr std::size_t kBufferSize = 65536;

  // The machine's first and second DNS server of the family.
  using ServerSource = std::function<void(platform::IpFamily family, DnsServer* first, DnsServer* second)>;

  CDNSTestModule();
  // By default the servers are the results store's common values
  // "local_dns1" and "local_dns2", which the scheduler fills from the adapter
  // library; while both are empty, the adapter library is asked directly.
  // For IPv6 only the values that hold IPv6 addresses count; while there are
  // none, the adapter library's IPv6 servers.
  void SetServerSource(ServerSource source);
  bool Run(int instance, std::uint64_t* bytesSent, std::uint64_t* bytesReceived, TestRecord* record) override;

 private:
  struct Config {
    std::string host;
    std::uint32_t maxDuration = 0;
    int maxRetries = 0;
  };
  // Asks one server; 0 with the reply time, or the failure's code.
  std::uint32_t Query(const DnsServer& server, const Config& config, std::uint32_t* replyMs);
  void WriteAnswers(int instance) const;

  ServerSource source_;
  std::vector<std::uint8_t> buffer_;
  dns::Reply reply_;
  std::uint32_t lastError_ = 0;
};
