#pragma once

#include "ui/interface_image.h"

#include <imgui.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <vector>

namespace vesk::gs {
class VulkanContext;
}

namespace vesk::ui {

// Draws Dear ImGui's draw data into a render pass with our own pipeline, and keeps the
// interface's textures: the font atlas and any image registered with addTexture. A texture id
// is the image's descriptor set. Interface thread only; the context and the descriptor pool
// outlive it.
class InterfaceRenderer {
 public:
  // frameSlots: one vertex and index buffer pair per swapchain image.
  InterfaceRenderer(const gs::VulkanContext& context, VkRenderPass renderPass,
                    VkDescriptorPool pool, std::uint32_t frameSlots);
  ~InterfaceRenderer();
  InterfaceRenderer(const InterfaceRenderer&) = delete;
  InterfaceRenderer& operator=(const InterfaceRenderer&) = delete;

  // Builds the atlas of the current fonts and uploads it; the old one goes first.
  void createFontTexture();
  // The caller has waited for the queue: the atlas may still be in a recorded frame otherwise.
  void destroyFontTexture();

  // A view in shader-read layout becomes a texture id for ImGui::Image; 0 when no set is left.
  ImTextureID addTexture(VkImageView view);
  void removeTexture(ImTextureID id);

  // When the swapchain is rebuilt with another image count or render pass.
  void setTarget(VkRenderPass renderPass, std::uint32_t frameSlots);

  // Records the draw data into a command buffer inside the render pass; slot picks the buffers
  // that no other frame in flight uses.
  void render(ImDrawData* data, VkCommandBuffer commands, std::uint32_t slot);

 private:
  struct HostBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
  };
  struct Slot {
    HostBuffer vertices;
    HostBuffer indices;
  };
  void createPipeline(VkRenderPass renderPass);
  void grow(HostBuffer& buffer, VkDeviceSize bytes, VkBufferUsageFlags usage);
  void free(HostBuffer& buffer);

  const gs::VulkanContext& context_;
  VkDevice device_;
  VkDescriptorPool pool_;
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout setLayout_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  VkRenderPass renderPass_ = VK_NULL_HANDLE;
  std::vector<Slot> slots_;
  InterfaceImage fontImage_;
  VkDescriptorSet fontSet_ = VK_NULL_HANDLE;
};

}  // namespace vesk::ui
