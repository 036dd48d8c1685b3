/*
 * Builds a plain text report in two blocks, one from a snapshot of the local adapter and one from
 * the service's named values. ReadLocalInterface takes the snapshot first; DescribeConnection then
 * formats what it is handed and queries neither the adapter nor the service. The helpers append to
 * one growing string, and an empty value drops its whole line, which is how missing figures
 * disappear.
 */
#include "agent/ui/ConnectionSummary.h"

#include "IfaceScope.h"
#include "agent/comms/ServiceMessages.h"
#include "agent/foundation/CResourceLibrary.h"
#include "agent/ui/ShownFigures.h"
#include "agent/ui/UiCommon.h"
#include "platform/text.h"

namespace {

constexpr unsigned kTextThisComputer = 1205;
constexpr unsigned kTextInterface = 1206;
constexpr unsigned kTextLinkSpeed = 1207;
constexpr unsigned kTextUnknown = 1208;
constexpr unsigned kTextLocalAddress = 1209;
constexpr unsigned kTextDnsServers = 1210;
constexpr unsigned kTextNoneFound = 1211;
constexpr unsigned kTextInternetConnection = 1212;
constexpr unsigned kTextAsking = 1213;
constexpr unsigned kTextNotConnected = 1214;
constexpr unsigned kTextNoAnswer = 1215;
constexpr unsigned kTextProvider = 1216;
constexpr unsigned kTextPublicAddress = 1217;
constexpr unsigned kTextAverageDownload = 1218;
constexpr unsigned kTextAverageUpload = 1219;
constexpr unsigned kTextPing = 1220;
constexpr unsigned kTextLastTest = 1221;
constexpr unsigned kTextIdleLatency = 1222;
constexpr unsigned kTextLoadedLatency = 1223;
constexpr unsigned kTextNoSpeedTest = 1224;

// A missing name gives an empty string, which Line then leaves out.
QString Field(const shown::Fields& details, const char16_t* name) {
  auto it = details.find(name);
  return it == details.end() ? QString() : ToQt(it->second);
}

void Line(QString& text, unsigned label, const QString& value) {
  if (value.isEmpty()) return;
  text += shown::LabelLine(label, value) + "\n";
}

void Heading(QString& text, unsigned heading) { text += ResourceText(heading) + "\n"; }

// Figure refuses missing, unreadable and negative values, so those give an empty string instead of
// a false 0 ms.
QString Milliseconds(const shown::Fields& details, const char16_t* name) {
  double ms = 0;
  return shown::Figure(details, name, &ms) ? shown::Milliseconds(ms) : QString();
}

}  // namespace

LocalInterface ReadLocalInterface() {
  LocalInterface local;
  local.error = IfaceScope_Initialise();
  if (local.error.empty()) local.facts = ReadInterfaceFacts();
  // Runs on the failure path too, so the initialise call above has its counterpart either way.
  IfaceScope_Uninitialise();
  return local;
}

std::u16string DescribeConnection(const LocalInterface& local, ServiceAnswer answer,
                                  const std::map<std::u16string, std::u16string>& details) {
  QString text;
  Heading(text, kTextThisComputer);
  const AdapterFacts& adapter = local.facts;
  // The error text takes the interface's place, and the other adapter lines are skipped because
  // the facts were not read.
  if (!local.error.empty()) {
    Line(text, kTextInterface, QString::fromStdString(local.error));
  } else {
    Line(text, kTextInterface,
         QString::fromStdString(adapter.name + (adapter.type.empty() ? "" : " (" + adapter.type + ")")));
    // shown::Speed takes kbit/s, hence the division: 100000000 becomes 100000 and is shown as
    // 100.0 in Mbit/s. Zero or less shows the unknown text instead of a speed.
    Line(text, kTextLinkSpeed,
         adapter.speed > 0 ? shown::Speed(static_cast<double>(adapter.speed) / 1000.0) : ResourceText(kTextUnknown));
    Line(text, kTextLocalAddress, QString::fromStdString(adapter.ip));
    std::string dns = adapter.dns1;
    // The comma is added only after a first server, so a second server on its own has none in
    // front.
    if (!adapter.dns2.empty()) dns += (dns.empty() ? "" : ", ") + adapter.dns2;
    Line(text, kTextDnsServers, dns.empty() ? ResourceText(kTextNoneFound) : QString::fromStdString(dns));
  }
  text += "\n";
  Heading(text, kTextInternetConnection);
  switch (answer) {
    case ServiceAnswer::Waiting:
      Heading(text, kTextAsking);
      break;
    case ServiceAnswer::NotConnected:
      Heading(text, kTextNotConnected);
      break;
    case ServiceAnswer::NoAnswer:
      Heading(text, kTextNoAnswer);
      break;
    case ServiceAnswer::Answered: {
      Line(text, kTextProvider, Field(details, msg::detail::kIsp));
      Line(text, kTextPublicAddress, Field(details, msg::detail::kPublicAddress));
      const shown::LastSpeed last = shown::LastSpeedOf(details);
      Line(text, kTextAverageDownload, last.download);
      Line(text, kTextAverageUpload, last.upload);
      Line(text, kTextPing, Milliseconds(details, msg::detail::kLastPing));
      Line(text, kTextLastTest, last.tested);
      Line(text, kTextIdleLatency, Milliseconds(details, msg::detail::kIdleLatency));
      Line(text, kTextLoadedLatency, Milliseconds(details, msg::detail::kLoadedLatency));
      // Judged by the download alone: an answer with a ping or upload but no readable download
      // still ends with this line.
      if (last.download.isEmpty()) Heading(text, kTextNoSpeedTest);
      break;
    }
  }
  return text.toStdU16String();
}
