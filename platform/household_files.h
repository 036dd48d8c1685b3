// Files that hold a household's data (queue, spool, speed history, reports,
// logs) are never world-readable. Implemented with the file helpers in file_io.cpp.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// WriteFileAtomically for a file that is the owner's alone (0600), whatever
// mode an earlier version left on it.
bool WritePrivateFileAtomically(const std::string& path, const std::string& content, std::uint32_t* error = nullptr);
// Hands an open log file to group adm with mode 0640, as the system's logs
// are, when this process may (root) and the group exists; false otherwise.
bool ShareWithLogReaders(int fd);
// Size, inode and change time of a regular file as one text, "" when there is
// none: two stamps differ when the file was replaced or written between them.
std::string FileStamp(const std::string& path);

}  // namespace platform
