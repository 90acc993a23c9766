/*
 * Holds three descriptions of the compute kernels against each other: the hand-declared table, the
 * SPIR-V embedded in the build, and the kernels the registry creates from both. The table is
 * checked alone first, then each embedded blob is parsed and compared with its entry before the
 * registry is asked for it. The remaining tests cover lookup failures, the variant names chosen
 * from device features, and the SPIR-V reader on a small hand-written module.
 */
#include "gs/gpu/kernel_registry.h"

#include "gpu_test_fixture.h"
#include "gs/gpu/kernel_table.h"
#include "kernels/embedded_kernels.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vesk::gs {
namespace {

using KernelRegistryTest = GpuTest;

TEST(KernelTable, DeclaresEveryKernelOnce) {
  std::set<std::string> names;
  for (const KernelInterface& k : kernelTable()) {
    SCOPED_TRACE(k.name);
    // Insertion reports false for a name already in the set, which is how a duplicate entry is
    // caught.
    EXPECT_TRUE(names.insert(k.name).second);
    // Vulkan guarantees only 128 bytes of push constants, and sizes must be multiples of 4.
    EXPECT_LE(k.pushBytes, 128u);
    EXPECT_EQ(k.pushBytes % 4, 0u);
    EXPECT_GE(k.buffers, 1u);
    EXPECT_LE(k.buffers, 16u);
  }
  // The total is pinned, so adding or removing a table entry means changing this number too.
  EXPECT_EQ(names.size(), 73u);
  EXPECT_EQ(findKernelInterface("radix_scatter")->buffers, 5u);
  EXPECT_EQ(findKernelInterface("rasterize_backward:SG=1,NATIVE_ATOMIC=1,ABS=1")->needs,
            kNeedsSubgroup | kNeedsFloatAtomic);
  // Kernels with variants are found only by their full name; the bare name has no entry.
  EXPECT_EQ(findKernelInterface("grid_backward"), nullptr);
}

// Every blob in the build must be declared and agree with its declaration.
TEST_F(KernelRegistryTest, CreatesEveryEmbeddedKernelAsDeclared) {
  ASSERT_GT(kEmbeddedKernelCount, 0u);
  // The array ends with an entry whose name is null.
  for (const EmbeddedKernel* e = kEmbeddedKernels; e->name != nullptr; ++e) {
    SCOPED_TRACE(e->name);
    const KernelInterface* declared = findKernelInterface(e->name);
    ASSERT_NE(declared, nullptr) << "embedded but not in the kernel table";
    const SpirvInterface spirv = readSpirvInterface({e->words, e->bytes / 4});
    EXPECT_LE(spirv.bindingCount, declared->buffers);  // the compiler may drop an unused one
    EXPECT_EQ(spirv.pushBytes, declared->pushBytes) << "push-constant block differs from the table";
    // A kernel needing a feature this device lacks is not created, but its declaration has already
    // been compared above.
    const bool usable = (!(declared->needs & kNeedsSubgroup) || context.info().subgroupReduce) &&
                        (!(declared->needs & kNeedsFloatAtomic) || context.info().nativeFloatAtomics);
    if (!usable) continue;
    const Kernel& kernel = registry->get(e->name);
    EXPECT_EQ(kernel.bindingCount(), declared->buffers);
    for (int axis = 0; axis < 3; ++axis) EXPECT_EQ(kernel.localSize()[axis], declared->localSize[axis]);
    // Comparing addresses shows that the second call returns the same object.
    EXPECT_EQ(&registry->get(e->name), &kernel);  // made once
  }
}

TEST_F(KernelRegistryTest, NamesAKernelItCannotProvide) {
  EXPECT_EQ(thrownText([&] { registry->get("grid_backward"); }),
            "No embedded shader named 'grid_backward'");
  // This name is not in the table either, so the message lacks the suffix that declared kernels
  // get below.
  EXPECT_EQ(thrownText([&] { registry->get("scan_block:SG=1"); }),
            "No embedded shader named 'scan_block:SG=1'");
  // Declared for a later part of the system but not in this build yet.
  for (const KernelInterface& k : kernelTable()) {
    // Looks for the first declared kernel without embedded code and tests that one; when all are
    // embedded, nothing is checked here.
    if (!embeddedKernelWords(k.name).empty()) continue;
    EXPECT_EQ(thrownText([&] { registry->get(k.name); }),
              std::string("No embedded shader named '") + k.name + "' (not available yet in this build)");
    break;
  }
}

TEST_F(KernelRegistryTest, NamesVariantsByTheDevice) {
  const DeviceInfo& info = context.info();
  const std::string sg = info.subgroupReduce ? "1" : "0";
  const std::string atomic = info.nativeFloatAtomics ? "1" : "0";
  EXPECT_EQ(registry->gridBackwardKernel(), "grid_backward:SG=" + sg);
  EXPECT_EQ(registry->rasterizeBackwardKernel(true),
            "rasterize_backward:SG=" + sg + ",NATIVE_ATOMIC=" + atomic + ",ABS=1");
  EXPECT_NE(findKernelInterface(registry->rasterizeBackwardKernel(false)), nullptr);
}

TEST(SpirvInterface, ReadsBindingsAndWorkgroupAndRefusesOtherData) {
  // Header, OpExecutionMode %main LocalSize 16 16 1, OpDecorate %x Binding 3.
  const std::vector<std::uint32_t> module = {0x07230203, 0x00010300, 0, 20, 0,
                                             (6u << 16) | 16, 4, 17, 16, 16, 1,
                                             (4u << 16) | 71, 9, 33, 3};
  // An instruction's first word holds its length in words in the high half and its opcode in the
  // low half. The binding count is the highest binding plus one, so a lone binding 3 gives 4.
  const SpirvInterface found = readSpirvInterface(module);
  EXPECT_EQ(found.bindingCount, 4u);
  EXPECT_EQ(found.localSize[0], 16u);
  EXPECT_EQ(found.localSize[1], 16u);
  EXPECT_EQ(found.localSize[2], 1u);
  // Five words are just the header, which is valid; the workgroup size then defaults to 1.
  const SpirvInterface bare = readSpirvInterface({module.data(), 5});
  EXPECT_EQ(bare.bindingCount, 0u);
  EXPECT_EQ(bare.localSize[0], 1u);

  std::vector<std::uint32_t> wrongMagic = module;
  // The magic number with its bytes reversed, as in a module of the other endianness.
  wrongMagic[0] = 0x03022307;
  EXPECT_EQ(thrownText([&] { readSpirvInterface(wrongMagic); }), "not a SPIR-V module");
  // Four words are too few for the header, even with the right magic number.
  EXPECT_EQ(thrownText([&] { readSpirvInterface({module.data(), 4}); }), "not a SPIR-V module");
}

}  // namespace
}  // namespace vesk::gs
