/*
 * Moves pixels from host memory into a device-local image that fragment shaders can sample. The
 * constructor of InterfaceImage does the whole upload before it returns: it creates the image,
 * fills a mapped staging buffer, records a copy between two layout changes, submits it under the
 * main queue's mutex and waits for the fence. Small scope guards free the temporary objects, so
 * the scope must not end while the GPU still uses them. If a step fails, the image's own handles
 * are released and the exception goes on to the caller.
 */
#include "ui/interface_image.h"

#include "gs/gpu/check_vk.h"
#include "gs/gpu/vulkan_context.h"
#include "platform/error.h"
#include "ui/gpu_wait.h"

#include <cstring>
#include <mutex>
#include <utility>

namespace vesk::ui {
namespace {

// A host-visible buffer that frees itself, for the one copy.
struct Staging {
  VkDevice device;
  // Null until created, so the destructor frees just what exists when createStagingBuffer throws
  // half way.
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  ~Staging() {
    if (buffer) vkDestroyBuffer(device, buffer, nullptr);
    if (memory) vkFreeMemory(device, memory, nullptr);
  }
};

// The command pool and fence of a single submit. Destroying the pool also frees the command buffer
// allocated from it, which is why that has no handle here.
struct OneShot {
  VkDevice device;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  ~OneShot() {
    if (fence) vkDestroyFence(device, fence, nullptr);
    if (pool) vkDestroyCommandPool(device, pool, nullptr);
  }
};

}  // namespace

void createSampledImage(const gs::VulkanContext& context, std::uint32_t width,
                        std::uint32_t height, VkImage& image, VkDeviceMemory& memory,
                        VkImageView& view) {
  const VkDevice device = context.device();
  VkImageCreateInfo imageInfo{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  imageInfo.imageType = VK_IMAGE_TYPE_2D;
  imageInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
  imageInfo.extent = {width, height, 1};
  imageInfo.mipLevels = 1;
  imageInfo.arrayLayers = 1;
  imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
  // Optimal tiling has a layout private to the driver, so the host can't write the pixels directly
  // and a staging buffer is needed.
  imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
  // Copied out too: a picture on screen can be read back (tests check what was drawn).
  imageInfo.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  imageInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  imageInfo.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  gs::checkVk(vkCreateImage(device, &imageInfo, nullptr, &image), "vkCreateImage");
  VkMemoryRequirements needs;
  vkGetImageMemoryRequirements(device, image, &needs);
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  // The driver's size, which may exceed width × height × 4 through alignment and padding.
  alloc.allocationSize = needs.size;
  alloc.memoryTypeIndex =
      context.findMemoryType(needs.memoryTypeBits, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  gs::checkVk(vkAllocateMemory(device, &alloc, nullptr, &memory), "vkAllocateMemory");
  // Must come before the view: Vulkan wants an image bound to memory when a view of it is made.
  gs::checkVk(vkBindImageMemory(device, image, memory, 0), "vkBindImageMemory");
  VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  viewInfo.image = image;
  viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
  viewInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
  viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  gs::checkVk(vkCreateImageView(device, &viewInfo, nullptr, &view), "vkCreateImageView");
}

void createStagingBuffer(const gs::VulkanContext& context, VkDeviceSize bytes, VkBuffer& buffer,
                         VkDeviceMemory& memory, void** mapped) {
  const VkDevice device = context.device();
  VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bufferInfo.size = bytes;
  bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  bufferInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  gs::checkVk(vkCreateBuffer(device, &bufferInfo, nullptr, &buffer), "vkCreateBuffer");
  VkMemoryRequirements needs;
  vkGetBufferMemoryRequirements(device, buffer, &needs);
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.allocationSize = needs.size;
  // Coherent memory makes host writes visible to the device without a flush, so callers just write
  // and unmap.
  const std::uint32_t host =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  alloc.memoryTypeIndex = context.findMemoryType(needs.memoryTypeBits, host, host);
  gs::checkVk(vkAllocateMemory(device, &alloc, nullptr, &memory), "vkAllocateMemory");
  gs::checkVk(vkBindBufferMemory(device, buffer, memory, 0), "vkBindBufferMemory");
  // With a null `mapped` the buffer is left unmapped and the caller maps it when needed.
  if (mapped)
    gs::checkVk(vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, mapped), "vkMapMemory");
}

InterfaceImage::InterfaceImage(const gs::VulkanContext& context, std::uint32_t width,
                               std::uint32_t height, const unsigned char* rgba)
    : device_(context.device()), width_(width), height_(height) {
  // A constructor that throws never gets its destructor run, so the handles made so far have to be
  // released in the catch below.
  try {
    // Widened before multiplying: 32768 × 32768 × 4 is 2^32, which would wrap to 0 in 32 bits.
    const VkDeviceSize bytes = VkDeviceSize(width) * height * 4;
    createSampledImage(context, width, height, image_, memory_, view_);

    Staging staging{device_};
    void* mapped = nullptr;
    createStagingBuffer(context, bytes, staging.buffer, staging.memory, &mapped);
    // Reads exactly width × height × 4 bytes. The caller's pixels are not needed after this line.
    std::memcpy(mapped, rgba, bytes);
    vkUnmapMemory(device_, staging.memory);

    OneShot shot{device_};
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.queueFamilyIndex = context.mainFamily();
    gs::checkVk(vkCreateCommandPool(device_, &poolInfo, nullptr, &shot.pool),
                "vkCreateCommandPool");
    VkCommandBufferAllocateInfo cbInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cbInfo.commandPool = shot.pool;
    cbInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cbInfo.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    gs::checkVk(vkAllocateCommandBuffers(device_, &cbInfo, &cmd), "vkAllocateCommandBuffers");
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    gs::checkVk(vkCreateFence(device_, &fenceInfo, nullptr, &shot.fence), "vkCreateFence");

    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    gs::checkVk(vkBeginCommandBuffer(cmd, &begin), "vkBeginCommandBuffer");
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image_;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // An undefined old layout lets the driver discard the contents, which is fine because the copy
    // overwrites every pixel. Nothing earlier has touched the image, so there is no source access
    // to wait for.
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                         0, nullptr, 0, nullptr, 1, &barrier);
    // The zeroed row length and image height tell Vulkan that the buffer's rows are tightly
    // packed, matching the memcpy above.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    vkCmdCopyBufferToImage(cmd, staging.buffer, image_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                           &region);
    // Makes the copy's writes visible to fragment shaders and leaves the image in the layout that
    // InterfaceRenderer::addTexture names in its descriptor. The other barrier fields are reused
    // from above.
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                         &barrier);
    gs::checkVk(vkEndCommandBuffer(cmd), "vkEndCommandBuffer");

    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    // Vulkan requires that only one thread uses a queue at a time. The lock lasts to the end of
    // the outer try block, so it also covers the wait and the vkQueueWaitIdle after a timeout.
    std::lock_guard lock(context.mainQueueMutex());
    gs::checkVk(vkQueueSubmit(context.mainQueue(), 1, &submit, shot.fence), "vkQueueSubmit");
    try {
      waitForFence(device_, shot.fence, "uploading an interface image");
    } catch (const GpuWaitTimedOut&) {
      // The fence is still pending: the staging memory must outlive the GPU's copy.
      vkQueueWaitIdle(context.mainQueue());
      throw;
    }
  } catch (...) {
    // By now unwinding has freed the fence, pool and staging buffer and let go of the mutex; only
    // the image's handles remain.
    release();
    throw;
  }
}

