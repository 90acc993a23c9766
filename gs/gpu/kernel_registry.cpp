/*
 * Builds compute pipelines on first request and returns the same Kernel for later requests of that
 * name. KernelRegistry::get finds the embedded SPIR-V words and the table entry for a name, uses
 * readSpirvInterface to check that the two agree, checks the device's capabilities, then creates
 * the layouts and the pipeline and stores the kernel. One mutex covers both lookup and creation.
 * Kernels are held by pointer and dropped only in the registry's destructor, so a returned
 * reference is good until then. The last two methods put together variant names from the device's
 * capability flags.
 */
#include "gs/gpu/kernel_registry.h"

#include "platform/error.h"
#include "kernels/embedded_kernels.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>
#include <stdexcept>
#include <vector>

namespace vesk::gs {
namespace {

// Numbers fixed by the SPIR-V format, apart from kMaxBindings, which is this registry's own
// ceiling on the bindings of a module.
constexpr std::uint32_t kSpirvMagic = 0x07230203;
constexpr std::uint32_t kOpExecutionMode = 16;
constexpr std::uint32_t kOpDecorate = 71;
constexpr std::uint32_t kExecutionModeLocalSize = 17;
constexpr std::uint32_t kDecorationBinding = 33;
constexpr std::uint32_t kMaxBindings = 16;
constexpr std::uint32_t kOpTypeInt = 21;
constexpr std::uint32_t kOpTypeFloat = 22;
constexpr std::uint32_t kOpTypeVector = 23;
constexpr std::uint32_t kOpTypeMatrix = 24;
constexpr std::uint32_t kOpTypeArray = 28;
constexpr std::uint32_t kOpTypeStruct = 30;
constexpr std::uint32_t kOpTypePointer = 32;
constexpr std::uint32_t kOpConstant = 43;
constexpr std::uint32_t kOpVariable = 59;
constexpr std::uint32_t kOpMemberDecorate = 72;
constexpr std::uint32_t kDecorationArrayStride = 6;
constexpr std::uint32_t kDecorationMatrixStride = 7;
constexpr std::uint32_t kDecorationOffset = 35;
constexpr std::uint32_t kStorageClassPushConstant = 9;

// What the push-constant size needs of a module's types, by result id.
struct TypeFacts {
  // The words include the leading one, so w[0] holds the opcode, w[1] the result id, and operands
  // start at w[2].
  std::map<std::uint32_t, std::vector<std::uint32_t>> types;  // id -> instruction words
  std::map<std::uint32_t, std::uint32_t> constants;           // id -> 32-bit value
  // Array type id -> bytes from one element to the next, padding included.
  std::map<std::uint32_t, std::uint32_t> arrayStrides;
  // (struct id, member index) -> byte offset in the block.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> memberOffsets;
  // (struct id, member index) -> bytes from one matrix column to the next. SPIR-V puts this on the
  // struct member and not on the matrix type, which is why size takes it as an argument.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> matrixStrides;

