#include "agent/measure/CDNSTestModule.h"

#include "IfaceScope.h"
#include "agent/foundation/CResourceLibrary.h"
#include "agent/measure/ModuleColumns.h"
#include "agent/server/DatabasePost.h"
#include "platform/clock.h"
#include "platform/ip_address.h"
#include "platform/net.h"
#include "platform/udp_socket.h"
#include "platform/text.h"

namespace {

bool IsIPv6(const std::string& text) {
  platform::IpAddress address;
  return platform::IpAddress::Parse(text, &address) && address.family == platform::IpFamily::V6;
}

// The common values the scheduler's poll publishes from the adapter library;
// until it has, the adapter library itself.
void MachineServers(platform::IpFamily family, DnsServer* first, DnsServer* second) {
  first->address = platform::Utf16ToUtf8(ResultsStore().GetCommonText("local_dns1"));
  second->address = platform::Utf16ToUtf8(ResultsStore().GetCommonText("local_dns2"));
  if (family == platform::IpFamily::V6) {
    // The published values are the IPv4 servers unless set to IPv6 ones; the
    // adapter library's IPv6 servers come with an IPv6 internet interface only,
    // whatever its IPv4 result.
    if (!IsIPv6(first->address)) first->address.clear();
    if (!IsIPv6(second->address)) second->address.clear();
    if (!first->address.empty() || !second->address.empty()) return;
    IfaceScope_Initialise();
    first->address = IfaceScope_getDeviceDNSIPv6_1();
    second->address = IfaceScope_getDeviceDNSIPv6_2();
    return;
  }
  if (!first->address.empty() || !second->address.empty()) return;
  if (*IfaceScope_Initialise() != '\0') return;  // no internet interface: no servers
  first->address = IfaceScope_getDeviceDNSIP1();
  second->address = IfaceScope_getDeviceDNSIP2();
}

}  // namespace

CDNSTestModule::CDNSTestModule()
    : CTestModule(kName, CResourceLibrary::LoadString(1031), CResourceLibrary::LoadString(1042)),
      source_(MachineServers) {
  SetName("DNSTest");
}

void CDNSTestModule::SetServerSource(ServerSource source) { source_ = std::move(source); }

bool CDNSTestModule::Run(int instance, std::uint64_t* /*bytesSent*/, std::uint64_t* /*bytesReceived*/,
                         TestRecord* record) {
  const std::string section = Section(instance);
  Config config;
  config.host = measure::ConfigText(section, "ResolveHost");
  config.maxDuration = static_cast<std::uint32_t>(measure::ConfigInt(section, "MaxDuration"));
  config.maxRetries = measure::ConfigInt(section, "MaxRetries");
  DnsServer servers[2];
  source_(Family(), &servers[0], &servers[1]);

  measure::RowWriter row(ResultsStore(), kName, ResultRow(instance));
  row.Text("test", config.host);

  const char* const failureText[2] = {"DNS failure with first server, error %ld",
                                      "DNS failure with second server, error %ld"};
  for (int s = 0; s < 2; ++s) {
    if (servers[s].address.empty()) continue;
    lastError_ = 0;
    std::uint32_t replyMs = 0;
    const std::uint32_t result = Query(servers[s], config, &replyMs);
    WriteAnswers(instance);
    if (result == 0) {
      row.Long("ms", static_cast<std::int32_t>(replyMs));
      row.Status(0);
      record->result[0] = {static_cast<double>(replyMs), static_cast<double>(replyMs), static_cast<double>(replyMs)};
      record->errorCode = 0;
      return true;
    }
    const std::uint32_t error = lastError_ != 0 ? lastError_ : result;
    row.Long("ms", 0);
    row.Status(error);
    record->errorCode = static_cast<std::int32_t>(error);
    ReportError(failureText[s], static_cast<long>(error));
  }
  if (servers[0].address.empty() && servers[1].address.empty() && Family() == platform::IpFamily::V6) {
    // The line has no IPv6 resolver to ask (no IPv6 route, or none configured);
    // the IPv4 servers are not asked instead.
    row.Long("ms", 0);
    row.Status(kNoRouteOfFamily);
    record->errorCode = static_cast<std::int32_t>(kNoRouteOfFamily);
    ReportError("No IPv6 DNS servers: the machine has no IPv6 route or no IPv6 DNS server");
    return true;
  }
  if (servers[0].address.empty() && servers[1].address.empty()) {
    row.Long("ms", 0);
    row.Long("status", kNoServers);
    row.Text("status_message", "Machine has no DNS servers configured");
    record->errorCode = kNoServers;
    ReportError("No DNS servers configured for this machine");
    return true;
  }
  return false;
}

