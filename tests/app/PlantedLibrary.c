/* Stands in for a library a user leaves in a folder where root runs a tool:
   when a loader picks it up, its constructor leaves a mark in the current folder. */
#include <fcntl.h>
#include <unistd.h>

__attribute__((constructor)) static void LeaveMark(void) {
  int fd = open("planted-library-ran", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) close(fd);
}
