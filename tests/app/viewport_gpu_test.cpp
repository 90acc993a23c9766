// The viewport's GPU object on this device: frames of changing sizes go into its image, and it
// goes away cleanly with or without one.
#include "app/viewport.h"

#include "gs/gpu/check_vk.h"
#include "gs/gpu/vulkan_context.h"
#include "ui/interface_renderer.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

// A device with a render pass and descriptor pool for the interface renderer, no window.
class ViewportGpu : public ::testing::Test {
 protected:
  void SetUp() override {
    gs::ContextOptions options;
    options.validation = true;  // barriers and layouts are judged by the validation layer
    context_ = std::make_unique<gs::VulkanContext>(options);
    VkAttachmentDescription colour{};
    colour.format = VK_FORMAT_B8G8R8A8_UNORM;
    colour.samples = VK_SAMPLE_COUNT_1_BIT;
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    colour.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    colour.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    colour.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &reference;
    VkRenderPassCreateInfo pass{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    pass.attachmentCount = 1;
    pass.pAttachments = &colour;
    pass.subpassCount = 1;
    pass.pSubpasses = &subpass;
    gs::checkVk(vkCreateRenderPass(context_->device(), &pass, nullptr, &renderPass_),
                "vkCreateRenderPass");
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 8};
    VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pool.maxSets = 8;
    pool.poolSizeCount = 1;
    pool.pPoolSizes = &size;
    gs::checkVk(vkCreateDescriptorPool(context_->device(), &pool, nullptr, &pool_),
                "vkCreateDescriptorPool");
    renderer_ = std::make_unique<ui::InterfaceRenderer>(*context_, renderPass_, pool_, 2);
  }
  void TearDown() override {
    renderer_.reset();
    if (pool_) vkDestroyDescriptorPool(context_->device(), pool_, nullptr);
    if (renderPass_) vkDestroyRenderPass(context_->device(), renderPass_, nullptr);
    context_.reset();
  }

  std::unique_ptr<gs::VulkanContext> context_;
  VkRenderPass renderPass_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  std::unique_ptr<ui::InterfaceRenderer> renderer_;
};

ViewerFrame frameOf(int width, int height) {
  ViewerFrame frame;
  frame.width = width;
  frame.height = height;
  frame.pixels.assign(static_cast<std::size_t>(width) * height, 0xff336699u);
  return frame;
}

TEST_F(ViewportGpu, FramesOfEverySizeUploadAndTheObjectGoesCleanly) {
  { Viewport untouched(*context_, *renderer_); }  // never given a frame
  Viewport viewport(*context_, *renderer_);
  viewport.uploadFrame(frameOf(1, 1));
  viewport.uploadFrame(frameOf(64, 48));   // a new image and a larger staging buffer
  viewport.uploadFrame(frameOf(64, 48));   // both reused
  viewport.uploadFrame(frameOf(16, 16));   // smaller: the staging buffer stays
  ViewerFrame empty = frameOf(0, 0);
  viewport.uploadFrame(empty);             // nothing to upload; the image stays
  ViewerFrame short_ = frameOf(8, 8);
  short_.pixels.resize(10);                // fewer pixels than its size says: refused
  viewport.uploadFrame(short_);
  viewport.releaseImage();
  viewport.releaseImage();  // twice is safe
  viewport.uploadFrame(frameOf(32, 32));
  EXPECT_EQ(context_->validationMessageCount(), 0u);
}

}  // namespace
}  // namespace vesk
