// Whole-file copies for the software update: the destination is replaced in
// one rename, so it holds either its old or its new content, never a part.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// Copies `from` to `to` (overwriting) with the source's permission bits,
// flushed to disk before and after the rename. False with a Win32 error number.
bool CopyFileAtomically(const std::string& from, const std::string& to, std::uint32_t* error = nullptr);
// Deletes a file or link; a missing one counts as deleted.
bool DeleteFileIfPresent(const std::string& path, std::uint32_t* error = nullptr);
// Permission bits of a file (0 when there is none), and setting them.
unsigned FileMode(const std::string& path);
bool SetFileMode(const std::string& path, unsigned mode);
// True when the file starts as a program does (an ELF header or "#!").
bool LooksExecutable(const std::string& path);
// True when something is at the path and it is a symbolic link.
bool IsSymbolicLink(const std::string& path);

}  // namespace platform
