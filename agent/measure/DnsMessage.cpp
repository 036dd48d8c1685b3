/*
 * Builds DNS queries and decodes the answers of replies, working directly on the bytes of the
 * datagram. BuildQuery relies on EncodeName for the question, and ParseReply relies on ReadName
 * for owner names and for names inside record data. The size of the encoded question name links
 * the two directions: ParseReply needs it to find where the answers begin. Nothing is kept between
 * calls.
 */
#include "agent/measure/DnsMessage.h"

#include <arpa/inet.h>

#include <string_view>

namespace dns {

namespace {

constexpr std::uint8_t kPointerMark = 0xC0;
constexpr std::size_t kMaxLabel = 63;

// DNS numbers travel with the high byte first, whatever the byte order of the machine. The caller
// makes sure that two bytes are there.
std::uint16_t Read16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

void Append16(std::vector<std::uint8_t>* out, std::uint16_t value) {
  out->push_back(static_cast<std::uint8_t>(value >> 8));
  out->push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

// "example.com" becomes 7, "example", 3, "com", 0, which is 13 bytes. A doubled dot gives an empty
// label and fails, as does a lone dot. After a failure the output may hold a partial name.
bool EncodeName(const std::string& host, std::vector<std::uint8_t>* encoded) {
  encoded->clear();
  std::string_view rest(host);
  // One trailing dot names the root and is allowed.
  if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  if (rest.empty()) return false;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabel) return false;
    encoded->push_back(static_cast<std::uint8_t>(label.size()));
    encoded->insert(encoded->end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  encoded->push_back(0);
  // The 255 bytes include the length bytes and the closing zero, not just the text.
  return encoded->size() <= kMaxNameLength;
}

bool BuildQuery(std::uint16_t identifier, const std::string& host, std::vector<std::uint8_t>* message,
                std::uint16_t type) {
  std::vector<std::uint8_t> name;
  // Encoded before the message is cleared, so a bad name leaves the caller's buffer untouched.
  if (!EncodeName(host, &name)) return false;
  message->clear();
  Append16(message, identifier);
  message->push_back(1);  // recursion desired
  message->push_back(0);
  Append16(message, 1);  // one question
  // The answer, authority and additional counts, all zero in this query.
  Append16(message, 0);
  Append16(message, 0);
  Append16(message, 0);
  message->insert(message->end(), name.begin(), name.end());
  Append16(message, type);
  Append16(message, 1);  // internet
  return true;
}

bool ReadName(const std::uint8_t* message, std::size_t size, std::size_t offset, std::string* name,
              std::size_t* consumed) {
  name->clear();
  *consumed = 0;
  std::size_t at = offset;
  bool jumped = false;
  std::size_t encodedLength = 0;  // as the name would be written out uncompressed
  for (;;) {
    if (at >= size) return false;
    const std::uint8_t length = message[at];
    if ((length & kPointerMark) == kPointerMark) {
      if (at + 1 >= size) return false;
      // The low 14 bits are an offset from the start of the message: 0xC00C points to byte 12,
      // just after the header.
      const std::size_t target = static_cast<std::size_t>(Read16(message + at) & 0x3FFF);
      // Only the first pointer fixes consumed, since the record goes on right behind it, however
      // many jumps follow.
      if (!jumped) *consumed = at + 2 - offset;
      // Only backwards: a pointer to itself or further on could loop.
      if (target >= at) return false;
      jumped = true;
      at = target;
      continue;
    }
    if (length & kPointerMark) return false;  // 0x40 and 0x80 label kinds are not in use
    if (length == 0) {
      if (!jumped) *consumed = at + 1 - offset;
      return encodedLength + 1 <= kMaxNameLength;
    }
    if (at + 1 + length > size) return false;
    encodedLength += 1u + length;
    // This also ends loops that the backward rule lets through, where labels lead on to a pointer
    // back to their own start: each round adds to the length until it passes 255.
    if (encodedLength + 1 > kMaxNameLength) return false;
    if (!name->empty()) name->push_back('.');
    name->append(reinterpret_cast<const char*>(message + at + 1), length);
    at += 1u + length;
  }
}

Reply ParseReply(const std::uint8_t* message, std::size_t size, std::size_t questionNameSize,
                 std::uint16_t askedType) {
  Reply reply;
  if (size < kHeaderSize) {
    reply.truncated = true;
    return reply;
  }
  const std::size_t count = Read16(message + 6);
  // For "example.com" this is 12 + 13 + 4 = 29. The question is skipped by size and not compared
  // with the one sent.
  std::size_t at = kHeaderSize + questionNameSize + 4;
  // Answers beyond the twentieth are ignored without marking the reply as truncated.
  for (std::size_t i = 0; i < count && i < kMaxAnswers; ++i) {
    Answer answer;
    std::size_t consumed = 0;
    if (!ReadName(message, size, at, &answer.name, &consumed)) {
      reply.truncated = true;
      break;
    }
    at += consumed;
    // The fixed part of a record: type, class, four bytes of time to live, and data length.
    if (at + 10 > size) {
      reply.truncated = true;
      break;
    }
    answer.type = Read16(message + at);
    answer.klass = Read16(message + at + 2);
    // Widened before the shift, because a 16-bit value is promoted to a signed int and its top bit
    // would land in the sign.
    answer.ttl = (static_cast<std::uint32_t>(Read16(message + at + 4)) << 16) | Read16(message + at + 6);
    answer.dataLength = Read16(message + at + 8);
    at += 10;
    if (at + answer.dataLength > size) {
      reply.truncated = true;
      break;
    }
    if (answer.type == kTypeAddress) {
      if (answer.dataLength != 4) {
        reply.truncated = true;
        break;
      }
      const std::uint8_t* a = message + at;
      answer.data = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
                    std::to_string(a[3]);
    } else if (answer.type == kTypeAddress6) {
      if (answer.dataLength != 16) {
        reply.truncated = true;
        break;
      }
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(AF_INET6, message + at, text, sizeof text);
      answer.data = text;
    } else if (answer.dataLength > 0) {
      // The name at the start of the data (an alias's canonical name); data
      // of other kinds may not hold one, which leaves the text empty.
      std::size_t nameBytes = 0;
      // The end of the data is passed as the message size, so the name cannot run into the next
      // record, while pointers back to earlier names still work.
      if (!ReadName(message, at + answer.dataLength, at, &answer.data, &nameBytes)) answer.data.clear();
    }
    // An alias met on the way to an address is kept in answers but not here. The copy must come
    // before the answer is moved below.
    if (answer.type == askedType) reply.addresses.push_back(answer.data);
    // The next record starts after this one's data, whatever its kind.
    at += answer.dataLength;
    reply.answers.push_back(std::move(answer));
  }
  return reply;
}

}  // namespace dns
