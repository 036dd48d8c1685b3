/*
 * Composes and parses the texts the tray exchanges with the service, and collects the answers to a
 * request. A CServiceRequest subscribes when it is constructed, so it should exist before the
 * request is sent, or a quick answer could be missed. OnServiceCommand stores the matching words
 * under a lock and wakes WaitFor; Answered and Answers read the same list.
 */
#include "agent/ui/TrayRequests.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "agent/comms/CServiceComms.h"
#include "agent/comms/ServiceMessages.h"
#include "platform/text.h"

namespace {
constexpr std::size_t kHistoryDays = 30;
}  // namespace

std::u16string ComposeSetSettings(const std::vector<std::pair<std::string, bool>>& values) {
  std::u16string argument;
  for (const auto& [name, on] : values) {
    const bool settable = std::any_of(std::begin(msg::kTraySettableSettings), std::end(msg::kTraySettableSettings),
                                      [&](const char* allowed) { return name == allowed; });
    // One name outside the list rejects the whole request, so settings are never sent in part. Two
    // accepted names, a on and b off, give "a=1|b=0".
    if (!settable) return {};
    if (!argument.empty()) argument += u"|";
    argument += platform::Utf8ToUtf16(name) + (on ? u"=1" : u"=0");
  }
  if (argument.empty()) return {};
  return msg::Compose(msg::kSetSettings, argument);
}

std::map<std::u16string, std::u16string> ParseConnectionDetails(const std::u16string& argument) {
  std::map<std::u16string, std::u16string> fields;
  for (const std::u16string& field : msg::BarFields(argument)) {
    const std::size_t equals = field.find(u'=');
    // Only the first equals sign divides: "a=b=c" gives a the value "b=c". A field without a name
    // is skipped, and a repeated name keeps its last value.
    if (equals == std::u16string::npos || equals == 0) continue;
    fields[field.substr(0, equals)] = field.substr(equals + 1);
  }
  return fields;
}

std::vector<DaySpeed> ParseSpeedHistory(const std::u16string& argument) {
  std::vector<DaySpeed> days;
  const std::string text = platform::Utf16ToUtf8(argument);
  for (std::string_view piece : platform::Split(text, ',')) {
    const std::string entry(piece);
    const std::size_t colon = entry.find(':');
    // The day must fill exactly eight characters, as in "12345678:512". The colon at index 8 also
    // guarantees that substr(9) is within range.
    if (colon != 8) continue;
    const std::string day = entry.substr(0, 8);
    const std::string kbps = entry.substr(9);
    const auto digits = [](const std::string& s) {
      // The length limit keeps std::stol from overflowing a 64-bit long.
      return !s.empty() && s.size() <= 12 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(day) || !digits(kbps)) continue;
    days.push_back(DaySpeed{day, std::stol(kbps)});
  }
  // Keeps the last entries in the order received: of 32 days the first two are dropped.
  if (days.size() > kHistoryDays) days.erase(days.begin(), days.end() - kHistoryDays);
  return days;
}

// Fills placeholders in order, ignoring widths: "%ld of %02d%%" with 3 and 7 gives "3 of 7%". A
// placeholder without a value disappears, an unknown one is copied as it stands, and inserted
// values are not scanned again.
std::u16string FormatText(const std::u16string& format, const std::vector<std::u16string>& values) {
  std::u16string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != u'%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    if (format[i + 1] == u'%') {
      out += u'%';
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < format.size() && (format[end] == u'l' || (format[end] >= u'0' && format[end] <= u'9'))) ++end;
    if (end < format.size() && (format[end] == u's' || format[end] == u'd' || format[end] == u'u')) {
      if (next < values.size()) out += values[next];
      ++next;
      i = end;
    } else {
      out += format[i];
    }
  }
  return out;
}

CServiceRequest::CServiceRequest(std::vector<std::u16string> answers) : answerWords_(std::move(answers)) {
  // Comes after answerWords_ is filled, since a word may be delivered as soon as this is done.
  ServiceComms().Subscribe(this);
}

CServiceRequest::~CServiceRequest() { ServiceComms().Unsubscribe(this); }

bool CServiceRequest::Send(const std::u16string& request) { return ServiceComms().Send(request); }

bool CServiceRequest::Answered(std::u16string* word, std::u16string* argument) const {
  std::lock_guard<std::mutex> lock(lock_);
  if (answers_.empty()) return false;
  if (word) *word = answers_.front().first;
  if (argument) *argument = answers_.front().second;
  return true;
}

std::vector<std::pair<std::u16string, std::u16string>> CServiceRequest::Answers() const {
  std::lock_guard<std::mutex> lock(lock_);
  return answers_;
}

bool CServiceRequest::WaitFor(const std::u16string& word, std::uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(lock_);
  // The condition is tested before waiting, so an answer that is already stored returns at once. A
  // word not given to the constructor is never stored and runs into the timeout.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return std::any_of(answers_.begin(), answers_.end(), [&](const auto& answer) { return answer.first == word; });
  });
}

void CServiceRequest::OnServiceCommand(std::u16string word, std::u16string argument) {
  if (std::find(answerWords_.begin(), answerWords_.end(), word) == answerWords_.end()) return;
  {
    std::lock_guard<std::mutex> lock(lock_);
    answers_.emplace_back(std::move(word), std::move(argument));
  }
  // Notified after the lock is released, so the woken thread can take it straight away.
  changed_.notify_all();
}
