/*
 * Exercises GPU buffers and the transfer object that moves host data in and out of them, on a real
 * device. The first tests cover the buffer alone: size rounding, the allocation limit and
 * ownership. The later ones write through the transfer's staging buffer and read back, so a wrong
 * offset, chunk or fill shows up as wrong contents. Staging size and submission count are checked
 * as well, since contents alone would not reveal them.
 */
#include "gs/gpu/gpu_buffer.h"

#include "gpu_test_fixture.h"
#include "gs/gpu/transfer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace vesk::gs {
namespace {

constexpr std::uint64_t kMiB = 1048576;

using GpuBufferTest = GpuTest;

TEST_F(GpuBufferTest, RoundsSizesToSixteenBytes) {
  struct Case { std::uint64_t asked, size; };
  // Sizes round up to a multiple of 16 and never to zero: 1000 is 62 * 16 + 8, so it becomes 63 *
  // 16 = 1008.
  for (const Case& c : {Case{0, 16}, Case{1, 16}, Case{16, 16}, Case{17, 32}, Case{1000, 1008}}) {
    SCOPED_TRACE(c.asked);
    for (BufferKind kind : {BufferKind::Device, BufferKind::Upload, BufferKind::Readback}) {
      GpuBuffer buffer(context, c.asked, kind, "sized");
      EXPECT_EQ(buffer.size(), c.size);
      // Host-visible kinds stay mapped from creation; device buffers have no pointer, so their
      // data has to go through the transfer.
      EXPECT_EQ(buffer.mapped() != nullptr, kind != BufferKind::Device);
    }
  }
}

TEST_F(GpuBufferTest, RefusesMoreThanOneAllocationTakes) {
  const std::uint64_t limit = context.info().maxAllocationBytes;
  // Whole MB are printed by integer division, so adding 1024 MiB keeps the two figures in the
  // message exactly 1024 apart.
  const std::uint64_t asked = limit + 1024 * kMiB;
  EXPECT_EQ(thrownText([&] { GpuBuffer(context, asked, BufferKind::Device, "huge_grid"); }),
            "Buffer 'huge_grid' needs " + std::to_string(asked / kMiB) +
                " MB, above this GPU's single-allocation limit of " + std::to_string(limit / kMiB) +
                " MB");
}

TEST_F(GpuBufferTest, MovesOwnership) {
  GpuBuffer a(context, 64, BufferKind::Device, "a");
  const VkBuffer handle = a.buffer();
  GpuBuffer b(std::move(a));
  EXPECT_EQ(b.buffer(), handle);
  EXPECT_EQ(b.name(), "a");
  // A moved-from buffer gives up its handle, size and name but still knows its context.
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.name(), "");
  EXPECT_EQ(a.context(), &context);

  GpuBuffer c(context, 32, BufferKind::Readback, "c");
  c = std::move(b);  // c's own memory goes first
  EXPECT_EQ(c.buffer(), handle);
  EXPECT_EQ(c.size(), 64u);
  EXPECT_EQ(c.mapped(), nullptr);
  // Self-assignment must not release the memory first, or the handle would be lost.
  c = std::move(c);
  EXPECT_EQ(c.buffer(), handle);

  c.release();
  EXPECT_TRUE(c.empty());
  // Unlike a move, release keeps the name.
  EXPECT_EQ(c.name(), "a");
}

TEST_F(GpuBufferTest, UploadsAndDownloadsAtOffsets) {
  GpuBuffer buffer(context, 64, BufferKind::Device, "params");
  // The fill comes first so that the 44 bytes ahead of the upload have a known value that a
  // misplaced copy would disturb.
  transfer->fill(buffer, 0xABABABABu);
  std::vector<std::uint8_t> bytes(20);
  std::iota(bytes.begin(), bytes.end(), 1);
  transfer->upload(buffer, bytes.data(), bytes.size(), 44);  // ends exactly at the size
  std::vector<std::uint8_t> back(64);
  transfer->download(buffer, back.data(), back.size());
  for (std::size_t i = 0; i < 64; ++i)
    EXPECT_EQ(back[i], i < 44 ? 0xAB : bytes[i - 44]) << i;

  std::uint8_t two[2];
  transfer->download(buffer, two, 2, 50);
  // Offset 50 is 6 bytes into the upload, and bytes[6] is 7 because the sequence starts at 1.
  EXPECT_EQ(two[0], 7);
  EXPECT_EQ(two[1], 8);
}

