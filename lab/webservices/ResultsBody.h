// Decoding of what the agents post: the results form body (type=, <table>.columns=,
// <table>.data= with quoted value lists) and multipart bodies.
#pragma once
#include <string>
#include <string_view>
#include <vector>

struct DecodedTable {
  std::string name;
  std::vector<std::string> columns;
  // Each row holds the value literals as posted ('text' with doubled apostrophes, or \0).
  std::vector<std::vector<std::string>> rows;
};

struct MultipartPart {
  std::string name;
  std::string fileName;
  std::string content;
};

// %XX sequences become bytes; "+" stays as it is (the agents encode spaces as %20).
std::string PercentDecode(std::string_view text);
// The tables of a results body, in the order their "type=" fields name them.
std::vector<DecodedTable> DecodeResultsBody(std::string_view body);
// A posted value literal without its quotes ('O''Brien' gives O'Brien); \0 stays as it is.
std::string UnquoteLiteral(std::string_view literal);
// Parts of a multipart body; an empty list when the boundary never appears.
std::vector<MultipartPart> ParseMultipart(std::string_view body, std::string_view boundary);
// The boundary parameter of a multipart content type, or "".
std::string BoundaryOf(std::string_view contentType);
