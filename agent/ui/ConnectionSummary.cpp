#include "agent/ui/ConnectionSummary.h"

#include <cstdlib>

#include "IfaceScope.h"
#include "agent/comms/ServiceMessages.h"
#include "platform/text.h"

namespace {

std::string Field(const std::map<std::u16string, std::u16string>& details, const char16_t* name) {
  auto it = details.find(name);
  return it == details.end() ? std::string() : platform::Utf16ToUtf8(it->second);
}

// Whole kbit/s as Mbit/s with two decimals; the text as it came when it is no number.
std::string Mbps(const std::string& kbps) {
  char* end = nullptr;
  const double value = std::strtod(kbps.c_str(), &end);
  if (kbps.empty() || *end != '\0') return kbps;
  return platform::Format("%.2f Mbit/s", value / 1000.0);
}

void Line(std::string& text, const char* label, const std::string& value, const char* unit = "") {
  if (value.empty()) return;
  text += platform::Format("%s: %s%s\n", label, value.c_str(), unit);
}

}  // namespace

LocalInterface ReadLocalInterface() {
  LocalInterface local;
  local.error = IfaceScope_Initialise();
  if (local.error.empty()) local.facts = ReadInterfaceFacts();
  IfaceScope_Uninitialise();
  return local;
}

std::u16string DescribeConnection(const LocalInterface& local, ServiceAnswer answer,
                                  const std::map<std::u16string, std::u16string>& details) {
  std::string text = "This computer\n";
  const AdapterFacts& adapter = local.facts;
  if (!local.error.empty()) {
    Line(text, "Interface", local.error);
  } else {
    Line(text, "Interface", adapter.name + (adapter.type.empty() ? "" : " (" + adapter.type + ")"));
    Line(text, "Link speed", adapter.speed > 0 ? platform::Format("%.0f Mbit/s", static_cast<double>(adapter.speed) / 1e6) : "unknown");
    Line(text, "Local address", adapter.ip);
    std::string dns = adapter.dns1;
    if (!adapter.dns2.empty()) dns += (dns.empty() ? "" : ", ") + adapter.dns2;
    Line(text, "DNS servers", dns.empty() ? "none found" : dns);
  }
  text += "\nInternet connection\n";
  switch (answer) {
    case ServiceAnswer::Waiting:
      text += "Asking the Quorlane Agent service...\n";
      break;
    case ServiceAnswer::NotConnected:
      text += "Not available: the Quorlane Agent service is not connected.\n";
      break;
    case ServiceAnswer::NoAnswer:
      text += "Not available: the Quorlane Agent service did not answer.\n";
      break;
    case ServiceAnswer::Answered:
      Line(text, "Internet provider", Field(details, msg::detail::kIsp));
      Line(text, "Public address", Field(details, msg::detail::kPublicAddress));
      Line(text, "Last download speed", Mbps(Field(details, msg::detail::kLastDownload)));
      Line(text, "Last upload speed", Mbps(Field(details, msg::detail::kLastUpload)));
      Line(text, "Last ping", Field(details, msg::detail::kLastPing), " ms");
      Line(text, "Last test", Field(details, msg::detail::kLastTestTime), " UTC");
      Line(text, "Latency when idle", Field(details, msg::detail::kIdleLatency), " ms");
      Line(text, "Latency under load", Field(details, msg::detail::kLoadedLatency), " ms");
      if (Field(details, msg::detail::kLastDownload).empty()) text += "No line speed test has been run yet.\n";
      break;
  }
  return platform::Utf8ToUtf16(text);
}
