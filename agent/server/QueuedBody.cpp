/*
 * Packs a results body with its destination address into one text, takes such a text apart again,
 * and checks whether a body looks like a results post. Split reverses Compose as long as the
 * address holds no line break. HasResultsShape works on the still encoded bytes and expects the
 * body alone, so a stored text has to go through Split first.
 */
#include "agent/server/QueuedBody.h"

namespace queued_body {

namespace {

constexpr std::string_view kDestination = "Destination: ";

// The value of the form field `name` ("" when absent); fields are '&'-separated.
bool FieldValue(std::string_view body, std::string_view name, std::string_view* value) {
  std::size_t at = 0;
  while (at <= body.size()) {
    std::size_t end = body.find('&', at);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view field = body.substr(at, end - at);
    // The "=" must follow the name directly, so a longer field name with the same beginning does
    // not match. If a field occurs twice, the first one wins; if it is absent, *value is left
    // untouched.
    if (field.size() > name.size() && field.compare(0, name.size(), name) == 0 && field[name.size()] == '=') {
      *value = field.substr(name.size() + 1);
      return true;
    }
    at = end + 1;
  }
  return false;
}

// True when the encoded column list ("a%2Cb%2Cc") holds `column`.
bool HasColumn(std::string_view columns, std::string_view column) {
  constexpr std::string_view kComma = "%2C";
  std::size_t at = 0;
  while (true) {
    const std::size_t end = columns.find(kComma, at);
    // Compares whole entries: in "my_agent_id%2Cts" the column "agent_id" is not found.
    if (columns.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at) == column) return true;
    if (end == std::string_view::npos) return false;
    at = end + kComma.size();
  }
}

bool TableWithAgentId(std::string_view body, std::string_view table) {
  std::string_view columns;
  std::string_view data;
  const std::string name(table);
  return FieldValue(body, name + ".columns", &columns) && FieldValue(body, name + ".data", &data) &&
         !data.empty() && HasColumn(columns, "agent_id");
}

}  // namespace

std::string Compose(std::string_view url, std::string_view body) {
  std::string stored;
  stored.reserve(kDestination.size() + url.size() + 1 + body.size());
  stored.append(kDestination).append(url).append("\n").append(body);
  return stored;
}

void Split(std::string_view stored, std::string* url, std::string* body) {
  url->clear();
  // Cuts at the first line break, so later ones stay part of the body.
  const std::size_t lineEnd = stored.find('\n');
  // Without both the prefix and a line break the whole text is body, and the cleared url tells the
  // caller that no address was kept.
  if (stored.compare(0, kDestination.size(), kDestination) != 0 || lineEnd == std::string_view::npos) {
    body->assign(stored);
    return;
  }
  url->assign(stored.substr(kDestination.size(), lineEnd - kDestination.size()));
  body->assign(stored.substr(lineEnd + 1));
}

bool HasResultsShape(std::string_view body) {
  if (body.compare(0, 5, "type=") != 0) return false;
  // Everything the agent posts is URL-encoded: no spaces, controls or high bytes.
  for (unsigned char c : body) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  // One of the two tables is enough, provided it has non-empty data and an agent_id column.
  return TableWithAgentId(body, "session") || TableWithAgentId(body, "env");
}

}  // namespace queued_body
