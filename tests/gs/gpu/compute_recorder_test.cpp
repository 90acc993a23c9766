#include "gs/gpu/compute_recorder.h"

#include "gpu_test_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vesk::gs {
namespace {

constexpr std::uint64_t kMiB = 1048576;

using ComputeRecorderTest = GpuTest;

TEST(DispatchShape, FoldsLargeDispatchesIntoTwoDimensions) {
  struct Case { std::uint64_t threads; std::uint32_t width, maxX, x, y; };
  for (const Case& c : {Case{0, 256, 65535, 0, 0}, Case{1, 256, 65535, 1, 1},
                        Case{1000, 256, 65535, 4, 1}, Case{256, 256, 65535, 1, 1},
                        Case{65535ull * 256, 256, 65535, 65535, 1},
                        Case{20000000, 256, 65535, 65535, 2},
                        Case{20000000, 256, 1u << 31, 65535, 2},  // x never above 65535
                        Case{1000, 256, 3, 3, 2}}) {
    SCOPED_TRACE(c.threads);
    const DispatchShape shape = dispatchShape(c.threads, c.width, c.maxX, 65535, "k");
    EXPECT_EQ(shape.x, c.x);
    EXPECT_EQ(shape.y, c.y);
  }
  EXPECT_EQ(thrownText([] { dispatchShape(1000, 256, 1, 3, "adam"); }), "dispatch too large for adam");
}

TEST_F(ComputeRecorderTest, ChecksBuffersAndPushConstants) {
  GpuBuffer data(context, 64, BufferKind::Device, "data");
  GpuBuffer sums(context, 64, BufferKind::Device, "sums");
  GpuBuffer empty;
  const std::uint32_t push[33] = {16};
  EXPECT_EQ(thrownText([&] { recorder->dispatch("scan_add", {data}, push, 4, 16); }),
            "kernel 'scan_add' expects 2 buffers, got 1");
  EXPECT_EQ(thrownText([&] { recorder->dispatch("scan_add", {data, empty}, push, 4, 16); }),
            "kernel 'scan_add' binding 1 is not allocated");
  for (std::uint32_t size : {0u, 4u, 128u})
    EXPECT_EQ(thrownText([&] { recorder->dispatch("scan_add", {data, sums}, push, size, 16); }),
              "(nothing thrown)") << size;
  for (std::uint32_t size : {130u, 132u, 6u})
    EXPECT_EQ(thrownText([&] { recorder->dispatch("scan_add", {data, sums}, push, size, 16); }),
              "bad push constant size for scan_add") << size;
  recorder->submitAndWait();
}

TEST_F(ComputeRecorderTest, RefusesBindingsPastTheDriversRange) {
  const std::uint64_t limit = context.info().maxStorageBufferRange;
  if (limit == 0 || limit + kMiB > context.info().maxAllocationBytes) GTEST_SKIP() << "no binding limit";
  GpuBuffer large(context, limit + kMiB, BufferKind::Device, "tile_keys");
  GpuBuffer sums(context, 64, BufferKind::Device, "sums");
  const std::uint32_t push[1] = {16};
  const std::string tail = " MB this GPU's driver binds. A newer graphics driver may raise that.";
  const std::string limitMb = std::to_string(limit / kMiB);
  EXPECT_EQ(thrownText([&] { recorder->dispatch("scan_add", {large, sums}, push, 4, 16); }),
            "kernel 'scan_add' binds " + std::to_string(limit / kMiB + 1) + " MB of 'tile_keys', past the " +
                limitMb + tail);
  EXPECT_EQ(thrownText([&] {
              recorder->dispatch("scan_add", {ComputeBinding(large, 0, limit + 16), sums}, push, 4, 16);
            }),
            "kernel 'scan_add' binds " + limitMb + " MB of 'tile_keys', past the " + limitMb + tail);
  // A range the driver can bind, and the whole rest of the buffer once it fits.
  EXPECT_NO_THROW(recorder->dispatch("scan_add", {ComputeBinding(large, 0, limit), sums}, push, 4, 16));
  EXPECT_NO_THROW(recorder->dispatch("scan_add", {ComputeBinding(large, 2 * kMiB, VK_WHOLE_SIZE), sums},
                                     push, 4, 16));
  recorder->submitAndWait();
}

TEST_F(ComputeRecorderTest, SubmitsNothingWhenNothingWasRecorded) {
  EXPECT_FALSE(recorder->recording());
  recorder->submitAndWait();
  GpuBuffer data(context, 64, BufferKind::Device, "data");
  recorder->dispatch("scan_add", {data, data}, nullptr, 0, 0);  // no threads: nothing recorded
  recorder->fill(data, 1, 0);
  recorder->copy(data, data, 0);
  EXPECT_FALSE(recorder->recording());
}

// More dispatches than one descriptor pool holds, in one batch, each seeing the one before.
TEST_F(ComputeRecorderTest, ChainsManyDispatchesInOneBatch) {
  const std::uint32_t n = 3000;
  GpuBuffer data(context, n * 4, BufferKind::Device, "data");
  GpuBuffer sums = deviceBuffer({1, 2, 3}, "sums");
  recorder->fill(data, 0);
  const std::uint32_t push[1] = {n};
  const int rounds = 600;
  for (int r = 0; r < rounds; ++r) recorder->dispatch("scan_add", {data, sums}, push, 4, n);
  recorder->submitAndWait();
  const std::vector<std::uint32_t> out = read(data, n);
  for (std::uint32_t i : {0u, 1023u, 1024u, 2047u, 2048u, n - 1})
    EXPECT_EQ(out[i], rounds * (i / 1024 + 1)) << i;

  // The sets of the first batch are free again for the next.
  recorder->dispatch("scan_add", {data, sums}, push, 4, n);
  recorder->submitAndWait();
  EXPECT_EQ(read(data, 1)[0], rounds + 1u);
}

TEST_F(ComputeRecorderTest, CopiesAndFillsInOrder) {
  GpuBuffer a = deviceBuffer({1, 2, 3, 4, 5, 6, 7, 8}, "a");
  GpuBuffer b(context, 32, BufferKind::Device, "b");
  recorder->fill(b, 9);
  recorder->copy(a, b, 8, 4, 16);   // a[1..2] -> b[4..5]
  recorder->fill(b, 0, 5, 24);      // 5 bytes round up to two words: b[6..7]
  recorder->fill(a, 7, 100, 20);    // cut at the end of a: a[5..7]
  recorder->submitAndWait();
  EXPECT_EQ(read(b, 8), (std::vector<std::uint32_t>{9, 9, 9, 9, 2, 3, 0, 0}));
  EXPECT_EQ(read(a, 8), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 7, 7, 7}));
}

