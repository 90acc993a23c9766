#version 450
// The match of every first-image descriptor from the tiles' partials: best and second-best
// candidate over all tiles, the angle and ratio tests, and (when asked) the same search back
// from the candidate, which must find this descriptor again. One pass instead of a reduce over
// both images and a cross check: only the candidates' columns are searched back.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"
#include "sift_match_merge.glsl"

layout(push_constant) uniform Push {
  uint rowsA;
  uint tilesA;
  uint tilesB;
  float maxRatio;
  float maxAngle;
  uint resultOffset;
  uint crossCheck;
} pc;
layout(std430, binding = 0) readonly buffer RowPartials { uvec4 rowPartials[]; };
layout(std430, binding = 1) readonly buffer ColumnPartials { uvec4 columnPartials[]; };
layout(std430, binding = 2) writeonly buffer Results { int results[]; };

// The best candidate when it passes the angle and ratio tests, else -1.
int accepted(Best run) {
  if (run.index < 0) return -1;
  const float a1 = acos(min(run.best, 1.0));
  if (a1 > pc.maxAngle) return -1;
  const float a2 = acos(min(run.second, 1.0));
  return a1 >= pc.maxRatio * a2 ? -1 : run.index;
}

void main() {
  const uint i = linearIndex();
  if (i >= pc.rowsA) return;
  Best run = noMatch();
  for (uint tile = 0; tile < pc.tilesB; ++tile) {
    const uvec4 p = rowPartials[i * pc.tilesB + tile];
    mergeInto(run, uintBitsToFloat(p.x), uintBitsToFloat(p.y), int(p.z));
  }
  int j = accepted(run);
  if (j >= 0 && pc.crossCheck != 0u) {
    Best back = noMatch();
    for (uint tile = 0; tile < pc.tilesA; ++tile) {
      const uvec4 p = columnPartials[uint(j) * pc.tilesA + tile];
      mergeInto(back, uintBitsToFloat(p.x), uintBitsToFloat(p.y), int(p.z));
    }
    if (accepted(back) != int(i)) j = -1;
  }
  results[pc.resultOffset + i] = j;
}
