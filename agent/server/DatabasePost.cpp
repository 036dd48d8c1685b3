/*
 * Keeps common values and tables of result rows in memory and turns the tables into one form body
 * for posting. The numeric setters render their value as decimal text and pass it to the matching
 * text setter, which takes the lock; the numeric getters parse that text back. Cells are stored
 * already quoted, so BuildPostBody joins them as they are while GetResult has to strip the
 * apostrophes. Common values reach the body only by being copied into a cell, when a result is set
 * with useCommon. The mutex is not recursive, so code that holds it must not call a public method
 * that locks.
 */
#include "agent/server/DatabasePost.h"

#include <cinttypes>
#include <cstdlib>

#include "agent/server/CURLEncode.h"
#include "platform/text.h"

namespace {

std::u16string Widen(const std::string& ascii) { return platform::Utf8ToUtf16(ascii); }

// SQL-style literal: apostrophes doubled, the whole enclosed in apostrophes.
std::u16string Quoted(const std::u16string& text) {
  std::u16string quoted = u"'";
  for (char16_t unit : text) {
    quoted.push_back(unit);
    // The second push doubles an apostrophe from the text: O'Neil becomes 'O''Neil'.
    if (unit == u'\'') quoted.push_back(u'\'');
  }
  quoted.push_back(u'\'');
  return quoted;
}

template <typename Value>
Value ParseDecimal(const std::u16string& text, Value (*convert)(const char*, char**, int)) {
  // A missing value arrives here as empty text and reads as 0, so callers cannot tell it from a
  // stored 0.
  if (text.empty()) return 0;
  std::string narrow = platform::Utf16ToUtf8(text);
  // No end pointer is passed, so trailing text is ignored ("12abc" gives 12) and text without
  // leading digits gives 0. Out-of-range numbers are clamped to the limits of the type by strtol
  // and strtoll.
  return convert(narrow.c_str(), nullptr, 10);
}

}  // namespace

// Two characters, a backslash and the digit 0, not a NUL character.
const std::u16string DatabasePost::kNoValue = u"\\0";

DatabasePost::DatabasePost() { SetName("DatabasePost"); }

DatabasePost& ResultsStore() {
  // Built on the first call; C++ guarantees that concurrent first calls still construct a single
  // object.
  static DatabasePost store;
  return store;
}

void DatabasePost::SetCommonText(const std::string& name, const std::u16string& text, int kind, int flag) {
  std::lock_guard<std::mutex> hold(lock_);
  // Replaces the whole entry, so the kind and flag of an earlier value under this name are lost
  // too.
  common_[name] = CommonValue{text, kind, flag};
}

void DatabasePost::SetCommonULong(const std::string& name, std::uint32_t value, int flag) {
  SetCommonText(name, Widen(std::to_string(value)), kCommonULong, flag);
}

void DatabasePost::SetCommonInt64(const std::string& name, std::int64_t value, int flag) {
  SetCommonText(name, Widen(std::to_string(value)), kCommonInt64, flag);
}

std::u16string DatabasePost::GetCommonText(const std::string& name) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = common_.find(name);
  return it == common_.end() ? std::u16string() : it->second.text;
}

long DatabasePost::GetCommonLong(const std::string& name) const {
  return ParseDecimal<long>(GetCommonText(name), &std::strtol);
}

std::int64_t DatabasePost::GetCommonInt64(const std::string& name) const {
  return ParseDecimal<long long>(GetCommonText(name), &std::strtoll);
}

void DatabasePost::RemoveCommon(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  common_.erase(name);
}

DatabasePost::CommonMap DatabasePost::CopyCommon() const {
  std::lock_guard<std::mutex> hold(lock_);
  // Returns a copy, so the caller can walk it without the lock and does not see later changes.
  return common_;
}

void DatabasePost::SetResult(const std::string& table, int row, const std::string& column,
                             const std::u16string& text, bool useCommon) {
  std::lock_guard<std::mutex> hold(lock_);
  SetResultLocked(table, row, column, text, useCommon);
}

