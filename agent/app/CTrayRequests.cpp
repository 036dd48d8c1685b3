/*
 * Serves two command words that the channel delivers to OnServiceCommand. A settings write is
 * parsed whole and then saved value by value in the settings store, and the reply says saved or
 * refused. A request for details is answered from the stored results and the speed history, which
 * are only read. The object keeps references, so the channel, the history and the results must
 * outlive it.
 */
#include "agent/app/CTrayRequests.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "agent/comms/CServiceComms.h"
#include "agent/comms/ServiceMessages.h"
#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/measure/SpeedHistory.h"
#include "agent/server/DatabasePost.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace {

constexpr std::size_t kMaxNameInReason = 40;

// An exact match, case included. This list alone decides what the tray may change, so a name added
// to it becomes writable from there.
bool Settable(const std::string& name) {
  return std::any_of(std::begin(msg::kTraySettableSettings), std::end(msg::kTraySettableSettings),
                     [&](const char* settable) { return name == settable; });
}

// A name quoted in a refusal, cut short: the answer stays one message.
std::string Quoted(const std::string& text) {
  // A name of 40 characters stays whole; one of 41 becomes its first 40 and three dots.
  return "'" + (text.size() > kMaxNameInReason ? text.substr(0, kMaxNameInReason) + "..." : text) + "'";
}

// A value of "name=value|...": without the two separators and control
// characters, and not longer than the limit.
std::u16string FieldValue(std::u16string text, std::size_t limit) {
  for (char16_t& c : text) {
    // Each such character becomes one space, so "A|B=C" turns into "A B C" and cannot be read as a
    // further field.
    if (c == u'|' || c == u'=' || c < 0x20) c = u' ';
  }
  if (text.size() > limit) text.resize(limit);
  return text;
}

std::u16string Field(const char16_t* name, const std::u16string& value) {
  return std::u16string(name) + u"=" + value;
}

std::u16string Number(double value) { return platform::Utf8ToUtf16(platform::Format("%.1f", value)); }

}  // namespace

CTrayRequests::CTrayRequests(CServiceComms& channel)
    : CTrayRequests(channel, SpeedHistoryStore(), ResultsStore()) {}

CTrayRequests::CTrayRequests(CServiceComms& channel, SpeedHistory& history, const DatabasePost& results)
    : channel_(channel), history_(history), results_(results) {
  SetName("TrayRequests");
  channel_.Subscribe(this);
}

// Done while the members still exist, so the channel keeps no pointer to a destroyed subscriber.
CTrayRequests::~CTrayRequests() { channel_.Unsubscribe(this); }

// Each answer goes to the asking tray only; each one waits the channel's write delay.
void CTrayRequests::OnServiceCommand(std::u16string word, std::u16string argument) {
  // Words other than these two get no answer from here.
  if (word == msg::kSetSettings) {
    channel_.SendReply(SetSettings(argument));
  } else if (word == msg::kGetConnectionDetails) {
    channel_.SendReply(ConnectionDetails());
    channel_.SendReply(SpeedHistoryMessage());
  }
}

// The list holds settings only when the result is true. It is emptied at the start, so earlier
// contents do not mix in.
bool CTrayRequests::ParseSettings(const std::u16string& argument, std::vector<std::pair<std::string, bool>>* values,
                                  std::string* reason) {
  values->clear();
  if (argument.empty()) {
    *reason = "no settings given";
    return false;
  }
  if (TakeSettings(argument, values, reason)) return true;
  values->clear();  // refused whole: nothing of it is taken
  return false;
}

bool CTrayRequests::TakeSettings(const std::u16string& argument, std::vector<std::pair<std::string, bool>>* values,
                                 std::string* reason) {
  for (const std::u16string& field16 : msg::BarFields(argument)) {
    const std::string field = platform::Utf16ToUtf8(field16);
    // Only the first '=' separates. "Name=1=0" has the value "1=0" and is refused below, as is
    // "Name=" with its empty value.
    const std::size_t equals = field.find('=');
    if (equals == std::string::npos) {
      *reason = "field " + Quoted(field) + " has no '='";
      return false;
    }
    const std::string name = field.substr(0, equals);
    const std::string value = field.substr(equals + 1);
    if (!Settable(name)) {
      *reason = "setting " + Quoted(name) + " cannot be changed from the tray";
      return false;
    }
    if (value != "0" && value != "1") {
      *reason = "value of " + Quoted(name) + " must be 0 or 1";
      return false;
    }
    // Without this, "A=1|A=0" would save both in turn and the last would win.
    if (std::any_of(values->begin(), values->end(), [&](const auto& v) { return v.first == name; })) {
      *reason = "setting " + Quoted(name) + " given twice";
      return false;
    }
    values->emplace_back(name, value == "1");
  }
  return true;
}

