/*
 * Looks up and rewrites values in an INI file. A lookup goes through Load, which reads the whole
 * file and reuses the last parse if the content is unchanged, then searches the parsed section
 * line by line; the typed getters convert the text found. WriteString does not use that parse: it
 * edits the file's raw lines, so comments and blank lines survive, and replaces the file, which
 * the next lookup notices by its new content. One lock guards the path and another the cached
 * parse.
 */
#include "agent/foundation/CIni.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/file_io.h"
#include "platform/text.h"

namespace {

constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::size_t kMaxNumberText = 64;

std::string_view Trim(std::string_view text) {
  auto first = text.find_first_not_of(kBlanks);
  // A text of blanks alone has no last character to measure from, so it ends here as an empty
  // view.
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::string_view Dequote(std::string_view value) {
  // The size check keeps a lone quote from serving as both ends. Only one pair goes, and blanks
  // inside the quotes stay.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

// Splits into lines without their terminators ("\n" or "\r\n").
std::vector<std::string_view> SplitLines(std::string_view content) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    auto end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Stepping past the terminator means a final newline adds no empty last line, while "a\n\nb"
    // still gives three lines, the middle one empty.
    start = end + 1;
  }
  return lines;
}

bool IsComment(std::string_view trimmed) { return !trimmed.empty() && trimmed.front() == ';'; }

// The section name of a header line, or nothing when the line is no header.
std::optional<std::string_view> HeaderName(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.front() != '[') return std::nullopt;
  std::string_view inner = trimmed.substr(1);
  auto close = inner.find(']');
  // A missing "]" is tolerated and the rest of the line becomes the name. Text after the bracket
  // is ignored, so "[ Main ] x" gives "Main".
  if (close != std::string_view::npos) inner = inner.substr(0, close);
  return Trim(inner);
}

std::string_view KeyOf(std::string_view trimmed) {
  auto eq = trimmed.find('=');
  // A line without "=" is a key as a whole, and ValueOf gives it an empty value.
  return Trim(eq == std::string_view::npos ? trimmed : trimmed.substr(0, eq));
}

std::string_view ValueOf(std::string_view trimmed) {
  auto eq = trimmed.find('=');
  if (eq == std::string_view::npos) return {};
  // The split is at the first "=", so "a=b=c" has the value "b=c". Trimming comes before dequoting
  // because the quotes must be the outermost characters to be recognised.
  return Dequote(Trim(trimmed.substr(eq + 1)));
}

// Index range [first, last) of the body of the first section named `section`;
// first == npos when there is no such section.
struct SectionRange {
  std::size_t header = std::string_view::npos;
  std::size_t end = 0;
};

SectionRange FindSection(const std::vector<std::string_view>& lines, std::string_view section) {
  SectionRange range;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto name = HeaderName(Trim(lines[i]));
    if (!name) continue;
    // Once the section is found, the next header ends it whatever its name, even a repeat of the
    // same one.
    if (range.header != std::string_view::npos) {
      range.end = i;
      return range;
    }
    if (platform::EqualsNoCase(*name, section)) range.header = i;
  }
  range.end = lines.size();
  return range;
}

// The text must not be null; WriteString checks its arguments before calling this.
bool HasLineBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

}  // namespace

// The sections of one file content: each name's first section with its
// trimmed key/value lines (views into `content`), comments and blank lines left out.
struct CIni::Parsed {
  struct Section {
    std::string_view name;
    std::vector<std::string_view> entries;
  };
  std::string content;
  std::vector<Section> sections;

  void Index() {
    std::size_t current = std::string_view::npos;  // npos: outside any section, or in a duplicate
    for (std::string_view line : SplitLines(content)) {
      std::string_view trimmed = Trim(line);
      if (trimmed.empty() || IsComment(trimmed)) continue;
      if (auto name = HeaderName(trimmed)) {
        // A repeated section name switches collecting off until the next new header, so its
        // entries are dropped and not merged into the first. An index is kept instead of a pointer
        // because push_back may move the sections.
        current = Find(*name) ? std::string_view::npos : sections.size();
        if (current != std::string_view::npos) sections.push_back({*name, {}});
      } else if (current != std::string_view::npos) {
        sections[current].entries.push_back(trimmed);
      }
    }
  }
  const Section* Find(std::string_view name) const {
    for (const auto& section : sections)
      if (platform::EqualsNoCase(section.name, name)) return &section;
    return nullptr;
  }
};

CIni::CIni(const char* path) { SetPath(path); }

CIni::~CIni() = default;

