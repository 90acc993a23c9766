#version 450
// Pixel gradient of the L1 inverse-depth loss against the view's depth map, sampled nearest at
// the pixel centre. Samples of 0 and targets at or below 0 give no gradient.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push {
  uint width, height, mapWidth, mapHeight;
  float scale, shift, weight;  // weight already divided by the pixel count
  uint offset;                 // words
} pc;
layout(std430, binding = 0) readonly buffer Render { float depthRender[]; };
layout(std430, binding = 1) readonly buffer Maps { uint maps[]; };
layout(std430, binding = 2) writeonly buffer Grad { float depthGrad[]; };

void main() {
  const uint p = linearIndex();
  if (p >= pc.width * pc.height) return;
  const uint x = p % pc.width, y = p / pc.width;
  const uint sx = min(pc.mapWidth - 1u, uint((float(x) + 0.5) * float(pc.mapWidth) / float(pc.width)));
  const uint sy = min(pc.mapHeight - 1u, uint((float(y) + 0.5) * float(pc.mapHeight) / float(pc.height)));
  const uint j = sy * pc.mapWidth + sx;
  const uint k = (maps[pc.offset + j / 2u] >> (16u * (j % 2u))) & 0xffffu;
  const float target = float(k) * 1.5258789e-05 * pc.scale + pc.shift;
  float g = 0.0;
  if (k != 0u && target > 0.0) {
    const float delta = depthRender[3 * p] - target;
    g = delta > 0.0 ? pc.weight : (delta < 0.0 ? -pc.weight : 0.0);
  }
  depthGrad[3 * p] = g;
  depthGrad[3 * p + 1] = 0.0;
  depthGrad[3 * p + 2] = 0.0;
}
