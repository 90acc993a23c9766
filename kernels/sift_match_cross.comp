#version 450
// Keeps a match of the first image only when it is mutual (or when the check is off).
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push {
  uint rowsA;
  uint resultOffset;
  uint crossCheck;
} pc;
layout(std430, binding = 0) readonly buffer MatchA { int matchA[]; };
layout(std430, binding = 1) readonly buffer MatchB { int matchB[]; };
layout(std430, binding = 2) writeonly buffer Results { int results[]; };

void main() {
  const uint i = linearIndex();
  if (i >= pc.rowsA) return;
  const int j = matchA[i];
  results[pc.resultOffset + i] = (j >= 0 && (pc.crossCheck == 0u || matchB[j] == int(i))) ? j : -1;
}
