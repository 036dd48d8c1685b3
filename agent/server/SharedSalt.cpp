/*
 * Locates the salt file and reads it whole, accepting it only at its exact length. On failure the
 * salt is left empty and the reason goes to `error`, which is not touched on success.
 */
#include "agent/server/SharedSalt.h"

#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/text.h"

std::string SaltFilePath() { return platform::paths::EtcFolder() + "salt"; }

bool ReadSharedSalt(std::string* salt, std::string* error) {
  salt->clear();
  const std::string path = SaltFilePath();
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // Fetched before any other call, since a later one could change the last error.
    std::uint32_t code = platform::LastWin32Error();
    *error = platform::Format("Cannot read the salt file '%s', error %u (%s)", path.c_str(), code,
                              platform::SystemMessage(code).c_str());
    return false;
  }
  // One byte more than a valid salt is enough to tell that the file is too long.
  std::string content(kSaltLength + 1, '\0');
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  // Shrinks the buffer to what was really read. A 47-byte salt followed by a newline reads as 48
  // bytes and is refused.
  content.resize(static_cast<std::size_t>(file.gcount()));
  if (content.size() != kSaltLength) {
    *error = platform::Format("The salt file '%s' does not hold %zu bytes", path.c_str(), kSaltLength);
    return false;
  }
  *salt = std::move(content);
  return true;
}
