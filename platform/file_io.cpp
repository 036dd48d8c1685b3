/*
 * Reads files whole or by their tail, replaces them in one step, and answers small questions about
 * paths, modes and file types. The three readers go through OpenRegularForReading, while the two
 * atomic writers and the copy hand a fill function to ReplaceFile, which owns the temporary file
 * from creation to rename. Failures reach the optional error pointer as Win32 numbers, converted
 * from errno unless a size limit was hit. No state is kept between calls.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <vector>

#include "platform/errors.h"
#include "platform/household_files.h"
#include "platform/types.h"

namespace platform {
namespace {

// Takes err by value, so a caller can save errno before its cleanup calls overwrite it; returning
// false lets callers report and leave in one statement.
bool Fail(std::uint32_t* error, int err) {
  if (error) *error = Win32FromErrno(err);
  return false;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  // A write may take only part of the data: if 65536 of 100000 bytes went out, the next round
  // starts at offset 65536 with 34464 left.
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool CopyContent(int in, int out) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(in, buffer, sizeof buffer);
    // A signal before any data arrived is no failure, so the read is simply repeated; this test
    // must precede the general one below.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (!WriteAll(out, buffer, static_cast<std::size_t>(got))) return false;
  }
}

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // The root is a special case because the text before its slash is empty: "/etc/a.ini" gives
  // "/etc", but "/a.ini" must give "/".
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Fills a temporary file beside `path`, flushes it with `mode` and renames it
// over `path`, then makes the rename itself durable.
bool ReplaceFile(const std::string& path, mode_t mode, const std::function<bool(int fd)>& fill, std::uint32_t* error) {
  std::string temp = path + ".XXXXXX";
  // The template is rewritten in place with the chosen name, which the later rename and unlink
  // rely on. The file starts as 0600, so nobody else can open it while it is being filled. Lying
  // in the target's folder keeps the rename within one file system.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(error, errno);
  // The order matters: the content and mode are flushed before the rename, or a crash could leave
  // the new name on an incomplete file. The chain stops at the first failure, so errno still
  // belongs to that step. Unlike a mode given at creation, fchmod is not narrowed by the umask.
  bool ok = fill(fd) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  int err = errno;
  // The descriptor is closed in either case, but a close error counts only when nothing failed
  // before it, so the first cause is the one reported.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return Fail(error, err);
  }
  // A rename is recorded in the folder, so the folder is flushed as well. This is best effort: the
  // new file is already in place, and the result stays true if the folder cannot be opened.
  int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}


// Opens without blocking on a FIFO or device; only regular files are handed back.
int OpenRegularForReading(const std::string& path, struct stat* st, int* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  // Checking the open descriptor, not the path, ensures that the file examined is the one that
  // will be read, even if the name is replaced meanwhile.
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    *err = S_ISDIR(st->st_mode) ? EISDIR : EACCES;
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string* content, std::uint32_t* error, std::uint64_t maxBytes) {
  struct stat st {};
  int openError = 0;
  int fd = OpenRegularForReading(path, &st, &openError);
  if (fd < 0) return Fail(error, openError);
  // Refuses an oversized file before any memory is allocated for it; the later checks cover a file
  // that grows during the read.
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    if (error) *error = ERROR_FILE_TOO_LARGE;
    return false;
  }
  // Sized from fstat plus room to notice growth; read on until the end.
  std::string data(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 4096, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      // Growth stops once the limit is passed. The test runs only when the buffer is full, so a
      // smaller overrun is left to the check after the loop: with a limit of 1000, a file growing
      // from 900 to 1500 bytes fits the 4996-byte buffer and is refused there.
      if (used > maxBytes) {
        ::close(fd);
        if (error) *error = ERROR_FILE_TOO_LARGE;
        return false;
      }
      data.resize(data.size() * 2);
    }
    ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(error, err);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (used > maxBytes) {
    if (error) *error = ERROR_FILE_TOO_LARGE;
    return false;
  }
  data.resize(used);
  *content = std::move(data);
  return true;
}

bool ReadFileTail(const std::string& path, std::uint64_t maxBytes, std::string* content, std::uint64_t* fileSize,
                  std::uint32_t* error) {
  struct stat st {};
  int openError = 0;
  int fd = OpenRegularForReading(path, &st, &openError);
  if (fd < 0) return Fail(error, openError);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0);
  const std::uint64_t want = size < maxBytes ? size : maxBytes;
  std::string data(static_cast<std::size_t>(want), '\0');
  std::size_t used = 0;
  while (used < data.size()) {
    // Reads at an explicit offset, so no seek is needed. For a size of 1000 and a limit of 300,
    // reading starts at 700; after 100 bytes it goes on at 800. Bytes appended after the fstat are
    // not included.
    ssize_t n = ::pread(fd, data.data() + used, data.size() - used, static_cast<off_t>(size - want + used));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(error, err);
    }
    if (n == 0) break;  // the file shrank meanwhile
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(used);
  *content = std::move(data);
  *fileSize = size;
  return true;
}

// Tries a real open instead of access(), which would judge by the real user rather than the
// effective one.
bool CanOpenForReading(const std::string& path) {
  struct stat st {};
  int err = 0;
  int fd = OpenRegularForReading(path, &st, &err);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& content, std::uint32_t* error) {
  mode_t mode = 0644;
  struct stat st {};
  // Keeps the set-id and sticky bits along with the ordinary permissions; 0644 applies only when
  // the path cannot be examined, as for a new file.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return ReplaceFile(path, mode, [&](int fd) { return WriteAll(fd, content.data(), content.size()); }, error);
}

bool WritePrivateFileAtomically(const std::string& path, const std::string& content, std::uint32_t* error) {
  // The mode is given, not kept: a file an earlier version left 0644 is closed up too.
  return ReplaceFile(path, 0600, [&](int fd) { return WriteAll(fd, content.data(), content.size()); }, error);
}

std::string FileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Meant for comparing, not parsing: 120 bytes, inode 7 and a modification time of 5 s and 30 ns
  // give "120:7:5.30", with the nanoseconds unpadded.
  return std::to_string(st.st_size) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

bool ShareWithLogReaders(int fd) {
  if (::geteuid() != 0) return false;
  std::vector<char> buffer(4096);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrnam_r("adm", &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  // The group changes first, so group read access is never opened to the previous group; the uid
  // of -1 leaves the owner alone.
  return ::fchown(fd, static_cast<uid_t>(-1), found->gr_gid) == 0 && ::fchmod(fd, 0640) == 0;
}

bool CopyFileAtomically(const std::string& from, const std::string& to, std::uint32_t* error) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(error, errno);
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Only regular files are copied: a FIFO or device would block or never end.
    int err = S_ISREG(st.st_mode) ? errno : EACCES;
    ::close(in);
    return Fail(error, err);
  }
  // The fill function runs before ReplaceFile returns, so the source descriptor it captured is
  // still open and can be closed afterwards.
  const bool copied = ReplaceFile(to, st.st_mode & 07777, [in](int out) { return CopyContent(in, out); }, error);
  ::close(in);
  return copied;
}

bool DeleteFileIfPresent(const std::string& path, std::uint32_t* error) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  return Fail(error, errno);
}

unsigned FileMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool SetFileMode(const std::string& path, unsigned mode) { return ::chmod(path.c_str(), mode) == 0; }

bool LooksExecutable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[4] = {};
  const ssize_t got = ::read(fd, head, sizeof head);
  ::close(fd);
  // The length is checked first because a short file leaves zeros in the rest of the array; a
  // script needs just two bytes, an ELF file all four.
  return (got == 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') ||
         (got >= 2 && head[0] == '#' && head[1] == '!');
}

bool IsSymbolicLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool IsPrivateFolder(const std::string& path) {
  // A trailing slash would make lstat follow a link at the name.
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Only write access matters here: 0755 passes, while 0775 fails on the group's write bit.
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::FILE* OpenLogForWriting(const std::string& path, bool append) {
  // O_TRUNC is left out on purpose: the file is emptied only after the checks below have accepted
  // it. O_NONBLOCK keeps a FIFO without a reader from hanging the open.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      (append ? ::lseek(fd, 0, SEEK_END) < 0 : ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return nullptr;
  }
  // Append mode serves both cases, as the truncation has already been done. On success the stream
  // owns the descriptor, so the caller closes only the stream.
  std::FILE* file = ::fdopen(fd, "ab");
  if (!file) ::close(fd);
  return file;
}

}  // namespace platform
