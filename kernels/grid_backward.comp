#version 450
// Gradient of the tone grid (accumulated into grid_grad) and of the image before the grid.
// Each workgroup gathers the cells of a 4 × 4 × 8 block near its pixels in shared memory and
// adds the rest straight to the storage buffer; float adds are compare-and-swap loops.
//! variant SG=1
//! variant SG=0
#if SG
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_vote : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#endif
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;
#include "grid_push.glsl"
#include "tone_grid.glsl"

layout(std430, binding = 0) readonly buffer Saved { float saved[]; };
layout(std430, binding = 1) buffer GradRgb { float gradRgb[]; };
layout(std430, binding = 2) readonly buffer Alpha { float alpha[]; };
layout(std430, binding = 3) writeonly buffer GradAlpha { float gradAlpha[]; };
layout(std430, binding = 4) readonly buffer Grid { float grid[]; };
layout(std430, binding = 5) buffer GridGrad { uint gridGrad[]; };

shared uint blockGrad[1536];  // 4 × 4 × 8 cells × 12 coefficients, float bits

void addGlobal(uint index, float value) {
  uint seen = gridGrad[index];
  while (true) {
    const uint expected = seen;
    seen = atomicCompSwap(gridGrad[index], expected, floatBitsToUint(uintBitsToFloat(expected) + value));
    if (seen == expected) break;
  }
}

void addShared(uint index, float value) {
  uint seen = blockGrad[index];
  while (true) {
    const uint expected = seen;
    seen = atomicCompSwap(blockGrad[index], expected, floatBitsToUint(uintBitsToFloat(expected) + value));
    if (seen == expected) break;
  }
}

void main() {
  const uint local = gl_LocalInvocationIndex;
  for (uint i = local; i < 1536; i += 256) blockGrad[i] = 0u;
  const uint bx0 = min(uint(floor((16.0 * float(gl_WorkGroupID.x) + 0.5) / float(pc.W) * 15.0)), 14u);
  const uint by0 = min(uint(floor((16.0 * float(gl_WorkGroupID.y) + 0.5) / float(pc.H) * 15.0)), 14u);
  barrier();

  const uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  const bool inside = x < pc.W && y < pc.H;
  const uint p = inside ? y * pc.W + x : 0;
  const vec3 c = inside ? vec3(saved[3 * p], saved[3 * p + 1], saved[3 * p + 2]) : vec3(0.0);
  const vec3 g = inside ? vec3(gradRgb[3 * p], gradRgb[3 * p + 1], gradRgb[3 * p + 2]) : vec3(0.0);
  const vec4 h = vec4(c, 1.0);
  const GridCorners corners = gridCorners(x, y, max(pc.W, 1u), max(pc.H, 1u), c);
  const uint base = pc.view * 24576;

  float A[12] = float[12](0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
  float dz = 0.0;
  int blockCell[8];  // the corner's cell inside the block, or -1
  for (uint b = 0; b < 8; ++b) {
    const uint cell = corners.cell[b];
    const uint cx = cell % 16, cy = (cell / 16) % 16, cz = cell / 256;
    const bool inBlock = cx >= bx0 && cx < bx0 + 4 && cy >= by0 && cy < by0 + 4;
    blockCell[b] = (inside && inBlock) ? int((cz * 4 + (cy - by0)) * 4 + (cx - bx0)) : -1;
    if (!inside) continue;
    const float w = corners.weight[b];
    vec3 Kh;
    for (uint r = 0; r < 3; ++r) {
      float row = 0.0;
      for (uint k = 0; k < 4; ++k) {
        const float K = grid[base + cell * 12 + 4 * r + k];
        A[4 * r + k] += w * K;
        row += K * h[k];
        const float contribution = w * g[r] * h[k];
        if (!inBlock && contribution != 0.0) addGlobal(cell * 12 + 4 * r + k, contribution);
#if !SG
        if (inBlock && contribution != 0.0) addShared(uint(blockCell[b]) * 12 + 4 * r + k, contribution);
#endif
      }
      Kh[r] = row;
    }
    dz += corners.weightXY[b] * (corners.upperZ[b] ? 1.0 : -1.0) * dot(g, Kh);
  }

#if SG
  for (int cell = 0; cell < 128; ++cell) {
    int mine = -1;
    for (int b = 0; b < 8; ++b)
      if (blockCell[b] == cell) mine = b;
    if (!subgroupAny(mine >= 0)) continue;
    for (uint j = 0; j < 12; ++j) {
      float contribution = 0.0;
      if (mine >= 0) contribution = corners.weight[mine] * g[j / 4] * h[j % 4];
      const float sum = subgroupAdd(contribution);
      if (subgroupElect() && sum != 0.0) addShared(uint(cell) * 12 + j, sum);
    }
  }
#endif

  if (inside) {
    vec3 back;
    for (uint j = 0; j < 3; ++j) back[j] = A[j] * g.x + A[4 + j] * g.y + A[8 + j] * g.z;
    const float luma = dot(c, kLuma);
    if (luma > 0.0 && luma < 1.0) back += kLuma * 7.0 * dz;
    gradRgb[3 * p] = back.x;
    gradRgb[3 * p + 1] = back.y;
    gradRgb[3 * p + 2] = back.z;
    if (pc.bgOn != 0) gradAlpha[p] = 1.0 - alpha[p] >= 0.0 ? -dot(back, vec3(pc.bgR, pc.bgG, pc.bgB)) : 0.0;
  }

  barrier();
  for (uint i = local; i < 1536; i += 256) {
    const float value = uintBitsToFloat(blockGrad[i]);
    if (value == 0.0) continue;
    const uint cell = i / 12, j = i % 12;
    const uint cx = bx0 + cell % 4, cy = by0 + (cell / 4) % 4, cz = cell / 16;
    if (cx >= 16 || cy >= 16) continue;
    addGlobal(((cz * 16 + cy) * 16 + cx) * 12 + j, value);
  }
}
