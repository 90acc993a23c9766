#pragma once

// Self-check groups of the depth work on the CPU: the depth correction grid (testDepthCorrection)
// and depth reuse with its kept files and lens mappings (testDepthReuse, in
// "vesk_selftest_reuse" in the temporary folder, removed afterwards).
namespace vesk {

void testDepthCorrection();
void testDepthReuse();

}  // namespace vesk
