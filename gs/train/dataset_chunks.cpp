/*
 * Moves a batch of packed guidance words from host memory into a device buffer of its own.
 */
#include "gs/train/dataset_chunks.h"

namespace vesk::gs {

void uploadGuidanceChunk(const VulkanContext& context, Transfer& transfer,
                         std::vector<std::uint32_t>& words, std::vector<GpuBuffer>& chunks,
                         const char* name) {
  if (words.empty()) return;
  const std::uint64_t bytes = words.size() * sizeof(std::uint32_t);
  chunks.emplace_back(context, bytes, BufferKind::Device, name);
  transfer.upload(chunks.back(), words.data(), bytes);
  // clear alone keeps the capacity; shrink_to_fit asks for the memory back.
  words.clear();
  words.shrink_to_fit();
}

}  // namespace vesk::gs
