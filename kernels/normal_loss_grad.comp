#version 450
// Pixel gradients of the L1 normal loss |N − alpha·n| against the view's normal map (camera
// coordinates, valid where the map's alpha is at least 128).
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push {
  uint width, height, mapWidth, mapHeight;
  float weight;  // already divided by the pixel count
  uint offset;   // words
} pc;
layout(std430, binding = 0) readonly buffer Render { float normalRender[]; };
layout(std430, binding = 1) readonly buffer Alpha { float alpha[]; };
layout(std430, binding = 2) readonly buffer Maps { uint maps[]; };
layout(std430, binding = 3) writeonly buffer Grad { float normalGrad[]; };
layout(std430, binding = 4) writeonly buffer AlphaGrad { float normalAlphaGrad[]; };

void main() {
  const uint p = linearIndex();
  if (p >= pc.width * pc.height) return;
  const uint x = p % pc.width, y = p / pc.width;
  const uint sx = min(pc.mapWidth - 1u, uint((float(x) + 0.5) * float(pc.mapWidth) / float(pc.width)));
  const uint sy = min(pc.mapHeight - 1u, uint((float(y) + 0.5) * float(pc.mapHeight) / float(pc.height)));
  const uint word = maps[pc.offset + sy * pc.mapWidth + sx];
  if ((word >> 24) < 128u) {
    for (uint k = 0; k < 3u; ++k) normalGrad[3 * p + k] = 0.0;
    normalAlphaGrad[p] = 0.0;
    return;
  }
  const vec3 n = normalize(vec3(float(word & 255u), float((word >> 8) & 255u), float((word >> 16) & 255u)) *
                           0.003921569 * 2.0 - 1.0);
  const vec3 rendered = vec3(normalRender[3 * p], normalRender[3 * p + 1], normalRender[3 * p + 2]);
  const vec3 delta = rendered - n * alpha[p];
  vec3 sigma;
  for (uint k = 0; k < 3u; ++k) sigma[k] = delta[k] > 0.0 ? 1.0 : (delta[k] < 0.0 ? -1.0 : 0.0);
  for (uint k = 0; k < 3u; ++k) normalGrad[3 * p + k] = pc.weight * sigma[k];
  normalAlphaGrad[p] = -pc.weight * dot(sigma, n);
}
