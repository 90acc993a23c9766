#version 450
// Best and second-best candidate of every descriptor of both images over all tiles, with the
// angle and ratio tests.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"
#include "sift_match_merge.glsl"

layout(push_constant) uniform Push {
  uint rowsA;
  uint rowsB;
  uint tilesA;
  uint tilesB;
  float maxRatio;
  float maxAngle;
} pc;
layout(std430, binding = 0) readonly buffer RowPartials { uvec4 rowPartials[]; };
layout(std430, binding = 1) readonly buffer ColumnPartials { uvec4 columnPartials[]; };
layout(std430, binding = 2) writeonly buffer MatchA { int matchA[]; };
layout(std430, binding = 3) writeonly buffer MatchB { int matchB[]; };

void main() {
  const uint i = linearIndex();
  if (i >= pc.rowsA + pc.rowsB) return;
  Best run = noMatch();
  if (i < pc.rowsA) {
    for (uint tile = 0; tile < pc.tilesB; ++tile) {
      const uvec4 p = rowPartials[i * pc.tilesB + tile];
      mergeInto(run, uintBitsToFloat(p.x), uintBitsToFloat(p.y), int(p.z));
    }
  } else {
    const uint j = i - pc.rowsA;
    for (uint tile = 0; tile < pc.tilesA; ++tile) {
      const uvec4 p = columnPartials[j * pc.tilesA + tile];
      mergeInto(run, uintBitsToFloat(p.x), uintBitsToFloat(p.y), int(p.z));
    }
  }
  int result = run.index;
  if (result >= 0) {
    const float a1 = acos(min(run.best, 1.0));
    if (a1 > pc.maxAngle) {
      result = -1;
    } else {
      const float a2 = acos(min(run.second, 1.0));
      if (a1 >= pc.maxRatio * a2) result = -1;
    }
  }
  if (i < pc.rowsA) matchA[i] = result;
  else matchB[i - pc.rowsA] = result;
}
