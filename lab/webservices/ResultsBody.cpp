/*
 * Decodes two kinds of request body. DecodeResultsBody splits a form-style body into fields,
 * percent-decodes the values and hands row data to SplitRows, giving tables whose cells are still
 * literals; UnquoteLiteral takes the quotes off one cell when a caller wants the plain text.
 * BoundaryOf reads the boundary from a content type, and ParseMultipart needs it to cut a body
 * into parts. Malformed input raises no error: fields or parts that do not fit are left out.
 */
#include "lab/webservices/ResultsBody.h"

#include <cctype>
#include <map>

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gives at least one piece and keeps empty ones: "a,,b" gives three. The pieces are views into
// text, which has to outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(separator, start);
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

// Rows are separated by CR LF and values by commas, both only outside quotes.
std::vector<std::vector<std::string>> SplitRows(std::string_view data) {
  // One row is open from the start, so a final CR LF leaves an empty row at the end, and empty
  // data gives a single empty row.
  std::vector<std::vector<std::string>> rows(1);
  std::string value;
  bool quoted = false;
  // Tells a blank row from one ending in a comma: "1," leaves this set and gives two values, "1"
  // and an empty one.
  bool rowHasValue = false;
  for (std::size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (quoted) {
      value.push_back(c);
      if (c == '\'') {
        if (i + 1 < data.size() && data[i + 1] == '\'') {
          // Both quotes are kept, so the cell stays a literal that UnquoteLiteral can undo.
          value.push_back('\'');
          ++i;
        } else {
          quoted = false;
        }
      }
      continue;
    }
    if (c == '\'') {
      quoted = true;
      value.push_back(c);
      rowHasValue = true;
    } else if (c == ',') {
      rows.back().push_back(std::move(value));
      value.clear();
      rowHasValue = true;
    } else if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') {
      if (rowHasValue) rows.back().push_back(std::move(value));
      value.clear();
      rowHasValue = false;
      rows.emplace_back();
      ++i;
    } else {
      value.push_back(c);
      rowHasValue = true;
    }
  }
  if (rowHasValue) rows.back().push_back(std::move(value));
  return rows;
}

}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A percent sign without two hex digits after it is copied as it stands. "%2C" becomes 2 * 16
    // + 12 = 44, a comma.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string UnquoteLiteral(std::string_view literal) {
  // Numbers and other unquoted text pass unchanged; the length check keeps a lone quote from
  // counting as both ends.
  if (literal.size() < 2 || literal.front() != '\'' || literal.back() != '\'') return std::string(literal);
  std::string text;
  for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
    text.push_back(literal[i]);
    // A doubled quote yields one, so 'it''s' becomes it's.
    if (literal[i] == '\'' && literal[i + 1] == '\'') ++i;
  }
  return text;
}

std::vector<DecodedTable> DecodeResultsBody(std::string_view body) {
  std::vector<DecodedTable> tables;
  std::map<std::string, std::size_t> index;
  // The returned reference points into the vector and is good only until another table is added.
  auto tableNamed = [&](const std::string& name) -> DecodedTable& {
    auto found = index.find(name);
    if (found != index.end()) return tables[found->second];
    index[name] = tables.size();
    tables.push_back(DecodedTable{name, {}, {}});
    return tables.back();
  };

  if (body.empty()) return tables;
  // Splitting comes before percent-decoding, so an encoded & inside a value does not end its
  // field.
  for (std::string_view field : Split(body, '&')) {
    std::size_t equals = field.find('=');
    if (equals == std::string_view::npos) continue;
    std::string key(field.substr(0, equals));
    std::string value = PercentDecode(field.substr(equals + 1));
    if (key == "type") {
      tableNamed(value);
      continue;
    }
    // The last dot separates the part, so "a.b.data" is the data of table "a.b".
    std::size_t dot = key.rfind('.');
    if (dot == std::string::npos) continue;
    std::string table = key.substr(0, dot);
    std::string part = key.substr(dot + 1);
    if (part == "columns") {
      DecodedTable& decoded = tableNamed(table);
      decoded.columns.clear();
      for (std::string_view column : Split(value, ',')) decoded.columns.emplace_back(column);
    } else if (part == "data") {
      tableNamed(table).rows = SplitRows(value);
    }
  }
  return tables;
}

std::string BoundaryOf(std::string_view contentType) {
  std::size_t at = contentType.find("boundary=");
  if (at == std::string_view::npos) return {};
  std::string_view boundary = contentType.substr(at + 9);
  std::size_t end = boundary.find(';');
  boundary = boundary.substr(0, end);
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
    boundary = boundary.substr(1, boundary.size() - 2);
  }
  return std::string(boundary);
}

std::vector<MultipartPart> ParseMultipart(std::string_view body, std::string_view boundary) {
  std::vector<MultipartPart> parts;
  if (boundary.empty()) return parts;
  const std::string delimiter = "--" + std::string(boundary);
  std::size_t at = body.find(delimiter);
  while (at != std::string_view::npos) {
    std::size_t start = at + delimiter.size();
    if (body.substr(start, 2) == "--") break;  // closing delimiter
    std::size_t headersEnd = body.find("\r\n\r\n", start);
    if (headersEnd == std::string_view::npos) break;
    std::size_t next = body.find("\r\n" + delimiter, headersEnd + 4);
    // A part with no delimiter after it is dropped, while the parts already read are returned.
    if (next == std::string_view::npos) break;

    std::string_view headers = body.substr(start, headersEnd - start);
    MultipartPart part;
    auto parameter = [&](const char* name) {
      std::string key = std::string(name) + "=\"";
      std::size_t p = headers.find(key);
      // "name=" must not match the tail of "filename=".
      while (p != std::string_view::npos && p > 0 && key[0] == 'n' && headers[p - 1] == 'e') {
        p = headers.find(key, p + 1);
      }
      if (p == std::string_view::npos) return std::string();
      std::size_t e = headers.find('"', p + key.size());
      return std::string(headers.substr(p + key.size(), e - p - key.size()));
    };
    part.name = parameter("name");
    part.fileName = parameter("filename");
    part.content = std::string(body.substr(headersEnd + 4, next - headersEnd - 4));
    parts.push_back(std::move(part));
    // Steps over the CR LF so that the next round starts on the delimiter itself.
    at = next + 2;
  }
  return parts;
}
