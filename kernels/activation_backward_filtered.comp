#version 450
// The activation backward through the 3D filter: scales widened to sqrt(s² + f²) and opacity
// thinned by the volume ratio; the regularisers pull only on splats this view's pixels reached,
// as in the unfiltered pass.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push { uint n; float opacityReg; float scaleReg; } pc;
layout(std430, binding = 0) readonly buffer LogScales { float logScales[]; };
layout(std430, binding = 1) readonly buffer Logits { float logits[]; };
layout(std430, binding = 2) readonly buffer DScales { float dScales[]; };
layout(std430, binding = 3) readonly buffer DOpacity { float dOpacity[]; };
layout(std430, binding = 4) writeonly buffer GScales { float gScales[]; };
layout(std430, binding = 5) writeonly buffer GOpacity { float gOpacity[]; };
layout(std430, binding = 6) readonly buffer Filter { float filter3d[]; };

void main() {
  const uint i = linearIndex();
  if (i >= pc.n) return;
  const vec3 s = exp(vec3(logScales[3 * i], logScales[3 * i + 1], logScales[3 * i + 2]));
  const float f = filter3d[i];
  const vec3 e = s * s + vec3(f * f);
  const vec3 r = s / sqrt(e);
  const float rho = r.x * r.y * r.z;
  const float sigma = 1.0 / (1.0 + exp(-logits[i]));
  const float dO = dOpacity[i];
  const float K = dO * sigma * rho * f * f;
  const float seen = dO != 0.0 ? 1.0 : 0.0;
  for (uint k = 0; k < 3; ++k)
    gScales[3 * i + k] = s[k] * (dScales[3 * i + k] * r[k] + K / (s[k] * e[k]) + seen * pc.scaleReg);
  gOpacity[i] = sigma * (1.0 - sigma) * (dO * rho + seen * pc.opacityReg);
}
