// The salt that the agent shares with its web services. It is a protected
// setting kept in a file of its own ($ROOT/etc/quorlane/salt), read at each use
// so a replaced file takes effect at once. Its bytes are never logged.
#pragma once
#include <cstddef>
#include <string>

inline constexpr std::size_t kSaltLength = 47;

std::string SaltFilePath();
// False when the file is missing, unreadable or not exactly 47 bytes long;
// `error` then tells why (without the salt's content).
bool ReadSharedSalt(std::string* salt, std::string* error);
