// DNS messages of the DNS test: the address query it sends and the parser
// of the reply's answers. The parser reads outside input: every count,
// length and compression pointer is checked against the datagram.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dns {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxAnswers = 20;
constexpr std::size_t kMaxNameLength = 255;
constexpr std::uint16_t kTypeAddress = 1;
constexpr std::uint16_t kTypeAlias = 5;
constexpr std::uint16_t kTypeAddress6 = 28;

// The host name as length-prefixed labels ending with a zero byte; false
// when a label is empty or longer than 63 bytes or the name longer than 255.
bool EncodeName(const std::string& host, std::vector<std::uint8_t>* encoded);
// Header (identifier, recursion desired, one question) and the question for
// a record of `type` (an IPv4 address unless told) of the host; false when
// the name cannot be encoded.
bool BuildQuery(std::uint16_t identifier, const std::string& host, std::vector<std::uint8_t>* message,
                std::uint16_t type = kTypeAddress);

struct Answer {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::uint32_t ttl = 0;
  std::uint16_t dataLength = 0;
  // Dotted address for type 1, compressed IPv6 text for type 28, else the
  // name at the start of the data.
  std::string data;
};

struct Reply {
  std::vector<Answer> answers;       // at most kMaxAnswers
  std::vector<std::string> addresses;  // of the records of the type asked for, as their data
  bool truncated = false;            // the answers ended before the count said
};

// Reads a possibly compressed name at `offset`; `consumed` is what it
// occupies there (up to its zero byte or its first pointer). False for a name
// that runs outside the message, loops, points forward, or is too long.
bool ReadName(const std::uint8_t* message, std::size_t size, std::size_t offset, std::string* name,
              std::size_t* consumed);

// Parses the answers of a reply to a query whose encoded question name was
// `questionNameSize` bytes long (answers begin after header, name and the
// four bytes of type and class). Parsing stops at the first answer that does
// not fit (also an address record of the wrong length); what was read before
// it is kept. `addresses` collects the data of the records of `askedType`.
Reply ParseReply(const std::uint8_t* message, std::size_t size, std::size_t questionNameSize,
                 std::uint16_t askedType = kTypeAddress);

}  // namespace dns
