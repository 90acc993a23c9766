// vesk_selftest: fixed groups of checks on the readers, the geometry and the GPU kernels.
#include "gs/gpu/vulkan_context.h"
#include "selfcheck/selfcheck_runner.h"

int main() {
  vesk::gs::prepareVulkanLoader();
  return vesk::selfTestMain();
}
