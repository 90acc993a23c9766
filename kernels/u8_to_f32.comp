#version 450
// Unpacks the photograph's bytes (four to a word) into floats in 0..1.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push { uint count; } pc;
layout(std430, binding = 0) readonly buffer Words { uint words[]; };
layout(std430, binding = 1) writeonly buffer Values { float values[]; };

void main() {
  const uint i = linearIndex();
  if (i >= pc.count) return;
  const uint byteValue = (words[i / 4] >> (8 * (i % 4))) & 255u;
  values[i] = float(byteValue) * 0.003921568859368563;
}