  // Bytes a value of the type covers in an explicitly laid-out block; 0 when unknown.
  std::uint64_t size(std::uint32_t id, std::uint32_t matrixStride = 0, int depth = 0) const {
    const auto found = types.find(id);
    // The depth limit ends the recursion if a malformed module has a type that contains itself.
    if (found == types.end() || depth > 16) return 0;
    const std::vector<std::uint32_t>& w = found->second;
    switch (w[0] & 0xFFFF) {
      case kOpTypeInt:
      // The width operand is in bits: 32 gives 4 bytes.
      case kOpTypeFloat: return w.size() > 2 ? w[2] / 8 : 0;
      case kOpTypeVector: return w.size() > 3 ? w[3] * size(w[2], 0, depth + 1) : 0;
      case kOpTypeMatrix:
        if (w.size() < 4) return 0;
        // Columns times stride: three columns at stride 16 cover 48 bytes. Without a stride,
        // tightly packed columns are assumed, so three columns of three 32-bit floats give 36.
        return matrixStride != 0 ? w[3] * std::uint64_t{matrixStride} : w[3] * size(w[2], 0, depth + 1);
      case kOpTypeArray: {
        if (w.size() < 4) return 0;
        const auto length = constants.find(w[3]);
        const auto stride = arrayStrides.find(w[1]);
        if (length == constants.end()) return 0;
        // A declared stride wins over the element's own size: 4 elements of 12 bytes at stride 16
        // cover 64 bytes, not 48.
        const std::uint64_t each = stride != arrayStrides.end() ? stride->second : size(w[2], 0, depth + 1);
        return length->second * each;
      }
      case kOpTypeStruct: {
        // The furthest end of any member, since offsets need not rise with the index. A 12-byte
        // vector at 0 and a float at 12 give 12, then 16. A member without an offset is placed at
        // the end reached so far; padding after the last member is not counted.
        std::uint64_t end = 0;
        for (std::uint32_t m = 0; m + 2 < w.size(); ++m) {
          const auto offset = memberOffsets.find({w[1], m});
          const auto stride = matrixStrides.find({w[1], m});
          const std::uint64_t at = offset != memberOffsets.end() ? offset->second : end;
          end = std::max(end, at + size(w[m + 2], stride != matrixStrides.end() ? stride->second : 0, depth + 1));
        }
        return end;
      }
      default: return 0;
    }
  }
};

}  // namespace

std::span<const std::uint32_t> embeddedKernelWords(const std::string& name) {
  // The table ends with an entry whose name is null. An unknown name gives an empty span, which
  // get turns into an error.
  for (const EmbeddedKernel* k = kEmbeddedKernels; k->name != nullptr; ++k)
    if (name == k->name) return {k->words, k->bytes / 4};
  return {};
}

// Walks the instruction stream once, after the five-word header. The first word of each
// instruction has its length in words in the high half and the opcode in the low half: 0x00040047
// is a 4-word instruction with opcode 71, a decoration. Sizes are worked out only after the walk,
// when types, constants and offsets have all been collected.
SpirvInterface readSpirvInterface(std::span<const std::uint32_t> words) {
  if (words.size() < 5 || words[0] != kSpirvMagic) throw Error("not a SPIR-V module");
  SpirvInterface result;
  TypeFacts facts;
  std::map<std::uint32_t, std::uint32_t> pushPointers;  // pointer type id -> pointee
  std::vector<std::uint32_t> pushBlocks;
  for (std::size_t at = 5; at < words.size();) {
    const std::uint32_t count = words[at] >> 16;
    const std::uint32_t opcode = words[at] & 0xFFFF;
    // A zero length would keep the loop in place for ever, and one past the end would read outside
    // the module; either stops the walk, and what was gathered so far is used.
    if (count == 0 || at + count > words.size()) break;
    const std::span<const std::uint32_t> w = words.subspan(at, count);
    switch (opcode) {
      case kOpTypeInt:
      case kOpTypeFloat:
      case kOpTypeVector:
      case kOpTypeMatrix:
      case kOpTypeArray:
      case kOpTypeStruct:
        if (count >= 2) facts.types[w[1]] = std::vector<std::uint32_t>(w.begin(), w.end());
        break;
      case kOpConstant:
        // In a constant, word 1 is the type and word 2 the result id, unlike the type
        // instructions, where the id is word 1.
        if (count >= 4) facts.constants[w[2]] = w[3];
        break;
      case kOpDecorate:
        if (count >= 4 && w[2] == kDecorationArrayStride) facts.arrayStrides[w[1]] = w[3];
        break;
      case kOpMemberDecorate:
        if (count >= 5 && w[3] == kDecorationOffset) facts.memberOffsets[{w[1], w[2]}] = w[4];
        if (count >= 5 && w[3] == kDecorationMatrixStride) facts.matrixStrides[{w[1], w[2]}] = w[4];
        break;
      case kOpTypePointer:
        if (count >= 4 && w[2] == kStorageClassPushConstant) pushPointers[w[1]] = w[3];
        break;
      case kOpVariable:
        if (count >= 4 && w[3] == kStorageClassPushConstant) {
          // One pass is enough because SPIR-V declares a pointer type before a variable that uses
          // it.
          const auto pointee = pushPointers.find(w[1]);
          if (pointee != pushPointers.end()) pushBlocks.push_back(pointee->second);
        }
        break;
      default: break;
    }
    // Highest binding number plus one, not a count of buffers: a module using only bindings 0 and
    // 3 gives 4.
    if (opcode == kOpDecorate && count >= 4 && words[at + 2] == kDecorationBinding)
      result.bindingCount = std::max(result.bindingCount, words[at + 3] + 1);
    if (opcode == kOpExecutionMode && count >= 6 && words[at + 2] == kExecutionModeLocalSize) {
      result.localSize[0] = words[at + 3];
      result.localSize[1] = words[at + 4];
      result.localSize[2] = words[at + 5];
    }
    at += count;
  }
  // With several push-constant blocks the largest one counts.
  for (std::uint32_t block : pushBlocks)
    result.pushBytes = std::max<std::uint32_t>(result.pushBytes, static_cast<std::uint32_t>(facts.size(block)));
  return result;
}

// Takes ownership of the three Vulkan handles; the destructor destroys them, so the caller must
// not.
Kernel::Kernel(VkDevice device, VkPipeline pipeline, VkPipelineLayout pipelineLayout,
               VkDescriptorSetLayout setLayout, std::uint32_t bindingCount,
               const std::uint32_t localSize[3], std::uint32_t pushBytes)
    : device_(device),
      pipeline_(pipeline),
      pipelineLayout_(pipelineLayout),
      setLayout_(setLayout),
      bindingCount_(bindingCount),
      localSize_{localSize[0], localSize[1], localSize[2]},
      pushBytes_(pushBytes) {}

// Vulkan requires that submitted work using the pipeline has completed before this runs.
Kernel::~Kernel() {
  vkDestroyPipeline(device_, pipeline_, nullptr);
  vkDestroyPipelineLayout(device_, pipelineLayout_, nullptr);
  vkDestroyDescriptorSetLayout(device_, setLayout_, nullptr);
}

// The pipeline cache starts without initial data and is shared by all the kernels built here.
KernelRegistry::KernelRegistry(const VulkanContext& context) : context_(context) {
  VkPipelineCacheCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
  checkVk(vkCreatePipelineCache(context.device(), &info, nullptr, &pipelineCache_),
          "vkCreatePipelineCache");
}

KernelRegistry::~KernelRegistry() {
  kernels_.clear();
  vkDestroyPipelineCache(context_.device(), pipelineCache_, nullptr);
}

const Kernel& KernelRegistry::get(const std::string& name) {
  // Held through the whole build, so two threads asking for the same new name cannot both create
  // it. A request for another kernel waits as well.
  std::lock_guard lock(mutex_);
  if (auto found = kernels_.find(name); found != kernels_.end()) return *found->second;

  const KernelInterface* declared = findKernelInterface(name);
  const std::span<const std::uint32_t> words = embeddedKernelWords(name);
  // Error reports a kernel that cannot be had in this build or on this device; logic_error reports
  // that the embedded modules and the kernel table contradict each other.
  if (words.empty()) {
    if (declared != nullptr)
      throw Error("No embedded shader named '" + name + "' (not available yet in this build)");
    throw Error("No embedded shader named '" + name + "'");
  }
  if (declared == nullptr)
    throw std::logic_error("Kernel '" + name + "' is embedded but missing from the kernel table.");

  const SpirvInterface spirv = readSpirvInterface(words);
  if (spirv.bindingCount > kMaxBindings) throw Error("shader '" + name + "' binds too many buffers");
  // Only more bindings than declared are refused. A module that uses fewer passes, and the layout
  // below still gets the declared number.
  if (spirv.bindingCount > declared->buffers)
    throw std::logic_error("Kernel '" + name + "' binds " + std::to_string(spirv.bindingCount) +
                           " buffers, but the kernel table declares " +
                           std::to_string(declared->buffers) + ".");
  if (!std::equal(spirv.localSize, spirv.localSize + 3, declared->localSize))
    throw std::logic_error("Kernel '" + name + "' has a workgroup size other than the kernel table's.");

  const DeviceInfo& info = context_.info();
  if ((declared->needs & kNeedsSubgroup) && !info.subgroupReduce)
    throw Error("Kernel '" + name + "' needs subgroup operations, which this GPU does not offer.");
  if ((declared->needs & kNeedsFloatAtomic) && !info.nativeFloatAtomics)
    throw Error("Kernel '" + name + "' needs float atomics, which this GPU does not offer.");

  const VkDevice device = context_.device();
  const std::uint32_t bindingCount = declared->buffers;
  std::vector<VkDescriptorSetLayoutBinding> bindings(bindingCount);
  // Bindings are numbered 0 to bindingCount - 1 without gaps, each one storage buffer.
  for (std::uint32_t i = 0; i < bindingCount; ++i) {
    bindings[i].binding = i;
    bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    bindings[i].descriptorCount = 1;
    bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
  }
  VkDescriptorSetLayoutCreateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  setInfo.bindingCount = bindingCount;
  setInfo.pBindings = bindings.data();
  VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
  checkVk(vkCreateDescriptorSetLayout(device, &setInfo, nullptr, &setLayout),
          "vkCreateDescriptorSetLayout");

  // Null until created, so the handler below destroys just what exists. The set layout is made
  // before the try because nothing needs undoing if it fails.
  VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
  VkShaderModule module = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  try {
    // The layout's range does not depend on the kernel: at most 128 bytes, the minimum Vulkan
    // guarantees. The kernel's own size comes from the table and is stored in the Kernel.
    VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0,
                             std::min<std::uint32_t>(info.maxPushConstantsSize, 128)};
    VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layoutInfo.setLayoutCount = 1;
    layoutInfo.pSetLayouts = &setLayout;
    layoutInfo.pushConstantRangeCount = 1;
    layoutInfo.pPushConstantRanges = &push;
    checkVk(vkCreatePipelineLayout(device, &layoutInfo, nullptr, &pipelineLayout),
            "vkCreatePipelineLayout");

    VkShaderModuleCreateInfo moduleInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    moduleInfo.codeSize = words.size() * 4;
    moduleInfo.pCode = words.data();
    checkVk(vkCreateShaderModule(device, &moduleInfo, nullptr, &module),
            "vkCreateShaderModule " + name);

    VkComputePipelineCreateInfo pipelineInfo{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipelineInfo.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipelineInfo.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipelineInfo.stage.module = module;
    pipelineInfo.stage.pName = "main";
    pipelineInfo.layout = pipelineLayout;
    const VkResult result =
        vkCreateComputePipelines(device, pipelineCache_, 1, &pipelineInfo, nullptr, &pipeline);
    // The module is needed only while the pipeline is created. Destroying it before the result is
    // checked covers success and failure alike, and the null keeps the handler from destroying it
    // twice.
    vkDestroyShaderModule(device, module, nullptr);
    module = VK_NULL_HANDLE;
    checkVk(result, "vkCreateComputePipelines " + name);

    auto kernel = std::make_unique<Kernel>(device, pipeline, pipelineLayout, setLayout,
                                           bindingCount, spirv.localSize, declared->pushBytes);
    // Until make_unique returns, the handler owns the cleanup; afterwards the kernel does. If
    // emplace threw with these still set, the handles would be destroyed twice.
    pipeline = VK_NULL_HANDLE;  // owned by the kernel from here
    pipelineLayout = VK_NULL_HANDLE;
    setLayout = VK_NULL_HANDLE;
    return *kernels_.emplace(name, std::move(kernel)).first->second;
  } catch (...) {
    if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline, nullptr);
    if (module != VK_NULL_HANDLE) vkDestroyShaderModule(device, module, nullptr);
    if (pipelineLayout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, pipelineLayout, nullptr);
    if (setLayout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device, setLayout, nullptr);
    throw;
  }
}

// Gives "grid_backward:SG=1" on a device with subgroup reduce, and SG=0 without it or with forced
// fallbacks.
std::string KernelRegistry::gridBackwardKernel() const {
  return std::string("grid_backward:SG=") + (context_.info().subgroupReduce ? "1" : "0");
}

// With subgroup reduce, no native float atomics and absolute set, the name is
// "rasterize_backward:SG=1,NATIVE_ATOMIC=0,ABS=1". Embedded kernels are found by comparing the
// whole name, so the order and spelling of the options matter.
std::string KernelRegistry::rasterizeBackwardKernel(bool absolute) const {
  const DeviceInfo& info = context_.info();
  return std::string("rasterize_backward:SG=") + (info.subgroupReduce ? "1" : "0") +
         ",NATIVE_ATOMIC=" + (info.nativeFloatAtomics ? "1" : "0") + ",ABS=" +
         (absolute ? "1" : "0");
}

}  // namespace vesk::gs
