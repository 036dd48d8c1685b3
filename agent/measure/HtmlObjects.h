// The object search of the web page test: the addresses of the objects a
// page refers to with src="..." attributes, resolved against the page's
// address. The page is outside input; the search is linear in its length.
#pragma once
#include <string>
#include <vector>

namespace html {

constexpr std::size_t kMaxQuoteDistance = 8;    // from the start of "src=" to the opening quote
constexpr std::size_t kMaxValueLength = 500;    // from the opening to the closing quote
constexpr std::size_t kMaxExtensionLength = 5;  // text after the candidate's last "."

// The page's address without its file name and without a trailing "/".
std::string BaseAddress(const std::string& pageAddress);
// The object addresses in the order found, duplicates kept.
std::vector<std::string> FindObjects(const std::string& page, const std::string& pageAddress);

}  // namespace html
