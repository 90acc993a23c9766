#pragma once

#include <sys/types.h>

#include <cstdint>

namespace vesk {

// Installed physical memory in bytes (sysconf); 0 when unknown.
std::uint64_t physicalMemoryBytes();

// Private memory a process uses, in bytes: its anonymous resident pages plus what is swapped
// out, from /proc/<pid>/status. pid 0 means this process. 0 when it cannot be read.
std::uint64_t privateMemoryBytes(pid_t pid = 0);

}  // namespace vesk
