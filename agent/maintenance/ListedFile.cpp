/*
 * Turns the text of one entry into a ListedFile and decides whether the files it lists may be
 * fetched. Parse refuses nothing: a malformed size becomes 0 and a malformed hash becomes empty,
 * and CanFetch and HasDebugFile read both as not stated. The version is kept as written until
 * CanFetch tests its form.
 */
#include "agent/maintenance/ListedFile.h"

#include <cctype>
#include <vector>

namespace {

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool IsDecimal(const std::string& text, std::size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Lowercase 64 hex digits, or "" when the text is no SHA-256.
std::string Sha256Text(const std::string& text) {
  if (text.size() != 64) return {};
  std::string lower;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return lower;
}

// 0 doubles as the mark for unreadable text: "12a", "-5" and a 16-digit number all give 0.
std::uint64_t SizeOf(const std::string& text) {
  // At most 15 digits: no overflow, and far above any ceiling.
  return IsDecimal(text, 15) ? std::stoull(text) : 0;
}

// An empty part is no decimal, so "1..2.3" and "1.2.3." fail inside the loop, while "1.2.3" passes
// it and fails on the count.
bool IsFourPartVersion(const std::string& text) {
  std::size_t parts = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t dot = text.find('.', at);
    const std::string part = text.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    if (!IsDecimal(part, 9)) return false;
    ++parts;
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  return parts == 4;
}

}  // namespace

ListedFile ListedFile::Parse(const std::string& value) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = value.find(',', at);
    fields.push_back(Trimmed(value.substr(at, comma == std::string::npos ? std::string::npos : comma - at)));
    // The last field is pushed before the loop ends, so even an empty value yields one field and
    // fields[0] exists.
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  ListedFile listed;
  listed.version = fields[0];
  if (fields.size() >= 3) {
    listed.size = SizeOf(fields[1]);
    listed.sha256 = Sha256Text(fields[2]);
  }
  // Size and hash count only as a pair: a fourth field without a fifth is ignored.
  if (fields.size() >= 5) {
    listed.debugSize = SizeOf(fields[3]);
    listed.debugSha256 = Sha256Text(fields[4]);
  }
  return listed;
}

bool ListedFile::CanFetch(std::uint64_t maxBytes, std::string* why) const {
  if (!IsFourPartVersion(version)) {
    *why = "its entry has no four-part version";
    return false;
  }
  if (sha256.empty() || size == 0) {
    *why = "its entry states no size and SHA-256";
    return false;
  }
  if (size > maxBytes) {
    *why = "its entry states a size above the limit for program files";
    return false;
  }
  return true;
}

bool ListedFile::HasDebugFile(std::uint64_t maxBytes) const {
  return !debugSha256.empty() && debugSize > 0 && debugSize <= maxBytes;
}
