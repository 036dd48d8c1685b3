#include "agent/measure/CDNSTestModule.h"

#include "IfaceScope.h"
#include "agent/foundation/CResourceLibrary.h"
#include "agent/measure/ModuleColumns.h"
#include "agent/server/DatabasePost.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/udp_socket.h"
#include "platform/text.h"

namespace {

// The common values the scheduler's poll publishes from the adapter library;
// until it has, the adapter library itself.
void MachineServers(DnsServer* first, DnsServer* second) {
  first->address = platform::Utf16ToUtf8(ResultsStore().GetCommonText("local_dns1"));
  second->address = platform::Utf16ToUtf8(ResultsStore().GetCommonText("local_dns2"));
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
  source_(&servers[0], &servers[1]);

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
  std::uint32_t destination = 0;
  if (!dns::EncodeName(config.host, &questionName) || !platform::ParseDottedIPv4(server.address, &destination)) {
    return kInvalidData;
  }
  // Connected: datagrams of any other sender never reach the socket.
  platform::UdpSocket socket;
  if (!socket.Connect(server.address, server.port)) return lastError_ = socket.LastError();

  // Each try waits the whole millisecond budget for its reply, and carries an
  // identifier of its own: a late reply to an earlier try is not timed from
  // this try's send.
  buffer_.resize(kBufferSize);
  long received = -1;
  std::uint16_t identifier = static_cast<std::uint16_t>(platform::CurrentProcessId() & 0xFFFF);
  for (int attempt = 0; attempt < config.maxRetries && received < 0; ++attempt) {
    if (attempt > 0) identifier = static_cast<std::uint16_t>(identifier + 1);
    if (!dns::BuildQuery(identifier, config.host, &query)) return kInvalidData;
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

  reply_ = dns::ParseReply(buffer_.data(), static_cast<std::size_t>(received), questionName.size());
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