// The caller must hold lock_. The text is taken by value because it may be replaced by a common
// value and is then quoted in place.
void DatabasePost::SetResultLocked(const std::string& table, int row, const std::string& column,
                                   std::u16string text, bool useCommon) {
  if (useCommon) {
    auto common = common_.find(column);
    // The column name doubles as the key of the common value. A common value that exists wins over
    // the text passed in; otherwise that text stays.
    if (common != common_.end()) text = common->second.text;
  }
  // Runs after the common value is taken over, so a common text equal to kNoValue also stays bare.
  // Numbers are quoted like any other text: 42 is stored as '42'.
  if (text != kNoValue) text = Quoted(text);

  auto found = tables_.find(table);
  if (found == tables_.end()) {
    tables_[table].push_back(Row{{column, std::move(text)}});
    return;
  }
  std::vector<Row>& rows = found->second;
  // Row 0 and negative rows write to row 1, whereas GetResult answers them with empty text.
  const std::size_t wanted = row < 1 ? 1 : static_cast<std::size_t>(row);
  if (rows.size() < wanted) {
    // With 2 rows present and row 4 wanted, the table grows to 4 rows: row 3 stays without cells
    // and the new cell goes into row 4.
    rows.resize(wanted);
    rows.back()[column] = std::move(text);
    return;
  }
  rows[wanted - 1][column] = std::move(text);
}

void DatabasePost::SetResultLong(const std::string& table, int row, const std::string& column,
                                 std::int32_t value, bool useCommon) {
  SetResult(table, row, column, Widen(std::to_string(value)), useCommon);
}

void DatabasePost::SetResultDouble(const std::string& table, int row, const std::string& column, double value,
                                   bool useCommon) {
  // "%f" writes six decimals, so 1.5 is stored as '1.500000'.
  SetResult(table, row, column, Widen(platform::Format("%f", value)), useCommon);
}

void DatabasePost::SetResultInt64(const std::string& table, int row, const std::string& column,
                                  std::int64_t value, bool useCommon) {
  SetResult(table, row, column, Widen(std::to_string(value)), useCommon);
}

int DatabasePost::RowCount(const std::string& table) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = tables_.find(table);
  return found == tables_.end() ? 0 : static_cast<int>(found->second.size());
}

std::u16string DatabasePost::GetResult(const std::string& table, int row, const std::string& column) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = tables_.find(table);
  if (found == tables_.end() || row < 1 || static_cast<std::size_t>(row) > found->second.size()) return {};
  const Row& cells = found->second[static_cast<std::size_t>(row) - 1];
  auto cell = cells.find(column);
  if (cell == cells.end()) return {};
  std::u16string text;
  for (char16_t unit : cell->second) {
    // Drops apostrophes that belong to the text as well as the enclosing ones: a stored 'O''Neil'
    // comes back as ONeil.
    if (unit != u'\'') text.push_back(unit);
  }
  return text;
}

void DatabasePost::ClearTable(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  if (name.empty()) {
    tables_.clear();
  } else {
    tables_.erase(name);
  }
}

// Writes the type fields of all tables first, then a columns and a data field per table. Both
// loops walk the map backwards, so "session" comes before "env". An empty store gives an empty
// body.
std::string DatabasePost::BuildPostBody() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::string body;
  for (auto table = tables_.rbegin(); table != tables_.rend(); ++table) {
    body += "type=" + platform::ToLowerAscii(table->first) + "&";
  }
  for (auto table = tables_.rbegin(); table != tables_.rend(); ++table) {
    const std::string name = platform::ToLowerAscii(table->first);
    const std::vector<Row>& rows = table->second;

    // Every row of a table is expected to hold the first row's columns.
    std::string columns;
    // front() is valid because a table is created together with its first row and is only ever
    // erased whole. Row is a sorted map, so rows with the same columns list their cells in the
    // order of this column list.
    for (const auto& cell : rows.front()) {
      if (!columns.empty()) columns += ",";
      columns += platform::ToLowerAscii(cell.first);
    }
    body += name + ".columns=" + CURLEncode::Encode(std::string_view(columns)) + "&";

    std::u16string data;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Separates rows, with none after the last. Two rows with the columns a and b give '1','2'
      // CRLF '3','4' before encoding.
      if (i > 0) data += u"\r\n";
      bool first = true;
      for (const auto& cell : rows[i]) {
        if (!first) data += u",";
        data += cell.second;
        first = false;
      }
    }
    // The data is encoded as one piece, so the separators between cells and rows go through the
    // encoder along with the cell text.
    body += name + ".data=" + CURLEncode::Encode(std::u16string_view(data));
    if (std::next(table) != tables_.rend()) body += "&";
  }
  return body;
}
