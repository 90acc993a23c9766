/*
 * Owns one descriptor of a regular file and reads from it by explicit offset, so reads share no
 * file position. A descriptor of -1 marks the closed state, which failed opens and moved-from
 * objects share.
 */
#include "platform/read_only_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace vesk {

ReadOnlyFile::ReadOnlyFile(const std::string& utf8Path) {
  const int fd = ::open(utf8Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  // A folder can also be opened read-only, and a pipe has no usable size or offsets, so only
  // regular files are kept.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return;
  }
  descriptor_ = fd;
  size_ = static_cast<std::uint64_t>(info.st_size);
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), size_(std::exchange(other.size_, 0)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::size_t ReadOnlyFile::readAt(std::uint64_t offset, void* buffer, std::size_t length) const {
  // pread takes a signed offset, so a range that would end beyond INT64_MAX reads nothing.
  if (descriptor_ < 0 || offset > static_cast<std::uint64_t>(INT64_MAX) - length) return 0;
  std::size_t done = 0;
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (done < length) {
    const ssize_t got = ::pread(descriptor_, bytes + done, length - done,
                                static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    // End of file and errors both end the loop, and the bytes already copied still count.
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

}  // namespace vesk
