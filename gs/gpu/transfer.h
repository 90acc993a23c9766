#pragma once

#include "gs/gpu/gpu_buffer.h"
#include "gs/gpu/vulkan_context.h"

#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vesk::gs {

// Blocking copies between host memory and device buffers through a staging buffer of its own,
// for setup and read-back (per-step work goes through ComputeRecorder). Each operation submits
// and waits without a time limit. Belongs to one thread; neither copied nor moved.
class Transfer {
 public:
  explicit Transfer(const VulkanContext& context);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Copies bytes from the host into the buffer at offset; throws
  // "upload past the end of '<name>'" before copying anything when the range leaves the buffer.
  void upload(GpuBuffer& destination, const void* source, std::uint64_t bytes,
              std::uint64_t offset = 0);
  // Copies bytes at offset of the buffer into host memory ("download past the end of ...").
  void download(const GpuBuffer& source, void* destination, std::uint64_t bytes,
                std::uint64_t offset = 0);
  // Fills the range with a 32-bit pattern; VK_WHOLE_SIZE fills to the end.
  void fill(GpuBuffer& buffer, std::uint32_t value, std::uint64_t bytes = VK_WHOLE_SIZE,
            std::uint64_t offset = 0);
  // count floats from offset 0.
  std::vector<float> downloadFloats(const GpuBuffer& source, std::uint64_t count);

  // Grows the staging buffer for a copy of bytes: at most 64 MiB is staged at once, and the
  // buffer is at least 1 MiB; it never shrinks.
  void ensureStaging(std::uint64_t bytes);
  // Records the caller's commands between the barriers, submits and waits.
  void submit(const std::function<void(VkCommandBuffer)>& record);

  std::uint64_t stagingBytes() const { return staging_ ? staging_->size() : 0; }
  std::uint64_t submissionCount() const { return submissions_; }

 private:
  const VulkanContext& context_;
  VkCommandPool commandPool_ = VK_NULL_HANDLE;
  VkCommandBuffer commandBuffer_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  std::unique_ptr<GpuBuffer> staging_;
  std::uint64_t submissions_ = 0;
};

// n words from offset 0 of the buffer, zero-filled first; no copy when n is 0.
std::vector<std::uint32_t> downloadUints(Transfer& transfer, const GpuBuffer& buffer, std::uint64_t n);

}  // namespace vesk::gs
