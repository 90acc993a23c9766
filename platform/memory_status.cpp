/*
 * Asks sysconf for the installed memory and adds up two lines of a process's status file for its
 * private memory; both functions report failure as 0 rather than throwing a system error.
 */
#include "platform/memory_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace vesk {

std::uint64_t physicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 on failure, which would turn into a huge unsigned product.
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

std::uint64_t privateMemoryBytes(pid_t pid) {
  const std::string path =
      pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status";
  // Plain reads: the process may end while its file is read, and a stream would throw then.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  std::uint64_t kib = 0;
  bool found = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    // "RssAnon:    1234 kB"
    if (line.starts_with("RssAnon:") || line.starts_with("VmSwap:")) {
      std::uint64_t value = 0;
      bool digits = false;
      // Takes the first run of digits and stops at the character after it, here the space before
      // "kB".
      for (char c : line) {
        if (c >= '0' && c <= '9') {
          value = value * 10 + static_cast<std::uint64_t>(c - '0');
          digits = true;
        } else if (digits) {
          break;
        }
      }
      if (!digits) continue;
      kib += value;
      found = true;
    }
  }
  // The file counts in units of 1024 bytes: RssAnon 1000 and VmSwap 24 give 1024 * 1024 = 1048576.
  return found ? kib * 1024 : 0;
}

}  // namespace vesk
