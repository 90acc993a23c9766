/*
 * Runs real GPU work under the Vulkan validation layer and expects silence, then makes a
 * deliberate mistake and expects a message. Validation is chosen when the shared context opens, so
 * each test closes whatever context is open, opens one with the layer on, and closes it again at
 * the end. Messages are judged both by the context's counter and by the log file, which also
 * catches what is reported during closing.
 */
#include "gs/gpu/vulkan_context.h"

#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/radix_sorter.h"
#include "gs/gpu/scanner.h"
#include "gs/gpu/transfer.h"
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <vector>

namespace vesk::gs {
namespace {

// A file that does not exist reads as an empty string, so a log that was never created counts as
// empty.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A sort and a scan under the Khronos validation layer leave not one warning.
TEST(Validation, SortAndScanRaiseNoMessages) {
  const std::filesystem::path log = std::filesystem::path(testing::TempDir()) / "validation.log";
  // Text left by an earlier run would fail the final check.
  std::filesystem::remove(log);
  closeVulkanContext();
  setEnvironmentValue("VESK_VALIDATION", "1");
  setEnvironmentValue("VESK_VALIDATION_LOG", log.string());
  // Hazards between dispatches, copies and host access are checked too.
  setEnvironmentValue("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT");
  VulkanContext& context = openVulkanContext();
  // Reset once the context is open, so that contexts opened later in the process do not pick up
  // validation from the environment.
  setEnvironmentValue("VESK_VALIDATION", "0");
  ASSERT_NE(context.debugMessenger(), VK_NULL_HANDLE) << "the validation layer is not installed";
  {
    // These objects live in an inner scope so that they are destroyed before the context closes;
    // otherwise they would be reported as leaks.
    KernelRegistry registry(context);
    Transfer transfer(context);
    ComputeRecorder recorder(context, registry);
    const std::uint32_t n = 5000;
    std::vector<std::uint32_t> keys(n);
    // Shifting a 32-bit product right by 7 leaves at most 25 bits, matching the key width given to
    // the sort.
    for (std::uint32_t i = 0; i < n; ++i) keys[i] = (i * 2654435761u) >> 7;
    std::vector<std::uint32_t> values(n);
    std::iota(values.begin(), values.end(), 0u);
    GpuBuffer keysA(context, n * 4, BufferKind::Device, "keys_a");
    GpuBuffer valuesA(context, n * 4, BufferKind::Device, "values_a");
    GpuBuffer keysB(context, n * 4, BufferKind::Device, "keys_b");
    GpuBuffer valuesB(context, n * 4, BufferKind::Device, "values_b");
    transfer.upload(keysA, keys.data(), n * 4);
    transfer.upload(valuesA, values.data(), n * 4);
    RadixSorter sorter(context);
    sorter.reserve(n);
    Scanner scanner(context);
    scanner.reserve(n);
    const bool inB = sorter.sort(recorder, keysA, valuesA, keysB, valuesB, n, 25);
    // The scan overwrites the sorted values within the same batch, so synchronization between the
    // sort's last writes and the scan is checked too. The keys stay intact for the order check.
    scanner.scan(recorder, inB ? valuesB : valuesA, n);
    recorder.submitAndWait();
    std::vector<std::uint32_t> sorted(n);
    transfer.download(inB ? keysB : keysA, sorted.data(), n * 4);
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
  }
  EXPECT_EQ(context.validationMessageCount(), 0u);
  closeVulkanContext();  // leaks would be reported here, into the log
  EXPECT_EQ(fileText(log), "");
}

// The check above means something only if the layer reports misuse.
TEST(Validation, ReportsAMisuse) {
  closeVulkanContext();
  ContextOptions options;
  options.validation = true;
  VulkanContext& context = openVulkanContext(options);
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = 0;  // not allowed
  info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  VkBuffer buffer = VK_NULL_HANDLE;
  // The driver may accept the bad size anyway; the buffer is then destroyed so it does not outlive
  // the device. Only the message count decides the test.
  if (vkCreateBuffer(context.device(), &info, nullptr, &buffer) == VK_SUCCESS)
    vkDestroyBuffer(context.device(), buffer, nullptr);
  EXPECT_GE(context.validationMessageCount(), 1u);
  closeVulkanContext();
}

}  // namespace
}  // namespace vesk::gs