// The members start from their null defaults, so the release inside the assignment finds no device
// and does nothing.
InterfaceImage::InterfaceImage(InterfaceImage&& other) noexcept { *this = std::move(other); }

InterfaceImage& InterfaceImage::operator=(InterfaceImage&& other) noexcept {
  // Without this test a self-move would destroy the very handles it is about to keep.
  if (this != &other) {
    release();
    // Clearing the source's device makes its later release return at once, so each handle is
    // destroyed by one owner.
    device_ = std::exchange(other.device_, VK_NULL_HANDLE);
    image_ = std::exchange(other.image_, VK_NULL_HANDLE);
    memory_ = std::exchange(other.memory_, VK_NULL_HANDLE);
    view_ = std::exchange(other.view_, VK_NULL_HANDLE);
    width_ = std::exchange(other.width_, 0);
    height_ = std::exchange(other.height_, 0);
  }
  return *this;
}

InterfaceImage::~InterfaceImage() { release(); }

void InterfaceImage::release() noexcept {
  // No device means default-constructed or moved-from. The handles are nulled at the end, so a
  // second call destroys nothing twice.
  if (!device_) return;
  if (view_) vkDestroyImageView(device_, view_, nullptr);
  if (image_) vkDestroyImage(device_, image_, nullptr);
  if (memory_) vkFreeMemory(device_, memory_, nullptr);
  view_ = VK_NULL_HANDLE;
  image_ = VK_NULL_HANDLE;
  memory_ = VK_NULL_HANDLE;
}

}  // namespace vesk::ui
