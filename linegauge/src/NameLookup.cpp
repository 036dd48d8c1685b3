/*
 * Wraps the eventfd calls with which a look-up thread wakes the service waiting for its answer.
 */
#include "NameLookup.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace linegauge::lookup {

namespace {
boost::system::error_code LastError() { return {errno, boost::system::system_category()}; }
}  // namespace

int MakeSignal(boost::system::error_code& error) {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) error = LastError();
  return fd;
}

int CopySignal(int fd, boost::system::error_code& error) {
  // Both descriptors refer to the same eventfd counter, so each side can close its own without
  // closing the other's.
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) error = LastError();
  return copy;
}

void Raise(int fd) {
  const std::uint64_t one = 1;
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void CloseSignal(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace linegauge::lookup
