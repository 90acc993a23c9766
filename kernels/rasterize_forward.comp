#version 450
// Blends each pixel's tile list front to back. One workgroup a tile; the tile's splats are staged
// through shared memory 256 at a time, and the tile stops once all of its pixels are finished.
// Staging also lists, for each strip of 8 columns, the staged splats that can reach 1/255 there:
// the invocations of a strip walk only that list, so a splat that misses the strip costs them
// nothing (on a CPU device a strip is one subgroup, and masked-off work is still done).
// A dispatch walks at most chunkEntries entries of each list, from chunkFirst on: some drivers
// end a shader's loops after a fixed count, so longer lists take further dispatches, each going
// on from the state the one before left in the outputs.
#include "raster_columns.glsl"
#include "quad_rect.glsl"
layout(local_size_x = RASTER_LANES_X, local_size_y = RASTER_LANES_Y, local_size_z = 1) in;

layout(push_constant) uniform Push { uint width, height, tileSize, tilesX, chunkFirst, chunkEntries; } pc;
layout(std430, binding = 0) readonly buffer Uv { float uv[]; };
layout(std430, binding = 1) readonly buffer Conic { float conic[]; };
layout(std430, binding = 2) readonly buffer Opacity { float opacity[]; };
layout(std430, binding = 3) readonly buffer Color { float color[]; };
layout(std430, binding = 4) readonly buffer Ids { uint sortedIds[]; };
layout(std430, binding = 5) readonly buffer Offsets { int offsets[]; };
layout(std430, binding = 6) buffer Rgb { float rgb[]; };
layout(std430, binding = 7) buffer Alpha { float alphaOut[]; };
layout(std430, binding = 8) buffer Transmittance { float transmittanceOut[]; };
layout(std430, binding = 9) buffer Stop { int stopOut[]; };

shared uint finished;
shared vec2 sUv[RASTER_BATCH];
shared vec3 sConic[RASTER_BATCH];
shared float sOpacity[RASTER_BATCH];
shared vec3 sColor[RASTER_BATCH];
#define RASTER_STRIP 8
#define RASTER_STRIPS (RASTER_LANES_X / RASTER_STRIP)
#define RASTER_PER_LANE (RASTER_BATCH / RASTER_LANES)
#if RASTER_LANES_Y != 1 || RASTER_PER_LANE * RASTER_STRIPS > 32
#error the strip lists assume one invocation row and a 32-bit hit mask
#endif
shared uint sStripCount[RASTER_STRIPS][RASTER_LANES];
shared uint sStripList[RASTER_STRIPS][RASTER_BATCH];

// Whether a splat can reach 1/255 of its opacity at a pixel centre of a strip. Errs towards yes:
// the margin covers the rounding of the form and of exp and log, so a listed-out splat is one
// the blend below would have skipped at every pixel of the strip.
bool stripReached(vec2 centre, vec3 q, float o, uint strip) {
  const float x0 = float(gl_WorkGroupID.x * 16u + strip * uint(RASTER_STRIP)) + 0.5;
  const float x1 = x0 + float(RASTER_STRIP - 1);
  const float y0 = float(gl_WorkGroupID.y * 16u) + 0.5, y1 = y0 + 15.0;
  const float reach = 2.0 * log(max(255.0 * o, 1e-30));
  const float fx = max(abs(x0 - centre.x), abs(x1 - centre.x));
  const float fy = max(abs(y0 - centre.y), abs(y1 - centre.y));
  const float margin = 0.05 + 1e-5 * (abs(q.x) + 2.0 * abs(q.y) + abs(q.z)) * (fx * fx + fy * fy);
  const vec3 qf = vec3(max(q.x, 1e-12), q.y, max(q.z, 1e-12));
  return !(quadRectMin(centre, qf, x0, x1, y0, y1) > reach + margin);
}

