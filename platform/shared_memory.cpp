/*
 * Maps a named POSIX shared memory section into the process and releases it again. The methods
 * that open a section call Close first, so one object holds at most one mapping, and a failure
 * leaves it empty with the reason in error_. The object that created a section also removes its
 * name on Close; a reader just unmaps its view.
 */
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"

namespace platform {

SharedMemory::~SharedMemory() { Close(); }

SharedMemory::Result SharedMemory::Create(const std::string& name, std::size_t size) {
  Close();
  name_ = "/" + name;
  // O_EXCL makes creation atomic: of two processes racing for one name, one gets the section and
  // the other AlreadyExists.
  int fd = ::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    error_ = LastWin32Error();
    return errno == EEXIST ? Result::AlreadyExists : Result::Failed;
  }
  ::fchmod(fd, 0600);  // not widened by a lax umask either
  // A new section has length zero; touching a mapped page beyond its end would raise SIGBUS.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    error_ = LastWin32Error();
    ::close(fd);
    ::shm_unlink(name_.c_str());
    return Result::Failed;
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) {
    error_ = LastWin32Error();
    ::shm_unlink(name_.c_str());
    return Result::Failed;
  }
  data_ = p;
  size_ = size;
  // Set only after every step succeeded, so a Create that met AlreadyExists does not unlink the
  // other creator's name in Close.
  owner_ = true;
  return Result::Created;
}

SharedMemory::Result SharedMemory::Replace(const std::string& name, std::size_t size) {
  Close();
  ::shm_unlink(("/" + name).c_str());
  return Create(name, size);
}

SharedMemory::Result SharedMemory::OpenReadOnly(const std::string& name) {
  Close();
  name_ = "/" + name;
  int fd = ::shm_open(name_.c_str(), O_RDONLY, 0);
  if (fd < 0) {
    error_ = LastWin32Error();
    return Result::Failed;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_uid != ::geteuid()) {
    // Another user's section of this name is a plant, not this process's.
    error_ = st.st_uid != ::geteuid() ? 5u : st.st_size <= 0 ? 6u : LastWin32Error();
    ::close(fd);
    return Result::Failed;
  }
  void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) {
    error_ = LastWin32Error();
    return Result::Failed;
  }
  data_ = p;
  size_ = static_cast<std::size_t>(st.st_size);
  return Result::Opened;
}

void SharedMemory::Close() {
  if (data_) ::munmap(data_, size_);
  if (owner_) ::shm_unlink(name_.c_str());
  data_ = nullptr;
  size_ = 0;
  owner_ = false;
}

}  // namespace platform
