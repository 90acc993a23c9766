#version 450
// Each splat's inverse camera depth as the first of three colour values, for the depth render.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push { uint n; } pc;
layout(std430, binding = 0) readonly buffer Depth { float depth[]; };
layout(std430, binding = 1) readonly buffer Valid { int valid[]; };
layout(std430, binding = 2) writeonly buffer InverseDepth { float inverseDepth[]; };

void main() {
  const uint i = linearIndex();
  if (i >= pc.n) return;
  const float z = depth[i];
  inverseDepth[3 * i] = (valid[i] != 0 && z > 1e-6) ? 1.0 / z : 0.0;
  inverseDepth[3 * i + 1] = 0.0;
  inverseDepth[3 * i + 2] = 0.0;
}
