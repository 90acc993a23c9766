/*
 * Owns a Vulkan swapchain and what is needed to draw into it: one render pass, and for each
 * swapchain image a view, framebuffer, command pool, command buffer and fence, with as many
 * semaphore pairs. The constructor settles just the surface format and clear colour, so resize
 * must run before there is anything to draw into. Each resize waits for the device, tears the old
 * set down and builds a new one. Device and surface are borrowed and outlive this object's own
 * handles.
 */
#include "app/presentation.h"

#include "gs/gpu/check_vk.h"
#include "gs/gpu/vulkan_context.h"

#include <algorithm>

namespace vesk {

Presentation::Presentation(const gs::VulkanContext& context, VkSurfaceKHR surface)
    : context_(context), device_(context.device()), surface_(surface) {
  std::uint32_t count = 0;
  gs::checkVk(vkGetPhysicalDeviceSurfaceFormatsKHR(context.physicalDevice(), surface, &count,
                                                   nullptr),
              "vkGetPhysicalDeviceSurfaceFormatsKHR");
  std::vector<VkSurfaceFormatKHR> formats(count);
  gs::checkVk(vkGetPhysicalDeviceSurfaceFormatsKHR(context.physicalDevice(), surface, &count,
                                                   formats.data()),
              "vkGetPhysicalDeviceSurfaceFormatsKHR");
  // Reported as an error here because front() on an empty list is undefined.
  if (formats.empty()) gs::checkVk(VK_ERROR_FORMAT_NOT_SUPPORTED, "vkGetPhysicalDeviceSurfaceFormatsKHR");
  format_ = formats.front();
  bool found = false;
  // The outer loop sets the preference: BGRA wins over RGBA wherever it stands in the surface's
  // list, and found keeps a later match from replacing it. With neither on offer, the first format
  // listed stays.
  for (VkFormat wanted : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM}) {
    for (const VkSurfaceFormatKHR& offered : formats) {
      if (!found && offered.format == wanted &&
          offered.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
        format_ = offered;
        found = true;
      }
    }
  }
  clearValue.color = {{0.118f, 0.118f, 0.122f, 1.0f}};
}

Presentation::~Presentation() {
  // Nothing below may be destroyed while the GPU still uses it.
  vkDeviceWaitIdle(device_);
  destroyFrames();
  if (renderPass_) vkDestroyRenderPass(device_, renderPass_, nullptr);
  if (swapchain_) vkDestroySwapchainKHR(device_, swapchain_, nullptr);
}

// The caller must have waited for the device first. Each handle is tested because a resize that
// failed midway leaves frames partly built. A framebuffer goes before the view it refers to, and
// the images are left alone since they belong to the swapchain.
void Presentation::destroyFrames() {
  for (Frame& frame : frames_) {
    if (frame.fence) vkDestroyFence(device_, frame.fence, nullptr);
    if (frame.commands) vkFreeCommandBuffers(device_, frame.pool, 1, &frame.commands);
    if (frame.pool) vkDestroyCommandPool(device_, frame.pool, nullptr);
    if (frame.framebuffer) vkDestroyFramebuffer(device_, frame.framebuffer, nullptr);
    if (frame.view) vkDestroyImageView(device_, frame.view, nullptr);
  }
  frames_.clear();
  for (Semaphores& pair : semaphores_) {
    if (pair.imageAcquired) vkDestroySemaphore(device_, pair.imageAcquired, nullptr);
    if (pair.renderComplete) vkDestroySemaphore(device_, pair.renderComplete, nullptr);
  }
  semaphores_.clear();
}

// Replaces a frame's fence with a new one that starts signalled, so the first wait on it returns
// at once although nothing was submitted. The old fence must not belong to a submission still
// running.
void Presentation::renewFence(std::uint32_t index) {
  Frame& frame = frames_.at(index);
  if (frame.fence) vkDestroyFence(device_, frame.fence, nullptr);
  // Cleared first, so a failed creation does not leave the destroyed handle behind for
  // destroyFrames.
  frame.fence = VK_NULL_HANDLE;
  VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  gs::checkVk(vkCreateFence(device_, &info, nullptr, &frame.fence), "vkCreateFence");
}

