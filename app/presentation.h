#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <vector>

namespace vesk::gs {
class VulkanContext;
}

namespace vesk {

// The window's swapchain and what draws into it: the render pass, one frame record per image
// (view, framebuffer, command pool and buffer, fence) and one semaphore pair per image. The
// context and the surface outlive it. Main thread only.
class Presentation {
 public:
  struct Frame {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;  // signalled while the frame's last submission is done
  };
  struct Semaphores {
    VkSemaphore imageAcquired = VK_NULL_HANDLE;
    VkSemaphore renderComplete = VK_NULL_HANDLE;
  };

  // Picks B8G8R8A8 or R8G8B8A8 UNORM in sRGB colour space (else the surface's first format)
  // and FIFO presentation.
  Presentation(const gs::VulkanContext& context, VkSurfaceKHR surface);
  ~Presentation();  // waits for the device first
  Presentation(const Presentation&) = delete;
  Presentation& operator=(const Presentation&) = delete;

  // Makes the swapchain again at the size, the old one handed over as its predecessor. Waits
  // for the whole device: the caller holds both queue mutexes.
  void resize(int width, int height, std::uint32_t minImageCount);

  // A frame's fence that a failed submission left unsignalled is made again signalled, so the
  // next wait on it cannot hang.
  void renewFence(std::uint32_t frame);

  VkSurfaceFormatKHR surfaceFormat() const { return format_; }
  VkPresentModeKHR presentMode() const { return presentMode_; }
  VkSwapchainKHR swapchain() const { return swapchain_; }
  VkRenderPass renderPass() const { return renderPass_; }
  int width() const { return width_; }
  int height() const { return height_; }
  std::uint32_t imageCount() const { return static_cast<std::uint32_t>(frames_.size()); }
  Frame& frame(std::uint32_t index) { return frames_.at(index); }
  Semaphores& semaphores(std::uint32_t index) { return semaphores_.at(index); }
  std::uint32_t semaphoreCount() const { return static_cast<std::uint32_t>(semaphores_.size()); }

  VkClearValue clearValue{};
  std::uint32_t frameIndex = 0;      // the image the last acquire returned
  std::uint32_t semaphoreIndex = 0;  // the semaphore pair of the next frame

 private:
  void destroyFrames();

  const gs::VulkanContext& context_;
  VkDevice device_;
  VkSurfaceKHR surface_;
  VkSurfaceFormatKHR format_{};
  VkPresentModeKHR presentMode_ = VK_PRESENT_MODE_FIFO_KHR;
  VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
  VkRenderPass renderPass_ = VK_NULL_HANDLE;
  std::vector<Frame> frames_;
  std::vector<Semaphores> semaphores_;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace vesk
