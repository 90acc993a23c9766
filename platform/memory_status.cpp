#include "platform/memory_status.h"

#include <unistd.h>

#include <fstream>
#include <string>

namespace vesk {

std::uint64_t physicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

std::uint64_t privateMemoryBytes(pid_t pid) {
  const std::string path =
      pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status";
  std::ifstream in(path);
  if (!in) return 0;
  std::uint64_t kib = 0;
  bool found = false;
  std::string line;
  while (std::getline(in, line)) {
    // "RssAnon:    1234 kB"
    if (line.rfind("RssAnon:", 0) == 0 || line.rfind("VmSwap:", 0) == 0) {
      const std::size_t digits = line.find_first_of("0123456789");
      if (digits == std::string::npos) continue;
      kib += std::stoull(line.substr(digits));
      found = true;
    }
  }
  return found ? kib * 1024 : 0;
}

}  // namespace vesk