TEST_F(GpuBufferTest, RefusesRangesPastTheEndBeforeCopying) {
  GpuBuffer buffer(context, 64, BufferKind::Device, "means");
  transfer->fill(buffer, 0);
  const std::uint64_t before = transfer->submissionCount();
  std::vector<std::uint8_t> bytes(21, 1);
  // 44 + 21 = 65, one byte past the 64 the buffer holds.
  EXPECT_EQ(thrownText([&] { transfer->upload(buffer, bytes.data(), 21, 44); }),
            "upload past the end of 'means'");
  EXPECT_EQ(thrownText([&] { transfer->download(buffer, bytes.data(), 1, 64); }),
            "download past the end of 'means'");
  // Offset plus size wraps to 0 here, so a bounds check that simply added them would let this
  // through.
  EXPECT_EQ(thrownText([&] { transfer->upload(buffer, bytes.data(), 1, UINT64_MAX); }),
            "upload past the end of 'means'");
  EXPECT_EQ(transfer->submissionCount(), before);
  EXPECT_EQ(read(buffer, 16), std::vector<std::uint32_t>(16, 0));
}

TEST_F(GpuBufferTest, GrowsStagingAndCopiesLargeDataInChunks) {
  GpuBuffer small(context, 2 * kMiB, BufferKind::Device, "small");
  std::vector<std::uint8_t> ten(10, 5);
  transfer->upload(small, ten.data(), ten.size());
  // Ten bytes still get a 1 MiB staging buffer; it grows only when a larger upload needs it.
  EXPECT_EQ(transfer->stagingBytes(), kMiB);
  std::vector<std::uint8_t> two(2 * kMiB, 6);
  transfer->upload(small, two.data(), two.size());
  EXPECT_EQ(transfer->stagingBytes(), 2 * kMiB);

  // 100 MiB: a 64 MiB staging buffer, two copies.
  const std::uint64_t bytes = 100 * kMiB;
  GpuBuffer big(context, bytes, BufferKind::Device, "big");
  std::vector<std::uint32_t> values(bytes / 4);
  std::iota(values.begin(), values.end(), 0u);
  const std::uint64_t before = transfer->submissionCount();
  transfer->upload(big, values.data(), bytes);
  // The copies are 64 MiB and 36 MiB, one submission each. Every word holds its own index, so a
  // chunk written at the wrong offset cannot compare equal.
  EXPECT_EQ(transfer->submissionCount() - before, 2u);
  EXPECT_EQ(transfer->stagingBytes(), 64 * kMiB);
  std::vector<std::uint32_t> back(values.size());
  transfer->download(big, back.data(), bytes);
  EXPECT_TRUE(back == values);
}

TEST_F(GpuBufferTest, FillsWithAFloatPattern) {
  GpuBuffer buffer(context, 40, BufferKind::Device, "ones");
  float one = 1.0f;
  std::uint32_t pattern;
  std::memcpy(&pattern, &one, 4);
  transfer->fill(buffer, pattern);
  // The 40 bytes asked for round up to 48, which is 12 floats, and the fill covers the rounded
  // size.
  EXPECT_EQ(transfer->downloadFloats(buffer, 12), std::vector<float>(12, 1.0f));
  EXPECT_TRUE(transfer->downloadFloats(buffer, 0).empty());
}

}  // namespace
}  // namespace vesk::gs