void Presentation::resize(int width, int height, std::uint32_t minImageCount) {
  gs::checkVk(vkDeviceWaitIdle(device_), "vkDeviceWaitIdle");
  destroyFrames();
  if (renderPass_) vkDestroyRenderPass(device_, renderPass_, nullptr);
  // Cleared at once, so a failure further down does not make the destructor destroy the old pass
  // again.
  renderPass_ = VK_NULL_HANDLE;

  VkSurfaceCapabilitiesKHR caps;
  gs::checkVk(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(context_.physicalDevice(), surface_, &caps),
              "vkGetPhysicalDeviceSurfaceCapabilitiesKHR");
  // The larger of the two minimums, then capped; a maxImageCount of 0 means the surface sets no
  // limit. Asking for 2 where the surface needs 3 gives 3, and asking for 4 where it allows 3 also
  // gives 3.
  std::uint32_t images = std::max(minImageCount, caps.minImageCount);
  if (caps.maxImageCount > 0) images = std::min(images, caps.maxImageCount);
  VkExtent2D extent = caps.currentExtent;
  // This value means that the surface takes its size from the swapchain, so the caller's size is
  // used. Otherwise the surface dictates the size and width and height are ignored.
  if (extent.width == 0xFFFFFFFFu) {
    extent = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  }
  extent.width = std::clamp(extent.width, caps.minImageExtent.width, caps.maxImageExtent.width);
  extent.height = std::clamp(extent.height, caps.minImageExtent.height, caps.maxImageExtent.height);

  VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  info.surface = surface_;
  info.minImageCount = images;
  info.imageFormat = format_.format;
  info.imageColorSpace = format_.colorSpace;
  info.imageExtent = extent;
  info.imageArrayLayers = 1;
  info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = (caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR)
                          ? VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR
                          : caps.currentTransform;
  info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  info.presentMode = presentMode_;
  info.clipped = VK_TRUE;
  // Handing over the old swapchain lets the driver reuse its resources. It is retired by the call
  // even when creation fails.
  info.oldSwapchain = swapchain_;
  VkSwapchainKHR made = VK_NULL_HANDLE;
  const VkResult created = vkCreateSwapchainKHR(device_, &info, nullptr, &made);
  // The old swapchain is destroyed and its member cleared before the result is checked, so on
  // failure the member is null and not stale.
  if (swapchain_) vkDestroySwapchainKHR(device_, swapchain_, nullptr);
  swapchain_ = VK_NULL_HANDLE;
  gs::checkVk(created, "vkCreateSwapchainKHR");
  swapchain_ = made;
  width_ = static_cast<int>(extent.width);
  height_ = static_cast<int>(extent.height);

  VkAttachmentDescription colour{};
  colour.format = format_.format;
  colour.samples = VK_SAMPLE_COUNT_1_BIT;
  colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  colour.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  colour.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // The old contents are cleared anyway, so the pass need not know or keep the image's previous
  // layout. It ends in the layout presenting requires, with no separate barrier.
  colour.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  colour.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
  VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &reference;
  VkSubpassDependency dependency{};
  // Holds the layout change at the start of the pass back until the colour output stage, so that a
  // wait on the acquire semaphore at that stage also covers it.
  dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
  dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependency.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependency.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  VkRenderPassCreateInfo passInfo{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  passInfo.attachmentCount = 1;
  passInfo.pAttachments = &colour;
  passInfo.subpassCount = 1;
  passInfo.pSubpasses = &subpass;
  passInfo.dependencyCount = 1;
  passInfo.pDependencies = &dependency;
  gs::checkVk(vkCreateRenderPass(device_, &passInfo, nullptr, &renderPass_), "vkCreateRenderPass");

  // The driver may create more images than were asked for, so the count is read back and sizes
  // both arrays.
  std::uint32_t count = 0;
  gs::checkVk(vkGetSwapchainImagesKHR(device_, swapchain_, &count, nullptr),
              "vkGetSwapchainImagesKHR");
  std::vector<VkImage> swapImages(count);
  gs::checkVk(vkGetSwapchainImagesKHR(device_, swapchain_, &count, swapImages.data()),
              "vkGetSwapchainImagesKHR");
  frames_.resize(count);
  semaphores_.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    Frame& frame = frames_[i];
    frame.image = swapImages[i];
    VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    viewInfo.image = frame.image;
    viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    viewInfo.format = format_.format;
    viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    gs::checkVk(vkCreateImageView(device_, &viewInfo, nullptr, &frame.view), "vkCreateImageView");
    VkFramebufferCreateInfo fbInfo{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    fbInfo.renderPass = renderPass_;
    fbInfo.attachmentCount = 1;
    fbInfo.pAttachments = &frame.view;
    fbInfo.width = extent.width;
    fbInfo.height = extent.height;
    fbInfo.layers = 1;
    gs::checkVk(vkCreateFramebuffer(device_, &fbInfo, nullptr, &frame.framebuffer),
                "vkCreateFramebuffer");
    // One pool per frame, so a frame's commands can be reset without touching another's. Without
    // the per-buffer reset flag, the pool is reset as a whole.
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.queueFamilyIndex = context_.mainFamily();
    gs::checkVk(vkCreateCommandPool(device_, &poolInfo, nullptr, &frame.pool),
                "vkCreateCommandPool");
    VkCommandBufferAllocateInfo cbInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cbInfo.commandPool = frame.pool;
    cbInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cbInfo.commandBufferCount = 1;
    gs::checkVk(vkAllocateCommandBuffers(device_, &cbInfo, &frame.commands),
                "vkAllocateCommandBuffers");
    // Needs frames_ already sized, since it looks the frame up by index.
    renewFence(i);
    VkSemaphoreCreateInfo semInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    gs::checkVk(vkCreateSemaphore(device_, &semInfo, nullptr, &semaphores_[i].imageAcquired),
                "vkCreateSemaphore");
    gs::checkVk(vkCreateSemaphore(device_, &semInfo, nullptr, &semaphores_[i].renderComplete),
                "vkCreateSemaphore");
  }
  // Start over, as an index from the previous set could lie beyond a smaller new one.
  frameIndex = 0;
  semaphoreIndex = 0;
}

}  // namespace vesk