// Nothing is written until the whole argument has passed. The values are then saved one at a time,
// and the first failure ends the loop with a refusal; settings saved before it stay saved.
std::u16string CTrayRequests::SetSettings(const std::u16string& argument) {
  std::vector<std::pair<std::string, bool>> values;
  std::string reason;
  if (!ParseSettings(argument, &values, &reason)) {
    Report("Refused the tray's settings: %s", reason.c_str());
    return msg::Compose(msg::kSettingsRefused, platform::Utf8ToUtf16(reason));
  }
  for (const auto& [name, value] : values) {
    // Only the named values are written back, so nothing else in the store is touched.
    if (!Settings().SetBool(name, value) || !Settings().Save(kAgentRootPath, kAgentSubkey, name.c_str())) {
      ReportError("Cannot save the setting %s from the tray", name.c_str());
      return msg::Compose(msg::kSettingsRefused, platform::Utf8ToUtf16("the settings store cannot be written"));
    }
    Report("The tray set %s to %d", name.c_str(), value ? 1 : 0);
  }
  return msg::kSettingsSaved;
}

// Unknown figures are left out rather than sent empty, so the reader must not count on a fixed set
// of fields. With no speed sample, the ISP and address fields may be all there is, and with
// nothing known the message still goes out with an empty argument.
std::u16string CTrayRequests::ConnectionDetails() const {
  std::vector<std::u16string> fields;
  const std::u16string isp = results_.GetCommonText("isp");
  if (!isp.empty()) fields.push_back(Field(msg::detail::kIsp, FieldValue(isp, kMaxTextChars)));
  const std::u16string address = results_.GetCommonText("ip_address");
  if (!address.empty()) fields.push_back(Field(msg::detail::kPublicAddress, FieldValue(address, kMaxTextChars)));
  SpeedSample last;
  if (history_.Last(&last)) {
    fields.push_back(Field(msg::detail::kLastDownload, platform::Utf8ToUtf16(std::to_string(last.downloadKbps))));
    fields.push_back(Field(msg::detail::kLastUpload, platform::Utf8ToUtf16(std::to_string(last.uploadKbps))));
    // A negative figure leaves its field out, while 0 is a value and is sent as "0.0". The same
    // goes for the two latencies below.
    if (last.pingMs >= 0) fields.push_back(Field(msg::detail::kLastPing, Number(last.pingMs)));
    // The time is sent in UTC and without a zone mark, so the reader has to know that. The text
    // takes 19 characters and its end mark, which fits the buffer.
    const std::tm when = platform::UtcTime(last.time);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &when);
    fields.push_back(Field(msg::detail::kLastTestTime, platform::Utf8ToUtf16(text)));
    if (last.idleLatencyMs >= 0) fields.push_back(Field(msg::detail::kIdleLatency, Number(last.idleLatencyMs)));
    if (last.loadedLatencyMs >= 0) fields.push_back(Field(msg::detail::kLoadedLatency, Number(last.loadedLatencyMs)));
  }
  std::u16string argument;
  // The bar goes before each field but the first. The test on the argument works because a field
  // is never empty: it has at least its '='.
  for (const std::u16string& field : fields) argument += (argument.empty() ? u"" : u"|") + field;
  return msg::Compose(msg::kConnectionDetails, argument);
}

std::u16string CTrayRequests::SpeedHistoryMessage() const {
  std::string argument;
  // Each day adds its date, a colon and the median download in kbps, with commas only between
  // days. An empty history gives an empty argument, so this second reply is sent all the same.
  for (const SpeedHistory::DayMedian& day : history_.DailyMedians()) {
    argument += (argument.empty() ? "" : ",") + std::to_string(day.date) + ":" + std::to_string(day.downloadKbps);
  }
  return msg::Compose(msg::kSpeedHistory, platform::Utf8ToUtf16(argument));
}
