/*
 * Builds and takes apart the text of channel messages, without sending anything itself.
 */
#include "agent/comms/ServiceMessages.h"

#include <string>

#include "agent/comms/CServiceComms.h"
#include "platform/text.h"

namespace msg {

std::u16string Compose(const std::u16string& word, const std::u16string& argument) {
  return argument.empty() ? word : word + u" " + argument;
}

std::u16string ShowBalloon(long seconds, int icon, const std::u16string& text, const std::u16string& url) {
  // Seconds 10, icon 2 and text "Hi" without a URL give "SHOW_BALLOON 10|2|Hi". The text is not
  // escaped, so a "|" in it would add a field in BarFields.
  std::u16string argument = platform::Utf8ToUtf16(std::to_string(seconds) + "|" + std::to_string(icon) + "|") + text;
  if (!url.empty()) argument += u"|" + url;
  return Compose(kShowBalloon, argument);
}

std::u16string RegisterTest(const std::u16string& key, const std::u16string& text) {
  // The key must hold no blank: key "a b" with text "c" would be split back into "a" and "b c".
  return Compose(kRegisterTest, key + u" " + text);
}

std::vector<std::u16string> BarFields(const std::u16string& argument) {
  std::vector<std::u16string> fields;
  for (std::u16string_view field : platform::Split(argument, u'|')) fields.emplace_back(field);
  return fields;
}

void SplitRegisterTest(const std::u16string& argument, std::u16string* key, std::u16string* text) {
  // Key and text split like a message's word and argument: at the first blank.
  CServiceComms::SplitMessage(argument, *key, *text);
}

}  // namespace msg
