#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vesk::gs {

// Device capabilities a kernel's SPIR-V uses.
enum KernelNeeds : std::uint32_t {
  kNeedsNothing = 0,
  kNeedsSubgroup = 1,      // subgroup reduction and election in compute shaders
  kNeedsFloatAtomic = 2,   // 32-bit float atomic add on storage buffers
};

// The host interface of one kernel: the one place it is declared. A kernel's .comp file must
// agree (the registry checks the SPIR-V when it creates the pipeline).
struct KernelInterface {
  const char* name;               // "name" or "name:DEF=1,..." for a variant
  std::uint32_t localSize[3];     // workgroup size
  std::uint32_t buffers;          // storage buffers, bindings 0..buffers-1 of set 0
  std::uint32_t pushBytes;        // push-constant block at offset 0
  std::uint32_t needs;            // KernelNeeds bits
};

// Every kernel of the system, embedded in this build or not.
std::span<const KernelInterface> kernelTable();

// The declared interface of a kernel, or null when the name is not in the table.
const KernelInterface* findKernelInterface(std::string_view name);

}  // namespace vesk::gs
