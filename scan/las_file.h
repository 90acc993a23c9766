#pragma once

#include "platform/error.h"

#include <cstdint>
#include <string>

namespace vesk {

// A LAS point cloud (LAZ is refused).
class LASFile {
 public:
  // The sentence shown to the user when a file cannot be read.
  class Failure : public Error {
   public:
    using Error::Error;
  };

  // Opens the file and reads its point count; throws Failure.
  explicit LASFile(const std::string& utf8Path);

  std::uint64_t pointCount() const { return pointCount_; }

 private:
  std::string path_;
  std::uint64_t pointCount_ = 0;
};

}  // namespace vesk
