#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::gs {

// One compiled kernel blob: "name" or "name:DEF=1,..." for a variant.
struct EmbeddedKernel {
  const char* name;
  const std::uint32_t* words;
  std::size_t bytes;
};

// Generated at build time from kernels/*.comp; ends with a null entry.
extern const EmbeddedKernel kEmbeddedKernels[];
extern const std::size_t kEmbeddedKernelCount;

}  // namespace vesk::gs
