#pragma once

// Self-check group: the scene look end to end on the CPU (inverse, PLY header line, baking a
// splat PLY to a look and back). Writes into "vesk_selftest_look" in the temporary folder.
namespace vesk {

void testSceneLook();

}  // namespace vesk
