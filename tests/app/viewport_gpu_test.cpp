// The viewport's GPU object on this device: frames of changing sizes go into its image, and it
// goes away cleanly with or without one.
#include "app/viewport.h"

#include "gs/gpu/check_vk.h"
#include "gs/gpu/gpu_buffer.h"
#include "gs/gpu/transfer.h"
#include "gs/gpu/vulkan_context.h"
#include "ui/interface_renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace vesk {
namespace {

// A device with a render pass and descriptor pool for the interface renderer, no window.
class ViewportGpu : public ::testing::Test {
 protected:
  // Built in dependency order: the context first, since the render pass and pool need its device,
  // then the renderer, which takes all three.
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
    // The initial layout stays undefined, which suits an attachment that is cleared on load: its
    // old contents may be dropped.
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
    // Lets single descriptor sets be given back to the pool. Without the flag,
    // vkFreeDescriptorSets on this pool is invalid use, which the validation layer reports.
    pool.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pool.maxSets = 8;
    pool.poolSizeCount = 1;
    pool.pPoolSizes = &size;
    gs::checkVk(vkCreateDescriptorPool(context_->device(), &pool, nullptr, &pool_),
                "vkCreateDescriptorPool");
    renderer_ = std::make_unique<ui::InterfaceRenderer>(*context_, renderPass_, pool_, 2);
  }
  // Runs in the reverse order of SetUp: the renderer goes before the pass and pool it was given,
  // and the context last, because destroying them needs its device. gtest calls this even when
  // SetUp failed partway, so each handle is tested first; with both null, a null context_ is never
  // dereferenced.
  void TearDown() override {
    renderer_.reset();
    if (pool_) vkDestroyDescriptorPool(context_->device(), pool_, nullptr);
    if (renderPass_) vkDestroyRenderPass(context_->device(), renderPass_, nullptr);
    context_.reset();
  }

  // Declared before renderer_, so that member destruction, which runs backwards, would also drop
  // the renderer first. The two raw handles below are freed by TearDown alone.
  std::unique_ptr<gs::VulkanContext> context_;
  VkRenderPass renderPass_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  std::unique_ptr<ui::InterfaceRenderer> renderer_;
};

ViewerFrame frameOf(int width, int height, std::uint32_t colour = 0xff336699u) {
  ViewerFrame frame;
  frame.width = width;
  frame.height = height;
  // One 32-bit word per pixel. The cast widens the product before it is taken, and a size of 0 by
  // 0 gives an empty vector.
  frame.pixels.assign(static_cast<std::size_t>(width) * height, colour);
  return frame;
}

// The pixels of the viewport's image, copied out on the GPU; left ready to be drawn again.
std::vector<std::uint32_t> pixelsOf(const gs::VulkanContext& context, const Viewport& viewport) {
  // The viewport must already hold an image: the size is read from it, and the barriers below name
  // its handle.
  const int w = viewport.imageWidth(), h = viewport.imageHeight();
  const VkDevice device = context.device();
  // Four bytes a pixel, so 64 by 48 needs 12288 bytes. The buffer is of the Device kind, hence the
  // separate download at the end.
  gs::GpuBuffer out(context, std::uint64_t(w) * h * 4, gs::BufferKind::Device, "readback");
  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Command buffers from a pool may only be submitted to queues of its family, so this must match
  // mainQueue() below.
  poolInfo.queueFamilyIndex = context.mainFamily();
  VkCommandPool pool = VK_NULL_HANDLE;
  gs::checkVk(vkCreateCommandPool(device, &poolInfo, nullptr, &pool), "vkCreateCommandPool");
  VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  allocate.commandPool = pool;
  allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate.commandBufferCount = 1;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  gs::checkVk(vkAllocateCommandBuffers(device, &allocate, &commands), "vkAllocateCommandBuffers");
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  gs::checkVk(vkBeginCommandBuffer(commands, &begin), "vkBeginCommandBuffer");
  VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_SHADER_READ_BIT;
  barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  // The old layout must be the one the image is really in, or its contents are not kept and
  // validation complains. The helper therefore relies on the viewport leaving its image ready for
  // sampling.
  barrier.oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = viewport.image();
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                       VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &barrier);
  // Row length and image height stay 0, which means tightly packed: pixel (x, y) lands in word y *
  // w + x, with no padding to skip.
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 1};
  vkCmdCopyImageToBuffer(commands, viewport.image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         out.buffer(), 1, &copy);
  // The same barrier is turned round to put the image back in its sampling layout. Without this
  // the next call here would start from a wrong old layout.
  std::swap(barrier.oldLayout, barrier.newLayout);
  barrier.srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
  vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                       &barrier);
  gs::checkVk(vkEndCommandBuffer(commands), "vkEndCommandBuffer");
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &commands;
  {
    // Vulkan wants access to a queue serialised by its callers, for the submit and for the wait,
    // so one lock covers both.
    std::lock_guard lock(context.mainQueueMutex());
    gs::checkVk(vkQueueSubmit(context.mainQueue(), 1, &submit, VK_NULL_HANDLE), "vkQueueSubmit");
    // Stands in for a fence: once the queue is idle the copy has ended, and the command pool may
    // be destroyed along with its buffer.
    gs::checkVk(vkQueueWaitIdle(context.mainQueue()), "vkQueueWaitIdle");
  }
  vkDestroyCommandPool(device, pool, nullptr);
  gs::Transfer transfer(context);
  // The length is in 32-bit words, not bytes: 3072 for 64 by 48.
  return gs::downloadUints(transfer, out, std::uint64_t(w) * h);
}

