#version 450
// Activation through the 3D filter: scales widened by the filter's deviation, opacity thinned by
// the volume ratio so a widened splat keeps its integrated weight.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push { uint n; } pc;
layout(std430, binding = 0) readonly buffer RawScales { float rawScales[]; };
layout(std430, binding = 1) readonly buffer RawOpacity { float rawOpacity[]; };
layout(std430, binding = 2) writeonly buffer Scales { float scales[]; };
layout(std430, binding = 3) writeonly buffer Opacity { float opacity[]; };
layout(std430, binding = 4) readonly buffer Filter { float filter3d[]; };

void main() {
  const uint i = linearIndex();
  if (i >= pc.n) return;
  const vec3 s = exp(vec3(rawScales[3 * i], rawScales[3 * i + 1], rawScales[3 * i + 2]));
  const float f = filter3d[i];
  const vec3 wide = sqrt(s * s + vec3(f * f));
  scales[3 * i] = wide.x;
  scales[3 * i + 1] = wide.y;
  scales[3 * i + 2] = wide.z;
  const vec3 ratio = s / wide;
  opacity[i] = 1.0 / (1.0 + exp(-rawOpacity[i])) * ratio.x * ratio.y * ratio.z;
}
