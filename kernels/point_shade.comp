#version 450
// Colours each pixel with its visible point, or the viewer's background.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"
#include "viewer_push.glsl"

layout(std430, binding = 0) readonly buffer Colors { uint colors[]; };
layout(std430, binding = 1) readonly buffer Ids { uint ids[]; };
layout(std430, binding = 2) writeonly buffer Rgba { uint rgba[]; };

void main() {
  const uint p = linearIndex();
  if (p >= pc.width * pc.height) return;
  const uint id = ids[p];
  rgba[p] = id == 0u ? kViewerBackground : (colors[id - 1u] | (255u << 24));
}