std::uint32_t CDNSTestModule::Query(const DnsServer& server, const Config& config, std::uint32_t* replyMs) {
  reply_ = dns::Reply{};
  std::vector<std::uint8_t> query;
  std::vector<std::uint8_t> questionName;
  const bool v6 = Family() == platform::IpFamily::V6;
  const std::uint16_t type = v6 ? dns::kTypeAddress6 : dns::kTypeAddress;
  std::uint32_t destination = 0;
  platform::IpAddress address6;
  if (!dns::EncodeName(config.host, &questionName)) return kInvalidData;
  if (v6) {
    if (!platform::IpAddress::Parse(server.address, &address6)) return kInvalidData;
    if (address6.family != platform::IpFamily::V6) return platform::kWsaNoData;  // an IPv4 server
  } else if (!platform::ParseDottedIPv4(server.address, &destination)) {
    return kInvalidData;
  }
  // Connected: datagrams of any other sender never reach the socket.
  platform::UdpSocket socket;
  if (!(v6 ? socket.Connect(address6, server.port) : socket.Connect(server.address, server.port))) {
    lastError_ = socket.LastError();
    // A system without IPv6 at all lacks the family as much as one without a route.
    if (v6 && lastError_ == kNoFamilySupport) lastError_ = kNoRouteOfFamily;
    return lastError_;
  }

  // Each try waits the whole millisecond budget for its reply, and carries an
  // identifier of its own: a late reply to an earlier try is not timed from
  // this try's send.
  buffer_.resize(kBufferSize);
  long received = -1;
  std::uint16_t identifier = static_cast<std::uint16_t>(platform::CurrentProcessId() & 0xFFFF);
  for (int attempt = 0; attempt < config.maxRetries && received < 0; ++attempt) {
    if (attempt > 0) identifier = static_cast<std::uint16_t>(identifier + 1);
    if (!dns::BuildQuery(identifier, config.host, &query, type)) return kInvalidData;
    const std::uint64_t sentUs = platform::MonotonicUs();
    if (!socket.Send(query.data(), query.size())) {
      lastError_ = socket.LastError();
      continue;
    }
    const std::uint64_t deadlineUs = sentUs + static_cast<std::uint64_t>(config.maxDuration) * 1000;
    // A silent server is no error of the system's: only failed calls set the last error.
    while (socket.WaitReadable(measure::RemainingMs(deadlineUs))) {
      const long length = socket.Receive(buffer_.data(), buffer_.size());
      if (length < 0) {
        lastError_ = socket.LastError();
        break;
      }
      // A stale answer to an earlier try or query is not this one's.
      if (length < 2 || ((buffer_[0] << 8) | buffer_[1]) != identifier) continue;
      *replyMs = measure::WholeMs(platform::MonotonicUs() - sentUs);
      received = length;
      break;
    }
  }
  socket.Close();
  if (received < 0) return lastError_ != 0 ? lastError_ : kInvalidData;

  reply_ = dns::ParseReply(buffer_.data(), static_cast<std::size_t>(received), questionName.size(), type);
  if (reply_.addresses.empty()) return kInvalidData;
  Report("DNS server returned data.");
  return 0;
}

void CDNSTestModule::WriteAnswers(int instance) const {
  measure::RowWriter row(ResultsStore(), kName, ResultRow(instance));
  for (std::size_t k = 1; k <= 5; ++k) {
    const std::string prefix = "answer" + std::to_string(k);
    if (reply_.answers.size() >= k && !reply_.answers[k - 1].name.empty()) {
      const dns::Answer& answer = reply_.answers[k - 1];
      row.Long(prefix + "_type", answer.type);
      row.Text(prefix + "_name", answer.name);
      row.Text(prefix + "_data", answer.data);
      Report("DNS Answer %s:  Type=%ld, Name=%s, Data=%s", std::to_string(k).c_str(), static_cast<long>(answer.type),
             answer.name.c_str(), answer.data.c_str());
    } else {
      row.Long(prefix + "_type", 0);
      row.Text(prefix + "_name", "");
      row.Text(prefix + "_data", "");
    }
  }
}