void CIni::SetPath(const char* path) {
  // The cached parse need not be dropped here, since Load compares content and not paths. A null
  // path clears it, whereas an empty text still counts as a path for HasPath.
  std::lock_guard<std::mutex> guard(pathLock_);
  if (path)
    path_ = path;
  else
    path_.reset();
}

std::string CIni::GetPath() const {
  std::lock_guard<std::mutex> guard(pathLock_);
  return path_.value_or(std::string());
}

bool CIni::HasPath() const {
  std::lock_guard<std::mutex> guard(pathLock_);
  return path_.has_value();
}

bool CIni::ReadFile(std::string* content) const {
  return HasPath() && platform::ReadWholeFile(GetPath(), content, nullptr, kMaxFileBytes);
}

std::shared_ptr<const CIni::Parsed> CIni::Load() const {
  std::string content;
  if (!ReadFile(&content)) return nullptr;
  std::lock_guard<std::mutex> guard(cacheLock_);
  // The comparison is on the full text, so a rewrite with identical content costs no new parse.
  // Callers hold a shared pointer, which keeps their views valid when another thread replaces the
  // cache.
  if (cache_ && cache_->content == content) return cache_;
  auto parsed = std::make_shared<Parsed>();
  parsed->content = std::move(content);
  parsed->Index();  // after the move: the index points into this copy
  cache_ = parsed;
  return parsed;
}

bool CIni::Lookup(const char* section, const char* key, std::string* value) const {
  if (!section || !key) return false;
  auto parsed = Load();
  const Parsed::Section* found = parsed ? parsed->Find(Trim(section)) : nullptr;
  if (!found) return false;
  std::string_view wanted = Trim(key);
  // Entries are in file order, so the first of duplicate keys wins. A key present with an empty
  // value is a success: GetString then returns empty text and not its default.
  for (std::string_view entry : found->entries) {
    if (platform::EqualsNoCase(KeyOf(entry), wanted)) {
      *value = std::string(ValueOf(entry));
      return true;
    }
  }
  return false;
}

std::string CIni::GetString(const char* section, const char* key, const char* defaultValue) const {
  std::string value;
  if (Lookup(section, key, &value)) return value;
  return defaultValue ? defaultValue : "";
}

std::u16string CIni::GetStringW(const char* section, const char* key, const char16_t* defaultValue) const {
  std::string value;
  if (Lookup(section, key, &value)) return platform::Utf8ToUtf16(value);
  return defaultValue ? defaultValue : u"";
}

int CIni::GetInt(const char* section, const char* key, int defaultValue, int base) const {
  std::string value = GetString(section, key, "");
  // An empty value counts as missing here, but text that is no number does not: "abc" converts to
  // 0, not to the default.
  if (value.empty()) return defaultValue;
  return ConvertUnsigned(value.substr(0, kMaxNumberText), base);
}

bool CIni::GetBool(const char* section, const char* key, bool defaultValue) const {
  std::string value = GetString(section, key, "");
  if (value.empty()) return defaultValue;
  if (platform::EqualsNoCase(value, "true") || platform::EqualsNoCase(value, "yes")) return true;
  // Any other word has no leading digits and converts to 0, so "false" and "on" both read as
  // false.
  return ConvertUnsigned(value.substr(0, kMaxNumberText), 10) != 0;
}

int CIni::ConvertUnsigned(const std::string& text, int base) {
  if (base != 2 && base != 8 && base != 16) base = 10;
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // The prefix is skipped only when something follows it. A bare "0x" is read as the digit 0 and
  // stops at the "x".
  if (base == 16 && i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;

  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'z' ? c - 'a' + 10
                : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                       : 99;
    if (digit >= base) break;
    magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    // Capping at the 32-bit maximum after each digit keeps the next multiplication within 64 bits,
    // however many digits follow.
    if (magnitude > 0xFFFFFFFFull) {
      overflow = true;
      magnitude = 0xFFFFFFFFull;
    }
  }
  // A 32-bit unsigned conversion saturates on overflow whatever the sign.
  std::uint32_t result = static_cast<std::uint32_t>(magnitude);
  // Negation wraps modulo 2^32: "-5" becomes 0xFFFFFFFB and returns as -5. An overflowed number
  // skips it, so "4294967296" and "-4294967296" both return 0xFFFFFFFF, which is -1 as an int.
  if (negative && !overflow) result = 0u - result;
  return static_cast<int>(result);
}

bool CIni::ParseDecimal(const std::string& text, std::int64_t minimum, std::int64_t maximum, std::int64_t* value) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Far beyond any int64 bound asked for, and still exact.
  constexpr std::int64_t kCeiling = std::int64_t{1} << 62;
  std::int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > kCeiling) return false;
  }
  const std::int64_t number = negative ? -magnitude : magnitude;
  // Both bounds are inclusive, and value is written only on success. Text without digits arrives
  // here as 0 and passes if the range contains 0.
  if (number < minimum || number > maximum) return false;
  if (value) *value = number;
  return true;
}