void main() {
  const uint local = gl_LocalInvocationIndex;
  const uint tile = rasterTile(pc.tilesX);
  const int start = offsets[tile], end = offsets[tile + 1];
  if (pc.chunkFirst > 0u && uint(end - start) <= pc.chunkFirst) return;  // finished before this chunk
  const int from = start + int(pc.chunkFirst);
  const int to = uint(end - from) <= pc.chunkEntries ? end : from + int(pc.chunkEntries);
  const uint x = rasterColumn(), y0 = rasterFirstRow();
  const float cx = float(x) + 0.5;
  const uint strip = gl_LocalInvocationID.x / uint(RASTER_STRIP);

  if (local == 0u) finished = 0u;
  barrier();

  bool done[RASTER_ROWS];
  vec3 colour[RASTER_ROWS];
  float alpha[RASTER_ROWS], T[RASTER_ROWS];
  int stop[RASTER_ROWS];
  uint open = 0u;  // pixels of this invocation still blending
  [[unroll]] for (int r = 0; r < RASTER_ROWS; ++r) {
    done[r] = !(x < pc.width && y0 + uint(r) < pc.height);  // pixels outside count as finished
    colour[r] = vec3(0.0);
    alpha[r] = 0.0;
    T[r] = 1.0;
    stop[r] = start;
    if (pc.chunkFirst > 0u && !done[r]) {
      const uint p = (y0 + uint(r)) * pc.width + x;
      colour[r] = vec3(rgb[3 * p], rgb[3 * p + 1], rgb[3 * p + 2]);
      alpha[r] = alphaOut[p];
      T[r] = transmittanceOut[p];
      stop[r] = stopOut[p];
      done[r] = T[r] < 0.0001;
    }
    if (!done[r]) ++open;
  }
  atomicAdd(finished, uint(RASTER_ROWS) - open);

  for (int b = from; b < to; b += RASTER_BATCH) {
    barrier();  // the counter is complete and the previous batch is no longer read
    if (finished >= 256u) break;
    const int count = min(RASTER_BATCH, to - b);
    // Each invocation stages a run of consecutive entries, so that the strip lists keep the
    // tile's front-to-back order.
    const int first = int(local) * RASTER_PER_LANE;
    uint hitMask = 0u;
    uint hits[RASTER_STRIPS];
    [[unroll]] for (int s = 0; s < RASTER_STRIPS; ++s) hits[s] = 0u;
    for (int i = 0; i < RASTER_PER_LANE && first + i < count; ++i) {
      const int l = first + i;
      const uint g = sortedIds[b + l];
      const vec2 su = vec2(uv[2 * g], uv[2 * g + 1]);
      const vec3 sq = vec3(conic[3 * g], conic[3 * g + 1], conic[3 * g + 2]);
      const float so = opacity[g];
      sUv[l] = su;
      sConic[l] = sq;
      sOpacity[l] = so;
      sColor[l] = vec3(color[3 * g], color[3 * g + 1], color[3 * g + 2]);
      [[unroll]] for (int s = 0; s < RASTER_STRIPS; ++s)
        if (stripReached(su, sq, so, uint(s))) {
          hitMask |= 1u << uint(i * RASTER_STRIPS + s);
          ++hits[s];
        }
    }
    [[unroll]] for (int s = 0; s < RASTER_STRIPS; ++s) sStripCount[s][local] = hits[s];
    barrier();
    uint listed = 0u;
    [[unroll]] for (int s = 0; s < RASTER_STRIPS; ++s) {
      uint at = 0u;
      for (uint k = 0u; k < local; ++k) at += sStripCount[s][k];
      for (int i = 0; i < RASTER_PER_LANE; ++i)
        if ((hitMask & (1u << uint(i * RASTER_STRIPS + s))) != 0u) sStripList[s][at++] = uint(first + i);
      if (uint(s) == strip)
        for (uint k = 0u; k < uint(RASTER_LANES); ++k) listed += sStripCount[s][k];
    }
    barrier();
    const uint openBefore = open;
    for (uint i = 0u; i < listed && open > 0u; ++i) {
      const int j = int(sStripList[strip][i]);
      const vec2 u = sUv[j];
      const vec3 q = sConic[j];
      const float o = sOpacity[j];
      const vec3 c = sColor[j];
      [[unroll]] for (int r = 0; r < RASTER_ROWS; ++r) {
        const vec2 d = vec2(cx, float(y0 + uint(r)) + 0.5) - u;
        const float power = -0.5 * (q.x * d.x * d.x + 2.0 * q.y * d.x * d.y + q.z * d.y * d.y);
        const float a = min(0.999, o * exp(power));
        if (!done[r] && power <= 0.0 && a >= 0.003921569) {
          const float w = a * T[r];
          colour[r] += c * w;
          alpha[r] += w;
          T[r] *= 1.0 - a;
          stop[r] = b + j + 1;
          if (T[r] < 0.0001) {  // this splat's contribution is kept
            done[r] = true;
            --open;
          }
        }
      }
    }
    if (open != openBefore) atomicAdd(finished, openBefore - open);
  }

  [[unroll]] for (int r = 0; r < RASTER_ROWS; ++r) {
    const uint y = y0 + uint(r);
    if (x < pc.width && y < pc.height) {
      const uint p = y * pc.width + x;
      rgb[3 * p] = colour[r].r;
      rgb[3 * p + 1] = colour[r].g;
      rgb[3 * p + 2] = colour[r].b;
      alphaOut[p] = alpha[r];
      transmittanceOut[p] = T[r];
      stopOut[p] = stop[r];
    }
  }
}