// The group counts are read when the dispatch runs, after the commands recorded before it wrote
// them; zero groups do nothing, and counts past the buffer's end are refused.
TEST_F(ComputeRecorderTest, IndirectDispatchesTakeTheirSizeFromTheDevice) {
  GpuBuffer data = deviceBuffer(std::vector<std::uint32_t>(2048, 0), "data");
  GpuBuffer sums = deviceBuffer({1, 1}, "sums");
  GpuBuffer sizes = deviceBuffer({2, 1, 1, 0, 0, 0}, "sizes");
  GpuBuffer groups(context, 24, BufferKind::Device, "groups");
  const std::uint32_t push[1] = {2048};
  recorder->fill(groups, 0);
  recorder->copy(sizes, groups, 24);
  recorder->dispatchIndirect("scan_add", {data, sums}, push, 4, groups, 0);   // 2 groups of 256
  recorder->dispatchIndirect("scan_add", {data, sums}, push, 4, groups, 12);  // none
  recorder->submitAndWait();
  const std::vector<std::uint32_t> got = read(data, 2048);
  EXPECT_EQ(std::count(got.begin(), got.begin() + 512, 1u), 512);
  EXPECT_EQ(std::count(got.begin() + 512, got.end(), 0u), 2048 - 512);
  EXPECT_EQ(thrownText([&] { recorder->dispatchIndirect("scan_add", {data, sums}, push, 4, groups, 24); }),
            "kernel 'scan_add' takes its group counts from past the end of 'groups'");
}

// Each command of a profiled batch is timed under its label; once profiling stops nothing more
// is added, and a batch started before it began is not counted.
TEST_F(ComputeRecorderTest, ProfilesEveryCommandByLabel) {
  GpuBuffer data(context, 4096, BufferKind::Device, "data");
  GpuBuffer sums = deviceBuffer({1, 2, 3}, "sums");
  const std::uint32_t push[1] = {1024};
  GpuProfile profile;
  recorder->fill(data, 0);  // recording before the profile: this batch goes untimed
  if (!recorder->setProfile(&profile)) GTEST_SKIP() << "no compute timestamps";
  recorder->submitAndWait();
  EXPECT_TRUE(profile.empty());

  for (int r = 0; r < 3; ++r) recorder->dispatch("scan_add", {data, sums}, push, 4, 1024);
  recorder->fill(data, 1, 64);
  recorder->copy(sums, data, 8);
  recorder->submitAndWait();
  recorder->dispatch("scan_add", {data, sums}, push, 4, 1024);
  recorder->submitAndWait();

  const std::vector<GpuProfileEntry> entries = profile.entries();
  ASSERT_EQ(entries.size(), 3u);
  std::map<std::string, std::uint64_t> calls;
  double total = 0;
  for (const GpuProfileEntry& e : entries) {
    calls[e.label] = e.calls;
    EXPECT_GE(e.ms, 0.0) << e.label;
    total += e.ms;
  }
  EXPECT_EQ(calls, (std::map<std::string, std::uint64_t>{{"copy", 1}, {"fill", 1}, {"scan_add", 4}}));
  EXPECT_DOUBLE_EQ(profile.totalMs(), total);
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_GE(entries[i - 1].ms, entries[i].ms);

  recorder->setProfile(nullptr);
  recorder->dispatch("scan_add", {data, sums}, push, 4, 1024);
  recorder->submitAndWait();
  EXPECT_EQ(profile.entries().size(), 3u);
  EXPECT_EQ(profile.entries()[0].calls + profile.entries()[1].calls + profile.entries()[2].calls, 6u);
}

// A batch that overruns its wait is reported once the device is idle, so what it used may be
// freed; the recorder then works again.
TEST_F(ComputeRecorderTest, ReportsATimeOutOnceTheDeviceIsIdle) {
  GpuBuffer data(context, 64 * kMiB, BufferKind::Device, "data");
  for (int i = 0; i < 20; ++i) recorder->fill(data, static_cast<std::uint32_t>(i));
  recorder->setWaitLimit(std::chrono::nanoseconds(0));
  const std::string text = thrownText([&] { recorder->submitAndWait(); });
  if (text == "(nothing thrown)") GTEST_SKIP() << "the batch finished at once";
  EXPECT_EQ(text, "GPU work did not finish within 0 s");
  EXPECT_EQ(read(data, 1)[0], 19u);

  recorder->setWaitLimit(std::chrono::seconds(120));
  recorder->fill(data, 5, 8);
  recorder->submitAndWait();
  EXPECT_EQ(read(data, 3), (std::vector<std::uint32_t>{5, 5, 19}));
}

}  // namespace
}  // namespace vesk::gs
