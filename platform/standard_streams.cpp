/*
 * Sends ordinary printed output to standard error while keeping the real standard output as a
 * separate descriptor, which writeToDescriptor() can fill past the stdio buffer.
 */
#include "platform/standard_streams.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace vesk {

int divertStandardOutputToError() {
  // Text already buffered has to leave through the old descriptor; flushed later, it would land on
  // standard error.
  std::fflush(stdout);
  // Starting at 3 keeps the duplicate off a standard stream number that happens to be closed.
  const int kept = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (kept < 0) return -1;
  while (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    if (errno != EINTR) return kept;
  }
  return kept;
}

bool writeToDescriptor(int fd, const std::string& text) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, std::min(left, kPiece));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    if (written <= 0) return false;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace vesk
