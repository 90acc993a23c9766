#version 450
#extension GL_EXT_control_flow_attributes : require
// sift_match_tiles for CPU drivers: the same partials from the same exact sums, shaped for a
// driver that runs the work group's invocations as the lanes of one core's vector registers.
// Each invocation keeps eight first-image rows unpacked and walks the tile's second-image
// descriptors, whose words are the same for every lane, so each word is read and unpacked once
// for 64 products; the rows' best matches need no exchange, the columns' one barrier.
layout(local_size_x = 8, local_size_y = 1, local_size_z = 1) in;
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
layout(std430, binding = 1) readonly buffer ChunkB { uvec4 quadsB[]; };
layout(std430, binding = 2) writeonly buffer RowPartials { uvec4 rowPartials[]; };
layout(std430, binding = 3) writeonly buffer ColumnPartials { uvec4 columnPartials[]; };

const uint kRows = 8;  // first-image rows of each invocation: rows lane, lane + 8, ...

shared float similarity[64][64];   // [first-image row][second-image column]

// Bytes are summed as whole numbers: a product is at most 255^2 and 128 of them stay below 2^24,
// so the float sums are exact in any order, and one scaling by 2^-18 (descriptors are 512 times
// unit vectors) gives the similarity the tiles kernel computes.
const float kScale = 1.0 / 262144.0;

vec4 bytesOf(uint w) { return vec4(uvec4(w, w >> 8, w >> 16, w >> 24) & 255u); }

void main() {
  const uint lane = gl_LocalInvocationID.x;
  const uint baseA = gl_WorkGroupID.y * 64, baseB = gl_WorkGroupID.x * 64;
  const uint rowsHere = min(64u, pc.rowsA - baseA), columnsHere = min(64u, pc.rowsB - baseB);

  vec4 a[kRows][32];
  [[unroll]] for (uint r = 0; r < kRows; ++r) {
    const uint first = (pc.offsetA + baseA + min(lane + 8 * r, rowsHere - 1)) * 32;
    [[unroll]] for (uint w = 0; w < 32; ++w) a[r][w] = bytesOf(wordsA[first + w]);
  }

  Best run[kRows];
  [[unroll]] for (uint r = 0; r < kRows; ++r) run[r] = noMatch();
  for (uint c = 0; c < columnsHere; ++c) {
    const uint column = (pc.offsetB + baseB + c) * 8;
    float sum[kRows];
    [[unroll]] for (uint r = 0; r < kRows; ++r) sum[r] = 0.0;
    [[unroll]] for (uint q = 0; q < 8; ++q) {
      const uvec4 quad = quadsB[column + q];
      [[unroll]] for (uint k = 0; k < 4; ++k) {
        const vec4 b = bytesOf(quad[k]);
        [[unroll]] for (uint r = 0; r < kRows; ++r) sum[r] += dot(a[r][4 * q + k], b);
      }
    }
    [[unroll]] for (uint r = 0; r < kRows; ++r) {
      const float v = sum[r] * kScale;
      mergeInto(run[r], v, 0.0, int(baseB + c));
      similarity[lane + 8 * r][c] = v;
    }
  }
  [[unroll]] for (uint r = 0; r < kRows; ++r) {
    const uint rowA = baseA + lane + 8 * r;
    if (rowA < pc.rowsA) {
      rowPartials[rowA * pc.tilesB + gl_WorkGroupID.x].xyz =
          uvec3(floatBitsToUint(run[r].best), floatBitsToUint(run[r].second), uint(run[r].index));
    }
  }
  barrier();

  // Column side: each invocation finds the best row of eight second-image columns, rows in order.
  [[unroll]] for (uint k = 0; k < 8; ++k) {
    const uint c = lane + 8 * k;
    if (c < columnsHere) {
      Best column = noMatch();
      for (uint r = 0; r < rowsHere; ++r) mergeInto(column, similarity[r][c], 0.0, int(baseA + r));
      columnPartials[(baseB + c) * pc.tilesA + gl_WorkGroupID.y].xyz =
          uvec3(floatBitsToUint(column.best), floatBitsToUint(column.second), uint(column.index));
    }
  }
}
