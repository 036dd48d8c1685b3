/*
 * Copies a file by filling a temporary one and renaming it over the destination, and offers small
 * helpers that delete files or inspect and change them. The temporary file lies in the
 * destination's folder because a rename works only within one file system. Errors leave as Win32
 * numbers made from errno, which the copy saves before its cleanup calls can change it.
 */
#include "platform/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"

namespace platform {

namespace {

bool Fail(std::uint32_t* error, int err) {
  if (error) *error = Win32FromErrno(err);
  return false;
}

bool CopyContent(int in, int out) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    // write may take less than offered: if 40000 of 65536 bytes went out, the next round offers
    // the remaining 25536.
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return false;
      done += put;
    }
  }
}

// Makes the rename itself durable. Failure is not reported, as the new file is already in place.
void SyncFolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  // Keeping the slash makes "/name" give "/" instead of an empty path.
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

}  // namespace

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
  std::string temp = to + ".XXXXXX";
  int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Fail(error, err);
  }
  // mkostemp creates the file with mode 0600, so the source's bits are set explicitly. The flush
  // must precede the rename, or a crash could leave the final name on incomplete content.
  bool ok = CopyContent(in, out) && ::fchmod(out, st.st_mode & 07777) == 0 && ::fsync(out) == 0;
  int err = errno;
  ::close(in);
  // The first error wins; a failed close counts only if all went well before.
  if (::close(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), to.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return Fail(error, err);
  }
  SyncFolderOf(to);
  return true;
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
  // A two-byte file can still match "#!".
  return (got == 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') ||
         (got >= 2 && head[0] == '#' && head[1] == '!');
}

bool IsSymbolicLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace platform
