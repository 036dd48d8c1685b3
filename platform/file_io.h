// Whole-file reads and crash-safe whole-file replacement, for the agent's
// small text files (INI files and the like) and the files a software update swaps.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

// Reads the regular file into `content`. False with a Win32 error number when it
// cannot be opened or read, is no regular file (a FIFO would block the reader:
// 5) or holds more than maxBytes (223, ERROR_FILE_TOO_LARGE).
bool ReadWholeFile(const std::string& path, std::string* content, std::uint32_t* error = nullptr,
                   std::uint64_t maxBytes = UINT64_MAX);
// Reads at most the last maxBytes of the regular file into `content` and its
// whole size into `fileSize`, so a huge file costs no more memory than the bound.
bool ReadFileTail(const std::string& path, std::uint64_t maxBytes, std::string* content, std::uint64_t* fileSize,
                  std::uint32_t* error = nullptr);
// True when the path is a regular file that can be opened for reading.
bool CanOpenForReading(const std::string& path);
// Writes `content` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`, so readers see either the old or the new file, never
// a part of one. An existing file keeps its permission bits.
bool WriteFileAtomically(const std::string& path, const std::string& content, std::uint32_t* error = nullptr);
// Copies `from` to `to` the same way (overwriting), with the source's permission
// bits. Only regular files are copied.
bool CopyFileAtomically(const std::string& from, const std::string& to, std::uint32_t* error = nullptr);
// Deletes a file or link (never what a link points to); a missing one counts as deleted.
bool DeleteFileIfPresent(const std::string& path, std::uint32_t* error = nullptr);
// Permission bits of a file (0 when there is none), and setting them.
unsigned FileMode(const std::string& path);
bool SetFileMode(const std::string& path, unsigned mode);
// True when the file starts as a program does (an ELF header or "#!").
bool LooksExecutable(const std::string& path);
// True when something is at the path and it is a symbolic link.
bool IsSymbolicLink(const std::string& path);

// True when the path is a real folder (no link) owned by this process's user
// that no one else may write to: no other user can plant a file in it.
bool IsPrivateFolder(const std::string& path);
// Opens a log file for writing (truncated, or appended to), creating it 0644;
// a link, a second hard link or anything but a regular file at the path is
// refused, so a planted name cannot divert the writes. Null when refused.
std::FILE* OpenLogForWriting(const std::string& path, bool append);

}  // namespace platform
