#version 450
// Working scales and opacities from the stored logarithms and logits.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push { uint n; } pc;
layout(std430, binding = 0) readonly buffer RawScales { float rawScales[]; };
layout(std430, binding = 1) readonly buffer RawOpacity { float rawOpacity[]; };
layout(std430, binding = 2) writeonly buffer Scales { float scales[]; };
layout(std430, binding = 3) writeonly buffer Opacity { float opacity[]; };

void main() {
  const uint i = linearIndex();
  if (i >= pc.n) return;
  const vec3 s = exp(vec3(rawScales[3 * i], rawScales[3 * i + 1], rawScales[3 * i + 2]));
  scales[3 * i] = s.x;
  scales[3 * i + 1] = s.y;
  scales[3 * i + 2] = s.z;
  opacity[i] = 1.0 / (1.0 + exp(-rawOpacity[i]));
}
