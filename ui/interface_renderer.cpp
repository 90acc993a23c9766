/*
 * Draws Dear ImGui's draw data with Vulkan. The constructor makes the sampler and layouts, which
 * don't depend on a render pass; setTarget then builds the pipeline for one and sizes the list of
 * per-frame buffer slots. createFontTexture uploads the font atlas and gives Dear ImGui its
 * descriptor set as the texture id, which comes back in the draw commands; addTexture makes such
 * ids for other images. render copies a frame's geometry into one slot and records the draws into
 * the caller's command buffer, leaving the submit to the caller. Replaced or removed resources are
 * destroyed at once, so the GPU must have finished with them.
 */
#include "ui/interface_renderer.h"

#include "gs/gpu/check_vk.h"
#include "gs/gpu/vulkan_context.h"

#include <algorithm>
#include <cstring>

namespace vesk::ui {
namespace {

// Held as 32-bit words because Vulkan reads shader code in that unit and alignment. As arrays they
// also let sizeof give the size in bytes that shaderModule expects.
const std::uint32_t kVertexShader[] = {
#include "ui/interface.vert.inc"
};
const std::uint32_t kFragmentShader[] = {
#include "ui/interface.frag.inc"
};

VkShaderModule shaderModule(VkDevice device, const std::uint32_t* words, std::size_t bytes) {
  VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  info.codeSize = bytes;
  info.pCode = words;
  VkShaderModule module = VK_NULL_HANDLE;
  gs::checkVk(vkCreateShaderModule(device, &info, nullptr, &module), "vkCreateShaderModule");
  return module;
}

}  // namespace

InterfaceRenderer::InterfaceRenderer(const gs::VulkanContext& context, VkRenderPass renderPass,
                                     VkDescriptorPool pool, std::uint32_t frameSlots)
    : context_(context), device_(context.device()), pool_(pool) {
  VkSamplerCreateInfo samplerInfo{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  samplerInfo.magFilter = samplerInfo.minFilter = VK_FILTER_LINEAR;
  samplerInfo.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
  // Clamping keeps linear filtering at an image's border from blending in pixels of the opposite
  // side.
  samplerInfo.addressModeU = samplerInfo.addressModeV = samplerInfo.addressModeW =
      VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  // Images from createSampledImage have a single mip level. A limit of 0.25 stays on that level
  // yet still lets the sampler tell shrinking from enlarging.
  samplerInfo.maxLod = 0.25f;
  samplerInfo.maxAnisotropy = 1.0f;
  gs::checkVk(vkCreateSampler(device_, &samplerInfo, nullptr, &sampler_), "vkCreateSampler");

  // Binding number 0 comes from the zero initialisation. Font and pictures share this layout, so
  // any set from addTexture fits the pipeline.
  VkDescriptorSetLayoutBinding binding{};
  binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  binding.descriptorCount = 1;
  binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  VkDescriptorSetLayoutCreateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  setInfo.bindingCount = 1;
  setInfo.pBindings = &binding;
  gs::checkVk(vkCreateDescriptorSetLayout(device_, &setInfo, nullptr, &setLayout_),
              "vkCreateDescriptorSetLayout");

  // Room for the four floats of `placement` in render: a scale and a shift for x and y. The stage,
  // offset and size must agree with the push there.
  VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, 4 * sizeof(float)};
  VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layoutInfo.setLayoutCount = 1;
  layoutInfo.pSetLayouts = &setLayout_;
  layoutInfo.pushConstantRangeCount = 1;
  layoutInfo.pPushConstantRanges = &push;
  gs::checkVk(vkCreatePipelineLayout(device_, &layoutInfo, nullptr, &layout_),
              "vkCreatePipelineLayout");
  // Last, because the pipeline is built from layout_.
  setTarget(renderPass, frameSlots);
}

// Works on the handles directly instead of calling destroyFontTexture, so it needs no Dear ImGui
// context. The pool belongs to the caller and must still exist here, since the font's set is
// returned to it.
InterfaceRenderer::~InterfaceRenderer() {
  for (Slot& slot : slots_) {
    free(slot.vertices);
    free(slot.indices);
  }
  if (fontSet_) vkFreeDescriptorSets(device_, pool_, 1, &fontSet_);
  fontImage_ = InterfaceImage();
  if (pipeline_) vkDestroyPipeline(device_, pipeline_, nullptr);
  if (layout_) vkDestroyPipelineLayout(device_, layout_, nullptr);
  if (setLayout_) vkDestroyDescriptorSetLayout(device_, setLayout_, nullptr);
  if (sampler_) vkDestroySampler(device_, sampler_, nullptr);
}

void InterfaceRenderer::setTarget(VkRenderPass renderPass, std::uint32_t frameSlots) {
  // A pipeline is made for a particular render pass, so a new pass needs a new one, while a change
  // in the slot count alone keeps it.
  if (renderPass != renderPass_) {
    if (pipeline_) vkDestroyPipeline(device_, pipeline_, nullptr);
    // Cleared before the rebuild: if createPipeline throws, the destructor must not find a handle
    // that was already destroyed.
    pipeline_ = VK_NULL_HANDLE;
    createPipeline(renderPass);
    renderPass_ = renderPass;
  }
  // Going from 3 slots to 2 frees the third one's buffers before it is dropped. Added slots start
  // without buffers and get them at their first render.
  while (slots_.size() > frameSlots) {
    free(slots_.back().vertices);
    free(slots_.back().indices);
    slots_.pop_back();
  }
  slots_.resize(std::max<std::size_t>(frameSlots, slots_.size()));
}

void InterfaceRenderer::createPipeline(VkRenderPass renderPass) {
  VkShaderModule vertex = shaderModule(device_, kVertexShader, sizeof kVertexShader);
  // Null until the second module exists, so the catch can tell which modules to destroy. Vulkan
  // needs the modules only while the pipeline is created, hence their destruction on success as
  // well.
  VkShaderModule fragment = VK_NULL_HANDLE;
  try {
    fragment = shaderModule(device_, kFragmentShader, sizeof kFragmentShader);
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vertex;
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fragment;
    stages[1].pName = "main";

    // Stride and offsets are taken from ImDrawVert itself, so they follow its layout. The packed
    // colour is read as four bytes, which reach the shader as floats from 0 to 1.
    VkVertexInputBindingDescription binding{0, sizeof(ImDrawVert), VK_VERTEX_INPUT_RATE_VERTEX};
    VkVertexInputAttributeDescription attributes[3] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<std::uint32_t>(offsetof(ImDrawVert, pos))},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<std::uint32_t>(offsetof(ImDrawVert, uv))},
        {2, 0, VK_FORMAT_R8G8B8A8_UNORM, static_cast<std::uint32_t>(offsetof(ImDrawVert, col))}};
    VkPipelineVertexInputStateCreateInfo vertexInput{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vertexInput.vertexBindingDescriptionCount = 1;
    vertexInput.pVertexBindingDescriptions = &binding;
    vertexInput.vertexAttributeDescriptionCount = 3;
    vertexInput.pVertexAttributeDescriptions = attributes;
    VkPipelineInputAssemblyStateCreateInfo assembly{
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // Only the counts are given; the viewport and scissor themselves are dynamic and set in
    // render, so a new window size needs no new pipeline.
    VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // With culling off, triangles are drawn whichever way they wind.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend{};
    blend.blendEnable = VK_TRUE;
    // Ordinary blending with colours not premultiplied. Alpha uses a source factor of one so that
    // an opaque target stays opaque: alpha 0.5 over 1 gives 0.5 + 1 × 0.5 = 1, whereas a
    // source-alpha factor would give 0.25 + 0.5 = 0.75.
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                           VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blending{
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blending.attachmentCount = 1;
    blending.pAttachments = &blend;
    // Left zeroed, so depth and stencil tests are off and the order of the draws alone decides
    // what is on top.
    VkPipelineDepthStencilStateCreateInfo depth{
        VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    const VkDynamicState dynamics[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamics;

    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertexInput;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blending;
    info.pDynamicState = &dynamic;
    info.layout = layout_;
    info.renderPass = renderPass;
    gs::checkVk(vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline_),
                "vkCreateGraphicsPipelines");
  } catch (...) {
    vkDestroyShaderModule(device_, vertex, nullptr);
    if (fragment) vkDestroyShaderModule(device_, fragment, nullptr);
    throw;
  }
  vkDestroyShaderModule(device_, vertex, nullptr);
  vkDestroyShaderModule(device_, fragment, nullptr);
}

void InterfaceRenderer::createFontTexture() {
  // Makes the call repeatable: after loadFonts the old atlas goes before the new one is uploaded.
  destroyFontTexture();
  ImGuiIO& io = ImGui::GetIO();
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  // Builds the atlas first if that has not been done. The pixels belong to the atlas and are not
  // freed here.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  fontImage_ = InterfaceImage(context_, static_cast<std::uint32_t>(width),
                              static_cast<std::uint32_t>(height), pixels);
  fontSet_ = reinterpret_cast<VkDescriptorSet>(addTexture(fontImage_.view()));
  // addTexture returns just null, so the failure is reported as an exhausted pool. The image is
  // dropped first, so the renderer holds both the image and its set or neither.
  if (!fontSet_) {
    fontImage_ = InterfaceImage();
    gs::checkVk(VK_ERROR_OUT_OF_POOL_MEMORY, "vkAllocateDescriptorSets");
  }
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(fontSet_));
}