bool CIni::IntOverflows(const char* section, const char* key) const {
  const std::string value = GetString(section, key, "");
  if (value.empty()) return false;
  // "2147483647" fits and gives false, "2147483648" gives true. A missing or empty value is no
  // overflow, because GetInt answers it with the default.
  return !ParseDecimal(value.substr(0, kMaxNumberText), INT32_MIN, INT32_MAX, nullptr);
}

void CIni::GetKeyNames(const char* section, std::vector<std::string>* names) const {
  names->clear();
  for (const std::string& line : GetSectionLines(section)) {
    auto eq = line.find('=');
    // Lines arrive trimmed, so "=" at position 0 means an empty name. Duplicate keys are listed
    // each time, although a lookup only sees the first.
    if (eq == std::string::npos || eq == 0) continue;
    names->emplace_back(Trim(std::string_view(line).substr(0, eq)));
  }
}

std::vector<std::string> CIni::GetSectionLines(const char* section) const {
  std::vector<std::string> result;
  auto parsed = section ? Load() : nullptr;
  const Parsed::Section* found = parsed ? parsed->Find(Trim(section)) : nullptr;
  // Lines are copied because the views would die with the parse. They are the trimmed lines as
  // written, quotes included.
  if (found) result.assign(found->entries.begin(), found->entries.end());
  return result;
}

std::size_t CIni::GetSection(const char* section, char* buffer, std::size_t size) const {
  std::vector<std::string> lines = GetSectionLines(section);
  if (!buffer) {
    std::size_t needed = 1;
    for (const auto& line : lines) needed += line.size() + 1;
    return needed;
  }
  if (size == 0) return 0;
  std::size_t used = 0;
  for (const auto& line : lines) {
    // The two extra bytes are this line's NUL and the final one. For "a=1" and "b=2" the size
    // needed is 9: that buffer takes both and returns 8, while a size of 8 takes only the first
    // and returns 4.
    if (used + line.size() + 1 + 1 > size) break;
    std::memcpy(buffer + used, line.data(), line.size());
    used += line.size();
    buffer[used++] = '\0';
  }
  buffer[used] = '\0';
  return used;
}

bool CIni::WriteString(const char* section, const char* key, const char* value) {
  const std::string path = GetPath();
  if (!HasPath() || !section || !key) return false;
  if (!value) value = "";
  // Names or values that would break the line structure are refused rather than written.
  if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value) || std::strchr(key, '=') ||
      std::strchr(section, ']') || Trim(key).empty())
    return false;

  std::string content;
  std::uint32_t error = 0;
  // A missing file starts from empty content. Any other failure, such as a file over the size
  // limit, must stop here, or the existing file would be replaced by one holding just this entry.
  if (!platform::ReadWholeFile(path, &content, &error, kMaxFileBytes) && error != 2 /* file not found */) return false;
  // A single CRLF anywhere makes the whole file CRLF on writing, so mixed endings come out
  // uniform.
  const std::string eol = content.find("\r\n") != std::string::npos ? "\r\n" : "\n";

  std::vector<std::string> lines;
  for (std::string_view line : SplitLines(content)) lines.emplace_back(line);
  // These views point into lines, so they must not be used once lines has been changed; each edit
  // below is the last step of its branch.
  std::vector<std::string_view> views(lines.begin(), lines.end());
  const std::string entry = std::string(Trim(key)) + "=" + value;

  SectionRange range = FindSection(views, Trim(section));
  if (range.header == std::string_view::npos) {
    lines.push_back("[" + std::string(Trim(section)) + "]");
    lines.push_back(entry);
  } else {
    std::size_t insertAt = range.header + 1;
    bool replaced = false;
    for (std::size_t i = range.header + 1; i < range.end; ++i) {
      std::string_view trimmed = Trim(views[i]);
      if (trimmed.empty()) continue;
      // Moves past each non-blank line, comments included, so a new entry lands before the blank
      // lines that separate the next section. With the header at 0, "a=1" at 1 and a blank at 2,
      // it goes in at 2.
      insertAt = i + 1;
      // Stops at the first match, the same duplicate that Lookup would return. The whole line is
      // replaced, so the key takes the caller's spelling.
      if (!IsComment(trimmed) && platform::EqualsNoCase(KeyOf(trimmed), Trim(key))) {
        lines[i] = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), entry);
  }

  std::string out;
  for (const auto& line : lines) out += line + eol;
  return platform::WriteFileAtomically(path, out);
}
