/*
 * Creates a Vulkan buffer together with its own memory allocation, frees both, and hands them on
 * by move. The constructor checks the size, creates the buffer, finds a memory type, allocates,
 * binds and, except for Device buffers, maps; a failure after creation undoes the earlier steps
 * before the exception leaves. release is the shared teardown for the destructor, move assignment
 * and a late constructor failure. The context is kept by pointer and asked for its device at
 * release, so it must outlive the buffer.
 */
#include "gs/gpu/gpu_buffer.h"

#include "platform/error.h"

#include <utility>

namespace vesk::gs {

// Adds 15 and clears the low four bits: 17 becomes 32, and 32 stays 32. Near the top of the range
// the addition would wrap to a tiny size, so such requests become the largest multiple of 16
// instead.
std::uint64_t GpuBuffer::roundedSize(std::uint64_t bytes) {
  if (bytes < 16) return 16;
  if (bytes > UINT64_MAX - 15) return UINT64_MAX & ~std::uint64_t{15};
  return (bytes + 15) & ~std::uint64_t{15};
}

GpuBuffer::GpuBuffer(const VulkanContext& context, std::uint64_t bytes, BufferKind kind,
                     const char* name)
    : context_(&context), name_(name != nullptr ? name : ""), kind_(kind) {
  const std::uint64_t size = roundedSize(bytes);
  const std::uint64_t limit = context.info().maxAllocationBytes;
  if (limit < size)
    throw Error("Buffer '" + name_ + "' needs " + std::to_string(size / 1048576) +
                " MB, above this GPU's single-allocation limit of " +
                std::to_string(limit / 1048576) + " MB");

  VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  // Coherent memory is required for mapped kinds, so host reads and writes need no explicit flush
  // or invalidate.
  VkMemoryPropertyFlags required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  VkMemoryPropertyFlags preferred = 0;
  switch (kind) {
    case BufferKind::Device:
      // Indirect too: a kernel may size a later dispatch.
      usage |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
      required = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
      break;
    case BufferKind::Upload: break;
    // Cached memory makes host reads faster but is not offered everywhere, so it is a preference
    // and not a requirement.
    case BufferKind::Readback: preferred = VK_MEMORY_PROPERTY_HOST_CACHED_BIT; break;
  }

  const VkDevice device = context.device();
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  checkVk(vkCreateBuffer(device, &info, nullptr, &buffer_), "vkCreateBuffer");

  VkMemoryRequirements requirements{};
  vkGetBufferMemoryRequirements(device, buffer_, &requirements);
  std::uint32_t type = 0;
  try {
    type = context.findMemoryType(requirements.memoryTypeBits, required, preferred);
  } catch (...) {
    vkDestroyBuffer(device, buffer_, nullptr);
    buffer_ = VK_NULL_HANDLE;
    throw;
  }
  VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  // Vulkan may ask for more than the buffer's size; size_ keeps the rounded request, not this
  // figure.
  allocate.allocationSize = requirements.size;
  allocate.memoryTypeIndex = type;
  if (vkAllocateMemory(device, &allocate, nullptr, &memory_) != VK_SUCCESS) {
    vkDestroyBuffer(device, buffer_, nullptr);
    buffer_ = VK_NULL_HANDLE;
    memory_ = VK_NULL_HANDLE;
    throw Error("Out of GPU memory allocating '" + name_ + "' (" + std::to_string(size / 1048576) +
                " MB). Lower the splat budget or the training resolution.");
  }
  size_ = size;
  try {
    checkVk(vkBindBufferMemory(device, buffer_, memory_, 0), "vkBindBufferMemory");
    if (kind != BufferKind::Device)
      checkVk(vkMapMemory(device, memory_, 0, VK_WHOLE_SIZE, 0, &mapped_), "vkMapMemory");
  } catch (...) {
    // Both handles are set by now, so the normal teardown can undo them.
    release();
    throw;
  }
}

GpuBuffer::~GpuBuffer() { release(); }

GpuBuffer::GpuBuffer(GpuBuffer&& other) noexcept
    : context_(other.context_),
      buffer_(std::exchange(other.buffer_, VK_NULL_HANDLE)),
      memory_(std::exchange(other.memory_, VK_NULL_HANDLE)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      name_(std::move(other.name_)),
      kind_(other.kind_) {
  // A moved-from string has an unspecified value; clearing it makes the source reliably nameless.
  other.name_.clear();
}

GpuBuffer& GpuBuffer::operator=(GpuBuffer&& other) noexcept {
  // Without this check, release would destroy the very objects about to be taken over.
  if (this == &other) return *this;
  release();
  context_ = other.context_;
  buffer_ = std::exchange(other.buffer_, VK_NULL_HANDLE);
  memory_ = std::exchange(other.memory_, VK_NULL_HANDLE);
  size_ = std::exchange(other.size_, 0);
  mapped_ = std::exchange(other.mapped_, nullptr);
  name_ = std::move(other.name_);
  other.name_.clear();
  kind_ = other.kind_;
  return *this;
}

// Unmaps first, then destroys the buffer before freeing the memory under it. The handles are
// reset, so a second call does nothing. Vulkan requires that the device has finished with the
// buffer by then.
void GpuBuffer::release() {
  if (context_ == nullptr) return;
  const VkDevice device = context_->device();
  if (mapped_ != nullptr) vkUnmapMemory(device, memory_);
  if (buffer_ != VK_NULL_HANDLE) vkDestroyBuffer(device, buffer_, nullptr);
  if (memory_ != VK_NULL_HANDLE) vkFreeMemory(device, memory_, nullptr);
  buffer_ = VK_NULL_HANDLE;
  memory_ = VK_NULL_HANDLE;
  size_ = 0;
  mapped_ = nullptr;
}

}  // namespace vesk::gs
