#version 450
// Depth and coverage of each pixel for the mesh builders: the tile lists are walked exactly as
// the colour pass walks them, and the depth is taken from the splat that brings the
// transmittance below one half, at its densest point along the pixel's ray.
// A dispatch walks at most chunkEntries entries of each list, from chunkFirst on, as the colour
// pass does; a tile whose list goes on leaves its transmittance in the carry buffer.
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(push_constant) uniform Push { uint width, height, tileSize, tilesX; vec4 intr; uint chunkFirst, chunkEntries; } pc;
layout(std430, binding = 0) readonly buffer Uv { float uv[]; };
layout(std430, binding = 1) readonly buffer Conic { float conic[]; };
layout(std430, binding = 2) readonly buffer Opacity { float opacity[]; };
layout(std430, binding = 3) readonly buffer Depth { float splatDepth[]; };
layout(std430, binding = 4) readonly buffer Ids { uint sortedIds[]; };
layout(std430, binding = 5) readonly buffer Offsets { int offsets[]; };
layout(std430, binding = 6) buffer DepthOut { float depthOut[]; };
layout(std430, binding = 7) writeonly buffer Coverage { float coverageOut[]; };
layout(std430, binding = 8) readonly buffer Prepared { float prepared[]; };
layout(std430, binding = 9) buffer Carry { float carry[]; };

shared uint finished;
shared vec2 sUv[256];
shared vec3 sConic[256];
shared float sOpacity[256];
shared float sDepth[256];
shared float sPrepared[256 * 9];

void main() {
  const uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  const uint local = gl_LocalInvocationIndex;
  const uint tile = gl_WorkGroupID.y * pc.tilesX + gl_WorkGroupID.x;
  const int start = offsets[tile], end = offsets[tile + 1];
  if (pc.chunkFirst > 0u && uint(end - start) <= pc.chunkFirst) return;  // finished before this chunk
  const int from = start + int(pc.chunkFirst);
  const bool more = uint(end - from) > pc.chunkEntries;
  const int to = more ? from + int(pc.chunkEntries) : end;
  const bool inside = x < pc.width && y < pc.height;
  const uint p = y * pc.width + x;
  const vec2 centre = vec2(float(x) + 0.5, float(y) + 0.5);
  const float xi = (centre.x - pc.intr.z) / pc.intr.x, eta = (centre.y - pc.intr.w) / pc.intr.y;

  bool done = !inside;
  float T = 1.0, depth = 0.0;
  if (pc.chunkFirst > 0u && inside) {
    T = carry[p];
    depth = depthOut[p];
    done = T < 0.0001;
  }
  if (local == 0u) finished = 0u;
  barrier();
  if (done) atomicAdd(finished, 1u);

  for (int b = from; b < to; b += 256) {
    barrier();
    if (finished >= 256u) break;
    const int count = min(256, to - b);
    if (int(local) < count) {
      const uint g = sortedIds[b + int(local)];
      sUv[local] = vec2(uv[2 * g], uv[2 * g + 1]);
      sConic[local] = vec3(conic[3 * g], conic[3 * g + 1], conic[3 * g + 2]);
      sOpacity[local] = opacity[g];
      sDepth[local] = splatDepth[g];
      for (uint k = 0u; k < 9u; ++k) sPrepared[9u * local + k] = prepared[9u * g + k];
    }
    barrier();
    if (done) continue;
    for (int j = 0; j < count; ++j) {
      const vec2 d = centre - sUv[j];
      const vec3 q = sConic[j];
      const float power = -0.5 * (q.x * d.x * d.x + 2.0 * q.y * d.x * d.y + q.z * d.y * d.y);
      if (power > 0.0) continue;
      const float a = min(0.999, sOpacity[j] * exp(power));
      if (a < 0.003921569) continue;
      const float next = T * (1.0 - a);
      if (depth == 0.0 && next < 0.5) {
        const uint at = 9u * uint(j);
        const float rPr = sPrepared[at + 3u] * xi * xi + sPrepared[at + 6u] * eta * eta + sPrepared[at + 8u] +
                          2.0 * (sPrepared[at + 4u] * xi * eta + sPrepared[at + 5u] * xi + sPrepared[at + 7u] * eta);
        const float along = (sPrepared[at] * xi + sPrepared[at + 1u] * eta + sPrepared[at + 2u]) / rPr;
        const bool usable = !isnan(along) && !isinf(along) && along > 0.0 && rPr > 0.0;
        depth = usable ? along : sDepth[j];
      }
      T = next;
      if (T < 0.0001) {
        done = true;
        atomicAdd(finished, 1u);
        break;
      }
    }
  }

  if (!inside) return;
  depthOut[p] = depth;
  coverageOut[p] = 1.0 - T;
  if (more) carry[p] = T;
}
