// One file entry of the update description: the value of a file key is the
// version text, followed for a file that may be fetched by its size and
// SHA-256, and optionally the size and SHA-256 of its debug symbol file:
//
//   QuorlaneAgent=99.1.2.3, 1234567, <64 hex digits>[, <debug size>, <64 hex digits>]
//
// Readers that split the value at "." still find the version in it.
#pragma once
#include <cstdint>
#include <string>

struct ListedFile {
  std::string version;  // as listed, for logs and the hand-over file
  std::uint64_t size = 0;
  std::string sha256;  // lowercase hex; empty when the entry states none
  std::uint64_t debugSize = 0;
  std::string debugSha256;  // empty: no debug symbol file is listed

  // Splits a value; the fields after the version are checked by CanFetch.
  static ListedFile Parse(const std::string& value);
  // True when the entry pins a file that may be fetched: a four-part numeric
  // version, a size of 1 to `maxBytes` bytes and a SHA-256; else the reason.
  bool CanFetch(std::uint64_t maxBytes, std::string* why) const;
  bool HasDebugFile(std::uint64_t maxBytes) const;
};