void InterfaceRenderer::destroyFontTexture() {
  // The set goes before the image whose view it names. Draw data built earlier may still carry the
  // old id and must not be rendered after this.
  if (fontSet_) removeTexture(reinterpret_cast<ImTextureID>(fontSet_));
  fontSet_ = VK_NULL_HANDLE;
  fontImage_ = InterfaceImage();
  ImGui::GetIO().Fonts->SetTexID(nullptr);
}

// Wraps a view in a descriptor set and returns the set's handle as the id, or null when no set can
// be allocated, which the caller must check. The view has to outlive the id, and its image must be
// in the shader-read layout when drawn.
ImTextureID InterfaceRenderer::addTexture(VkImageView view) {
  VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  info.descriptorPool = pool_;
  info.descriptorSetCount = 1;
  info.pSetLayouts = &setLayout_;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (vkAllocateDescriptorSets(device_, &info, &set) != VK_SUCCESS) return nullptr;
  VkDescriptorImageInfo image{sampler_, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = set;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = &image;
  vkUpdateDescriptorSets(device_, 1, &write, 0, nullptr);
  return reinterpret_cast<ImTextureID>(set);
}

// Freeing single sets requires a pool created with
// VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT. A null id is ignored; the image stays with
// its owner.
void InterfaceRenderer::removeTexture(ImTextureID id) {
  VkDescriptorSet set = reinterpret_cast<VkDescriptorSet>(id);
  if (set) vkFreeDescriptorSets(device_, pool_, 1, &set);
}

void InterfaceRenderer::free(HostBuffer& buffer) {
  if (buffer.buffer) vkDestroyBuffer(device_, buffer.buffer, nullptr);
  if (buffer.memory) vkFreeMemory(device_, buffer.memory, nullptr);
  // Also sets the size to 0, so grow treats the buffer as missing and a second free does nothing.
  buffer = {};
}

// Replaces a buffer that is too small without keeping its contents, which render rewrites in full
// anyway. Buffers never shrink here.
void InterfaceRenderer::grow(HostBuffer& buffer, VkDeviceSize bytes, VkBufferUsageFlags usage) {
  if (buffer.size >= bytes) return;
  free(buffer);
  // Half as much again, so slowly growing geometry does not reallocate each frame: 100,000 bytes
  // get 150,000, and 1,000 get the minimum of 65,536.
  const VkDeviceSize size = std::max<VkDeviceSize>(bytes + bytes / 2, 64 * 1024);
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = usage;
  gs::checkVk(vkCreateBuffer(device_, &info, nullptr, &buffer.buffer), "vkCreateBuffer");
  VkMemoryRequirements needs;
  vkGetBufferMemoryRequirements(device_, buffer.buffer, &needs);
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.allocationSize = needs.size;
  alloc.memoryTypeIndex = context_.findMemoryType(
      needs.memoryTypeBits,
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0);
  gs::checkVk(vkAllocateMemory(device_, &alloc, nullptr, &buffer.memory), "vkAllocateMemory");
  gs::checkVk(vkBindBufferMemory(device_, buffer.buffer, buffer.memory, 0), "vkBindBufferMemory");
  // Set last: if a step above throws, the size is still 0 and the next call frees the leftovers
  // and starts again.
  buffer.size = size;
}

// Overwrites the slot's buffers, so the GPU must have finished the frame that last used this slot.
// The command buffer must be recording inside a render pass that suits the pipeline.
void InterfaceRenderer::render(ImDrawData* data, VkCommandBuffer commands, std::uint32_t slotIndex) {
  // Size in framebuffer pixels: a display 1280 wide at a scale of 2 gives 2560.
  const float width = data->DisplaySize.x * data->FramebufferScale.x;
  const float height = data->DisplaySize.y * data->FramebufferScale.y;
  // A minimised window has no size. Leaving here also avoids the division by the display size
  // below and the mapping of zero bytes.
  if (width <= 0 || height <= 0 || data->TotalVtxCount == 0) return;
  Slot& slot = slots_.at(slotIndex);
  const VkDeviceSize vertexBytes = VkDeviceSize(data->TotalVtxCount) * sizeof(ImDrawVert);
  const VkDeviceSize indexBytes = VkDeviceSize(data->TotalIdxCount) * sizeof(ImDrawIdx);
  grow(slot.vertices, vertexBytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
  grow(slot.indices, indexBytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
  void* vertexMap = nullptr;
  void* indexMap = nullptr;
  gs::checkVk(vkMapMemory(device_, slot.vertices.memory, 0, vertexBytes, 0, &vertexMap),
              "vkMapMemory");
  gs::checkVk(vkMapMemory(device_, slot.indices.memory, 0, indexBytes, 0, &indexMap),
              "vkMapMemory");
  auto* vertexOut = static_cast<ImDrawVert*>(vertexMap);
  auto* indexOut = static_cast<ImDrawIdx*>(indexMap);
  // Puts all lists one after another into a single pair of buffers. The draw loop below must walk
  // them in the same order for its bases to match.
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    std::memcpy(vertexOut, list->VtxBuffer.Data, list->VtxBuffer.Size * sizeof(ImDrawVert));
    std::memcpy(indexOut, list->IdxBuffer.Data, list->IdxBuffer.Size * sizeof(ImDrawIdx));
    vertexOut += list->VtxBuffer.Size;
    indexOut += list->IdxBuffer.Size;
  }
  vkUnmapMemory(device_, slot.vertices.memory);
  vkUnmapMemory(device_, slot.indices.memory);

  vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
  const VkDeviceSize offset = 0;
  vkCmdBindVertexBuffers(commands, 0, 1, &slot.vertices.buffer, &offset);
  // The width of ImDrawIdx is fixed when Dear ImGui is compiled, so the index type follows it.
  vkCmdBindIndexBuffer(commands, slot.indices.buffer, 0,
                       sizeof(ImDrawIdx) == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
  const VkViewport viewport{0, 0, width, height, 0, 1};
  vkCmdSetViewport(commands, 0, 1, &viewport);
  // Maps display coordinates to Vulkan's −1 to 1. With a width of 1280 and a position of 100, x =
  // 100 gives 0.15625 − 1 − 0.15625 = −1 and x = 740 gives 0. The top edge becomes −1, which is
  // the top in Vulkan, so y is not flipped. The unscaled display size is right here because the
  // vertices use the same units.
  const float placement[4] = {2.0f / data->DisplaySize.x, 2.0f / data->DisplaySize.y,
                              -1.0f - data->DisplayPos.x * 2.0f / data->DisplaySize.x,
                              -1.0f - data->DisplayPos.y * 2.0f / data->DisplaySize.y};
  vkCmdPushConstants(commands, layout_, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof placement, placement);

  const ImVec2 clipOffset = data->DisplayPos;
  const ImVec2 clipScale = data->FramebufferScale;
  VkDescriptorSet bound = VK_NULL_HANDLE;
  std::uint32_t vertexBase = 0, indexBase = 0;
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback) {
        // ImDrawCallback_ResetRenderState is a marker value and not a real function, so calling it
        // would crash.
        if (cmd.UserCallback != ImDrawCallback_ResetRenderState) cmd.UserCallback(list, &cmd);
        continue;
      }
      // Clip rectangles are in display coordinates and the scissor in framebuffer pixels: at
      // position 0 and scale 2, 10 to 110 becomes 20 to 220. Vulkan forbids negative scissor
      // offsets, hence the clamp to 0; a rectangle left empty by the clamping is skipped.
      const float x0 = std::max((cmd.ClipRect.x - clipOffset.x) * clipScale.x, 0.0f);
      const float y0 = std::max((cmd.ClipRect.y - clipOffset.y) * clipScale.y, 0.0f);
      const float x1 = std::min((cmd.ClipRect.z - clipOffset.x) * clipScale.x, width);
      const float y1 = std::min((cmd.ClipRect.w - clipOffset.y) * clipScale.y, height);
      if (x1 <= x0 || y1 <= y0) continue;
      const VkRect2D scissor{{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0)},
                             {static_cast<std::uint32_t>(x1 - x0),
                              static_cast<std::uint32_t>(y1 - y0)}};
      vkCmdSetScissor(commands, 0, 1, &scissor);
      VkDescriptorSet set = reinterpret_cast<VkDescriptorSet>(cmd.TextureId);
      // A command without a texture is drawn with the font atlas, and skipped if there is none.
      if (!set) set = fontSet_;
      if (!set) continue;
      // Neighbouring commands often share a texture, so the set is bound only when it changes.
      if (set != bound) {
        vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 1, &set, 0,
                                nullptr);
        bound = set;
      }
      // Indices count from the start of their own list, so the list's first vertex is added
      // through the vertex offset. If the first list has 400 vertices and 600 indices, a command
      // of the second with IdxOffset 30 and VtxOffset 0 starts at index 630 with vertex offset
      // 400.
      vkCmdDrawIndexed(commands, cmd.ElemCount, 1, indexBase + cmd.IdxOffset,
                       static_cast<std::int32_t>(vertexBase + cmd.VtxOffset), 0);
    }
    // Advanced after the list's commands, and for lists that drew nothing too, since their data
    // was copied all the same.
    vertexBase += static_cast<std::uint32_t>(list->VtxBuffer.Size);
    indexBase += static_cast<std::uint32_t>(list->IdxBuffer.Size);
  }
}

}  // namespace vesk::ui
