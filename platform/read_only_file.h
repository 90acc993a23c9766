#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk {

// A file opened for reading at any offset (pread). Reads never fault: a file that shrinks or is
// cut while it is read just returns fewer bytes, which the reader turns into its own sentence.
class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  // Never throws: a file that cannot be opened leaves isOpen() false and size() 0.
  explicit ReadOnlyFile(const std::string& utf8Path);
  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  bool isOpen() const { return descriptor_ >= 0; }
  // Bytes at opening time.
  std::uint64_t size() const { return size_; }
  // Copies up to `length` bytes from `offset`; returns how many arrived (fewer at the end).
  std::size_t readAt(std::uint64_t offset, void* buffer, std::size_t length) const;

 private:
  int descriptor_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace vesk