TEST_F(ViewportGpu, FramesOfEverySizeUploadAndTheObjectGoesCleanly) {
  { Viewport untouched(*context_, *renderer_); }  // never given a frame
  Viewport viewport(*context_, *renderer_);
  ViewerFrame empty = frameOf(0, 0);
  // The frame claims 64 pixels; the underscore is there because short is a keyword.
  ViewerFrame short_ = frameOf(8, 8, 0xff0000ffu);
  short_.pixels.resize(10);  // fewer pixels than its size says
  struct Case {
    const char* name;
    ViewerFrame frame;
    int width, height;  // what the image holds after it
    std::uint32_t colour;
  };
  // The order of the rows matters, as one viewport takes them all. The empty and short frames must
  // leave what "smaller" put there, 16 by 16 of 0xff778899; moved elsewhere, they would need other
  // expectations.
  for (const Case& c : {Case{"one pixel", frameOf(1, 1, 0xff112233u), 1, 1, 0xff112233u},
                        Case{"larger: a new image and staging buffer", frameOf(64, 48), 64, 48,
                             0xff336699u},
                        Case{"same size: both reused", frameOf(64, 48, 0xff445566u), 64, 48,
                             0xff445566u},
                        Case{"smaller", frameOf(16, 16, 0xff778899u), 16, 16, 0xff778899u},
                        Case{"empty: the image stays", empty, 16, 16, 0xff778899u},
                        Case{"short: refused", short_, 16, 16, 0xff778899u}}) {
    SCOPED_TRACE(c.name);
    viewport.uploadFrame(c.frame);
    ASSERT_EQ(viewport.imageWidth(), c.width);
    ASSERT_EQ(viewport.imageHeight(), c.height);
    const std::vector<std::uint32_t> pixels = pixelsOf(*context_, viewport);
    // With the size settled by the asserts, a full count means the whole image has the colour:
    // 3072 matches for 64 by 48, and one stale pixel fails it.
    EXPECT_EQ(std::count(pixels.begin(), pixels.end(), c.colour),
              static_cast<long>(c.width) * c.height);
  }
  viewport.releaseImage();
  EXPECT_EQ(viewport.image(), VkImage(VK_NULL_HANDLE));
  viewport.releaseImage();  // twice is safe
  // After a release there is no image to reuse, so this upload has to make one again.
  viewport.uploadFrame(frameOf(32, 32, 0xffabcdefu));
  const std::vector<std::uint32_t> pixels = pixelsOf(*context_, viewport);
  EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 0xffabcdefu), 32 * 32);
  // Covers the whole test so far, including the untouched viewport's destruction and the barriers
  // recorded by pixelsOf.
  EXPECT_EQ(context_->validationMessageCount(), 0u);
}

}  // namespace
}  // namespace vesk
