// errno and libc failures mapped to the Win32 and Winsock numbers the agent
// reports, and the message text for every number it posts.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// errno to a Win32 file/system error (ENOENT 2, EACCES 5, ENOSPC 112 ...).
std::uint32_t Win32FromErrno(int err);
// errno to a Winsock error (ETIMEDOUT 10060, ECONNREFUSED 10061 ...).
std::uint32_t WinsockFromErrno(int err);
// The system's message text for a Win32, Winsock or WinInet number, without a
// trailing line end; an unknown number gives "Unknown error <n>".
std::string SystemMessage(std::uint32_t code);
// Win32FromErrno of the current errno.
std::uint32_t LastWin32Error();

}  // namespace platform
