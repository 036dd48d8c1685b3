// MD5 digest texts (32 lowercase hex digits) of a buffer or of a file.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/types.h"

class CMD5Checksum {
 public:
  static std::string GetMD5(const void* data, std::size_t length);
  static std::string GetMD5(std::string_view bytes) { return GetMD5(bytes.data(), bytes.size()); }
  // Reads the file in 1024-byte pieces. A file that cannot be opened or read
  // gives the Win32 error as an HRESULT and leaves `digest` empty.
  static HRESULT GetFileMD5(const std::string& path, std::string* digest);
};
