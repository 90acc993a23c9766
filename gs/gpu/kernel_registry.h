#pragma once

#include "gs/gpu/kernel_table.h"
#include "gs/gpu/vulkan_context.h"

#include <vulkan/vulkan.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace vesk::gs {

// One created compute pipeline. Immutable once made; owned by the registry.
class Kernel {
 public:
  Kernel(VkDevice device, VkPipeline pipeline, VkPipelineLayout pipelineLayout,
         VkDescriptorSetLayout setLayout, std::uint32_t bindingCount,
         const std::uint32_t localSize[3], std::uint32_t pushBytes);
  ~Kernel();  // pipeline, pipeline layout, set layout
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  VkPipeline pipeline() const { return pipeline_; }
  VkPipelineLayout pipelineLayout() const { return pipelineLayout_; }
  VkDescriptorSetLayout setLayout() const { return setLayout_; }
  std::uint32_t bindingCount() const { return bindingCount_; }
  const std::uint32_t* localSize() const { return localSize_; }
  std::uint32_t pushBytes() const { return pushBytes_; }  // as the kernel table declares

 private:
  VkDevice device_;
  VkPipeline pipeline_;
  VkPipelineLayout pipelineLayout_;
  VkDescriptorSetLayout setLayout_;
  std::uint32_t bindingCount_;
  std::uint32_t localSize_[3];
  std::uint32_t pushBytes_;
};

// What a SPIR-V module tells of its interface.
struct SpirvInterface {
  std::uint32_t bindingCount = 0;          // highest Binding decoration + 1
  std::uint32_t localSize[3] = {1, 1, 1};  // LocalSize execution mode
  std::uint32_t pushBytes = 0;             // end of the push-constant block's last member; 0: none
};

// Reads bindings, workgroup size and push-constant size from a module; throws
// "not a SPIR-V module".
SpirvInterface readSpirvInterface(std::span<const std::uint32_t> words);

// Compute pipelines made on first use from the embedded kernels, by name. get() is safe from
// several threads; the kernels live until the registry is destroyed.
class KernelRegistry {
 public:
  explicit KernelRegistry(const VulkanContext& context);
  ~KernelRegistry();
  KernelRegistry(const KernelRegistry&) = delete;
  KernelRegistry& operator=(const KernelRegistry&) = delete;

  // The kernel of that name, created on first use. Throws "No embedded shader named '<name>'"
  // for a name this build does not embed.
  const Kernel& get(const std::string& name);

  // "grid_backward:SG=1" or ":SG=0" by the device's subgroup support.
  std::string gridBackwardKernel() const;
  // "rasterize_backward:SG=s,NATIVE_ATOMIC=a,ABS=b" by the device and the caller's flag.
  std::string rasterizeBackwardKernel(bool absolute) const;

  const VulkanContext& context() const { return context_; }

 private:
  const VulkanContext& context_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Kernel>> kernels_;
  VkPipelineCache pipelineCache_ = VK_NULL_HANDLE;
};

// The embedded blob of that name, or an empty span when this build does not carry it.
std::span<const std::uint32_t> embeddedKernelWords(const std::string& name);

}  // namespace vesk::gs
