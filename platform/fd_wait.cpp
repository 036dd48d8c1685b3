/*
 * Waits on descriptors with poll and provides an eventfd that, once set, stays readable until
 * cleared, so a Set made before the wait begins still ends it.
 */
#include "platform/fd_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

int WaitAny(std::vector<WaitEntry>& entries, int timeoutMs) {
  std::vector<pollfd> polled(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) polled[i] = pollfd{entries[i].fd, POLLIN, 0};
  int n = 0;
  do {
    n = ::poll(polled.data(), polled.size(), timeoutMs);
  } while (n < 0 && errno == EINTR);
  // poll reports hang-ups and errors without being asked, so any nonzero revents counts as ready.
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].ready = n > 0 && polled[i].revents != 0;
  return n;
}

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeEvent::~WakeEvent() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeEvent::Set() {
  const std::uint64_t one = 1;
  if (fd_ < 0) return;
  const ssize_t n = ::write(fd_, &one, sizeof one);
  (void)n;  // a full counter is still set
}

void WakeEvent::Clear() {
  std::uint64_t value = 0;
  if (fd_ < 0) return;
  // One read resets the counter to 0, however many Sets came before.
  const ssize_t n = ::read(fd_, &value, sizeof value);
  (void)n;  // nothing to read: already clear
}

}  // namespace platform
