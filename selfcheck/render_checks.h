#pragma once

namespace vesk::gs {
class KernelRegistry;
class VulkanContext;
}  // namespace vesk::gs

// Self-check groups that hold the splat renderer against the CPU reference renderer.
namespace vesk {

// The GPU image of a seeded synthetic scene against the CPU reference image, SH degrees 0 and 3.
void testForwardRender(gs::VulkanContext& context, gs::KernelRegistry& registry);

}  // namespace vesk
