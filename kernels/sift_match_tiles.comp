#version 450
#extension GL_EXT_control_flow_attributes : require
// All dot products between 64 descriptors of the first image and 64 of the second, reduced to
// one best/second-best partial per descriptor and tile on each side.
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;
#include "sift_match_merge.glsl"

layout(push_constant) uniform Push {
  uint offsetA;  // descriptors before the first image's in binding 0
  uint offsetB;
  uint rowsA;
  uint rowsB;
  uint tilesA;
  uint tilesB;
} pc;
layout(std430, binding = 0) readonly buffer ChunkA { uint wordsA[]; };
layout(std430, binding = 1) readonly buffer ChunkB { uint wordsB[]; };
layout(std430, binding = 2) writeonly buffer RowPartials { uvec4 rowPartials[]; };
layout(std430, binding = 3) writeonly buffer ColumnPartials { uvec4 columnPartials[]; };

// 16 dimensions of each of the 64 rows, as four vec4 a row. The products and sums are whole
// multiples of 2^-18 below 2^6, exact in single precision, so the grouping of the sum does not
// change the result.
shared vec4 dimsA[4][64];
shared vec4 dimsB[4][64];
shared float mergeBest[64][17];
shared float mergeSecond[64][17];
shared int mergeIndex[64][17];

const float kScale = 0.001953125;  // descriptors are stored as 512 times unit vectors

void main() {
  const uint lx = gl_LocalInvocationID.x, ly = gl_LocalInvocationID.y;
  const uint t = ly * 16 + lx;
  const uint baseA = gl_WorkGroupID.y * 64, baseB = gl_WorkGroupID.x * 64;
  float dots[4][4];
  [[unroll]] for (int r = 0; r < 4; ++r)
    [[unroll]] for (int c = 0; c < 4; ++c) dots[r][c] = 0.0;

  const uint loadRow = t / 4, loadWord = t % 4;
  for (uint k = 0; k < 8; ++k) {
    const uint word = 4 * k + loadWord;
    const uint rowA = baseA + loadRow, rowB = baseB + loadRow;
    const uint a = rowA < pc.rowsA ? wordsA[(pc.offsetA + rowA) * 32 + word] : 0u;
    const uint b = rowB < pc.rowsB ? wordsB[(pc.offsetB + rowB) * 32 + word] : 0u;
    dimsA[loadWord][loadRow] = vec4(uvec4(a, a >> 8, a >> 16, a >> 24) & 255u) * kScale;
    dimsB[loadWord][loadRow] = vec4(uvec4(b, b >> 8, b >> 16, b >> 24) & 255u) * kScale;
    barrier();
    [[unroll]] for (uint q = 0; q < 4; ++q) {
      vec4 columns[4];
      [[unroll]] for (uint c = 0; c < 4; ++c) columns[c] = dimsB[q][4 * lx + c];
      [[unroll]] for (uint r = 0; r < 4; ++r) {
        const vec4 row = dimsA[q][4 * ly + r];
        [[unroll]] for (uint c = 0; c < 4; ++c) dots[r][c] += dot(row, columns[c]);
      }
    }
    barrier();
  }

  // Row side: the best column of each first-image row.
  [[unroll]] for (uint r = 0; r < 4; ++r) {
    Best run = noMatch();
    [[unroll]] for (uint c = 0; c < 4; ++c) {
      const uint column = baseB + 4 * lx + c;
      if (column < pc.rowsB) mergeInto(run, dots[r][c], 0.0, int(column));
    }
    mergeBest[4 * ly + r][lx] = run.best;
    mergeSecond[4 * ly + r][lx] = run.second;
    mergeIndex[4 * ly + r][lx] = run.index;
  }
  barrier();
  if (t < 64 && baseA + t < pc.rowsA) {
    Best run = noMatch();
    [[unroll]] for (uint i = 0; i < 16; ++i) mergeInto(run, mergeBest[t][i], mergeSecond[t][i], mergeIndex[t][i]);
    rowPartials[(baseA + t) * pc.tilesB + gl_WorkGroupID.x].xyz =
        uvec3(floatBitsToUint(run.best), floatBitsToUint(run.second), uint(run.index));
  }
  barrier();

  // Column side: the best row of each second-image column.
  [[unroll]] for (uint c = 0; c < 4; ++c) {
    Best run = noMatch();
    [[unroll]] for (uint r = 0; r < 4; ++r) {
      const uint row = baseA + 4 * ly + r;
      if (row < pc.rowsA) mergeInto(run, dots[r][c], 0.0, int(row));
    }
    mergeBest[4 * lx + c][ly] = run.best;
    mergeSecond[4 * lx + c][ly] = run.second;
    mergeIndex[4 * lx + c][ly] = run.index;
  }
  barrier();
  if (t < 64 && baseB + t < pc.rowsB) {
    Best run = noMatch();
    [[unroll]] for (uint i = 0; i < 16; ++i) mergeInto(run, mergeBest[t][i], mergeSecond[t][i], mergeIndex[t][i]);
    columnPartials[(baseB + t) * pc.tilesA + gl_WorkGroupID.y].xyz =
        uvec3(floatBitsToUint(run.best), floatBitsToUint(run.second), uint(run.index));
  }
}
