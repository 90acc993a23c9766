#pragma once

#include "gs/gpu/vulkan_context.h"

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>

namespace vesk::gs {

// Device: storage + transfer, device-local, not mapped; the only kind kernels bind.
// Upload: transfer, host-visible and coherent, mapped.
// Readback: transfer, host-visible and coherent, preferably cached, mapped.
enum class BufferKind : std::uint32_t { Device = 0, Upload = 1, Readback = 2 };

// One Vulkan buffer with its own allocation and a name used in every message about it.
// Move-only; a moved-from buffer keeps its context but is empty and nameless.
class GpuBuffer {
 public:
  GpuBuffer() = default;
  // bytes is rounded up to a multiple of 16, at least 16.
  GpuBuffer(const VulkanContext& context, std::uint64_t bytes, BufferKind kind, const char* name);
  GpuBuffer(const VulkanContext& context, std::uint64_t bytes, BufferKind kind,
            const std::string& name)
      : GpuBuffer(context, bytes, kind, name.c_str()) {}
  ~GpuBuffer();
  GpuBuffer(GpuBuffer&& other) noexcept;
  GpuBuffer& operator=(GpuBuffer&& other) noexcept;
  GpuBuffer(const GpuBuffer&) = delete;
  GpuBuffer& operator=(const GpuBuffer&) = delete;

  // Frees the Vulkan objects; keeps the context and the name.
  void release();

  const std::string& name() const { return name_; }
  const VulkanContext* context() const { return context_; }
  VkBuffer buffer() const { return buffer_; }
  VkDeviceMemory memory() const { return memory_; }
  std::uint64_t size() const { return size_; }  // usable bytes
  void* mapped() const { return mapped_; }       // Upload and Readback only
  BufferKind kind() const { return kind_; }
  bool empty() const { return buffer_ == VK_NULL_HANDLE; }

  // The usable size for a request: a multiple of 16, at least 16.
  static std::uint64_t roundedSize(std::uint64_t bytes);

 private:
  const VulkanContext* context_ = nullptr;
  VkBuffer buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  std::uint64_t size_ = 0;
  void* mapped_ = nullptr;
  std::string name_;
  BufferKind kind_ = BufferKind::Device;
};

}  // namespace vesk::gs
