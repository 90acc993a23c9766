#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

namespace vesk::gs {
class VulkanContext;
}

namespace vesk::ui {

// A device-local RGBA8 image that copies fill and shaders sample, with its memory and view.
// Throws with the failing Vulkan call; what was made before the failure is left in the handles
// for the caller to free.
void createSampledImage(const gs::VulkanContext& context, std::uint32_t width,
                        std::uint32_t height, VkImage& image, VkDeviceMemory& memory,
                        VkImageView& view);
// A host-visible, coherent buffer that copies read from; mapped whole when `mapped` is given.
// Failures as above.
void createStagingBuffer(const gs::VulkanContext& context, VkDeviceSize bytes, VkBuffer& buffer,
                         VkDeviceMemory& memory, void** mapped);

// One sampled RGBA image of the interface (the font atlas, a picture), uploaded once through
// the interface queue. Owns image, memory and view; moved-from owns nothing.
class InterfaceImage {
 public:
  InterfaceImage() = default;
  // Uploads width × height RGBA pixels, holding the interface queue's mutex for the submit and
  // the wait. Throws with the failing Vulkan call, or when the upload takes over 10 s.
  InterfaceImage(const gs::VulkanContext& context, std::uint32_t width, std::uint32_t height,
                 const unsigned char* rgba);
  InterfaceImage(InterfaceImage&& other) noexcept;
  InterfaceImage& operator=(InterfaceImage&& other) noexcept;
  ~InterfaceImage();  // view, image, then memory

  VkImageView view() const { return view_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  bool empty() const { return image_ == VK_NULL_HANDLE; }

 private:
  void release() noexcept;
  VkDevice device_ = VK_NULL_HANDLE;
  VkImage image_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  VkImageView view_ = VK_NULL_HANDLE;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

}  // namespace vesk::ui
