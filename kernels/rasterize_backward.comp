#version 450
// Replays each pixel's blend back to front and turns the pixel gradients into gradients of every
// splat's centre, conic, opacity and colour. One workgroup a tile; the splats of the tile are
// staged through shared memory 256 at a time, from the last batch any pixel reached.
// The variants differ only in how the per-splat sums are accumulated.
// A dispatch walks at most chunkEntries entries of each list, from chunkFirst on: some drivers
// end a shader's loops after a fixed count, so longer lists take further dispatches, from the
// last chunk to the first, each handing its running sums to the next through the carry buffer.
//! variant SG=1,NATIVE_ATOMIC=1,ABS=0
//! variant SG=1,NATIVE_ATOMIC=0,ABS=0
//! variant SG=0,NATIVE_ATOMIC=1,ABS=0
//! variant SG=0,NATIVE_ATOMIC=0,ABS=0
//! variant SG=1,NATIVE_ATOMIC=1,ABS=1
//! variant SG=1,NATIVE_ATOMIC=0,ABS=1
//! variant SG=0,NATIVE_ATOMIC=1,ABS=1
//! variant SG=0,NATIVE_ATOMIC=0,ABS=1
#if NATIVE_ATOMIC
#extension GL_EXT_shader_atomic_float : require
#endif
#if SG
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_vote : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#endif
#include "raster_columns.glsl"
layout(local_size_x = RASTER_LANES_X, local_size_y = RASTER_LANES_Y, local_size_z = 1) in;

layout(push_constant) uniform Push { uint width, height, tileSize, tilesX, chunkFirst, chunkEntries; } pc;
layout(std430, binding = 0) readonly buffer Uv { float uv[]; };
layout(std430, binding = 1) readonly buffer Conic { float conic[]; };
layout(std430, binding = 2) readonly buffer Opacity { float opacity[]; };
layout(std430, binding = 3) readonly buffer Color { float color[]; };
layout(std430, binding = 4) readonly buffer Ids { uint sortedIds[]; };
layout(std430, binding = 5) readonly buffer Offsets { int offsets[]; };
layout(std430, binding = 6) readonly buffer Transmittance { float transmittance[]; };
layout(std430, binding = 7) readonly buffer Stop { int stopIndex[]; };
layout(std430, binding = 8) readonly buffer GradRgb { float gradRgb[]; };
layout(std430, binding = 9) readonly buffer GradAlpha { float gradAlpha[]; };

#if NATIVE_ATOMIC
#define GRAD_WORD float
#else
#define GRAD_WORD uint
#endif
layout(std430, binding = 10) buffer DUv { GRAD_WORD dUv[]; };
layout(std430, binding = 11) buffer DConic { GRAD_WORD dConic[]; };
layout(std430, binding = 12) buffer DOpacity { GRAD_WORD dOpacity[]; };
layout(std430, binding = 13) buffer DColor { GRAD_WORD dColor[]; };
#if ABS
layout(std430, binding = 14) buffer DAbs { GRAD_WORD dAbs[]; };
layout(std430, binding = 15) buffer Carry { float carry[]; };
#else
layout(std430, binding = 14) buffer Carry { float carry[]; };
#endif

#if NATIVE_ATOMIC
#define ADD_TO(buf, index, value) atomicAdd(buf[index], value)
#else
// Float add as a compare-and-swap loop on the word's bits.
#define ADD_TO(buf, index, value)                                                         \
  {                                                                                       \
    uint seen = buf[index];                                                               \
    while (true) {                                                                        \
      const uint expected = seen;                                                         \
      seen = atomicCompSwap(buf[index], expected,                                         \
                            floatBitsToUint(uintBitsToFloat(expected) + (value)));        \
      if (seen == expected) break;                                                        \
    }                                                                                     \
  }
#endif

shared int tileEnd;
shared uint sId[RASTER_BATCH];
shared vec2 sUv[RASTER_BATCH];
shared vec3 sConic[RASTER_BATCH];
shared float sOpacity[RASTER_BATCH];
shared vec3 sColor[RASTER_BATCH];

void main() {
  const uint local = gl_LocalInvocationIndex;
  const uint tile = rasterTile(pc.tilesX);
  const int start = offsets[tile];
  const uint x = rasterColumn(), y0 = rasterFirstRow();
  const float cx = float(x) + 0.5;

  bool inside[RASTER_ROWS];
  vec3 gC[RASTER_ROWS];
  float gA[RASTER_ROWS], T[RASTER_ROWS], Sa[RASTER_ROWS];
  vec3 Sc[RASTER_ROWS];
  int stop[RASTER_ROWS];
  int furthest = start;
  [[unroll]] for (int r = 0; r < RASTER_ROWS; ++r) {
    const uint y = y0 + uint(r);
    inside[r] = x < pc.width && y < pc.height;
    const uint q = min(y, pc.height - 1u) * pc.width + min(x, pc.width - 1u);
    gC[r] = vec3(0.0);
    gA[r] = 0.0;
    stop[r] = start;
    T[r] = 1.0;
    if (inside[r]) {
      gC[r] = vec3(gradRgb[3 * q], gradRgb[3 * q + 1], gradRgb[3 * q + 2]);
      gA[r] = gradAlpha[q];
      stop[r] = stopIndex[q];
      T[r] = transmittance[q];
    }
    furthest = max(furthest, stop[r]);
    Sa[r] = 0.0;
    Sc[r] = vec3(0.0);
  }

  if (local == 0u) tileEnd = start;
  barrier();
  atomicMax(tileEnd, furthest);
  barrier();
  const int end = tileEnd;
  if (pc.chunkFirst > 0u && uint(end - start) <= pc.chunkFirst) return;  // nothing reached this chunk
  // (T, Sa, Sc) of a chunk that is not the tile's last come from the chunk after it.
  const bool carried = uint(end - start) - pc.chunkFirst > pc.chunkEntries;
  const int to = carried ? start + int(pc.chunkFirst + pc.chunkEntries) : end;
  [[unroll]] for (int r = 0; r < RASTER_ROWS; ++r) {
    if (carried && inside[r]) {
      const uint q = (y0 + uint(r)) * pc.width + x;
      T[r] = carry[5 * q];
      Sa[r] = carry[5 * q + 1];
      Sc[r] = vec3(carry[5 * q + 2], carry[5 * q + 3], carry[5 * q + 4]);
    }
  }

  for (int b = (to - start + RASTER_BATCH - 1) / RASTER_BATCH - 1; b >= int(pc.chunkFirst) / RASTER_BATCH; --b) {
    const int base = start + RASTER_BATCH * b;
    const int count = min(RASTER_BATCH, to - base);
    barrier();  // the previous batch is no longer read
    for (int l = int(local); l < count; l += RASTER_LANES) {
      const uint g = sortedIds[base + l];
      sId[l] = g;
      sUv[l] = vec2(uv[2 * g], uv[2 * g + 1]);
      sConic[l] = vec3(conic[3 * g], conic[3 * g + 1], conic[3 * g + 2]);
      sOpacity[l] = opacity[g];
      sColor[l] = vec3(color[3 * g], color[3 * g + 1], color[3 * g + 2]);
    }
    barrier();

    for (int j = count - 1; j >= 0; --j) {
      const vec2 u = sUv[j];
      const vec3 k = sConic[j];
      const float o = sOpacity[j];
      const vec3 col = sColor[j];
#if SG
      // Entries past every stop of the subgroup's pixels give nothing: skipped together.
      if (subgroupAll(base + j >= furthest)) continue;
#endif
      // This invocation's pixels summed first, then the subgroup's or the invocation's sum added.
      bool contributes = false;
      vec3 gColour = vec3(0.0);
      vec2 gUv = vec2(0.0);
      vec3 gConic = vec3(0.0);
      float gOpacity = 0.0;
      float gAbs = 0.0;
      [[unroll]] for (int r = 0; r < RASTER_ROWS; ++r) {
        const vec2 d = vec2(cx, float(y0 + uint(r)) + 0.5) - u;
        const float power = -0.5 * (k.x * d.x * d.x + 2.0 * k.y * d.x * d.y + k.z * d.y * d.y);
        const float G = exp(min(power, 0.0));
        const float a0 = o * G;
        const float a = min(0.999, a0);
        if (inside[r] && base + j < stop[r] && power <= 0.0 && a >= 0.003921569) {
          contributes = true;
          const float m = max(1.0 - a, 1e-8);
          const float Tb = T[r] / m;
          const float w = a * Tb;
          const float dLda = dot(gC[r], col * Tb - Sc[r] / m) + gA[r] * (Tb - Sa[r] / m);
          gColour += gC[r] * w;
          if (a0 <= 0.999) {
            gOpacity += dLda * G;
            const float qg = dLda * o * G;
            gConic += vec3(-0.5 * qg * d.x * d.x, -qg * d.x * d.y, -0.5 * qg * d.y * d.y);
            const vec2 pixelUv = vec2(qg * (k.x * d.x + k.y * d.y), qg * (k.y * d.x + k.z * d.y));
            gUv += pixelUv;
#if ABS
            gAbs += sqrt(pixelUv.x * pixelUv.x + pixelUv.y * pixelUv.y);
#endif
          }
          Sa[r] += w;
          Sc[r] += col * w;
          T[r] = Tb;
        }
      }
      const uint g = sId[j];
#if SG
      if (subgroupAny(contributes)) {
        const vec3 sumColour = subgroupAdd(gColour);
        const vec2 sumUv = subgroupAdd(gUv);
        const vec3 sumConic = subgroupAdd(gConic);
        const float sumOpacity = subgroupAdd(gOpacity);
#if ABS
        const float sumAbs = subgroupAdd(gAbs);
#endif
        if (subgroupElect()) {
          // A NaN sum compares unequal to 0 and is added.
          if (!(sumColour.x == 0.0)) ADD_TO(dColor, 3 * g, sumColour.x);
          if (!(sumColour.y == 0.0)) ADD_TO(dColor, 3 * g + 1, sumColour.y);
          if (!(sumColour.z == 0.0)) ADD_TO(dColor, 3 * g + 2, sumColour.z);
          if (!(sumUv.x == 0.0)) ADD_TO(dUv, 2 * g, sumUv.x);
          if (!(sumUv.y == 0.0)) ADD_TO(dUv, 2 * g + 1, sumUv.y);
          if (!(sumConic.x == 0.0)) ADD_TO(dConic, 3 * g, sumConic.x);
          if (!(sumConic.y == 0.0)) ADD_TO(dConic, 3 * g + 1, sumConic.y);
          if (!(sumConic.z == 0.0)) ADD_TO(dConic, 3 * g + 2, sumConic.z);
          if (!(sumOpacity == 0.0)) ADD_TO(dOpacity, g, sumOpacity);
#if ABS
          if (!(sumAbs == 0.0)) ADD_TO(dAbs, g, sumAbs);
#endif
        }
      }
#else
      if (contributes) {
        ADD_TO(dColor, 3 * g, gColour.x);
        ADD_TO(dColor, 3 * g + 1, gColour.y);
        ADD_TO(dColor, 3 * g + 2, gColour.z);
        ADD_TO(dUv, 2 * g, gUv.x);
        ADD_TO(dUv, 2 * g + 1, gUv.y);
        ADD_TO(dConic, 3 * g, gConic.x);
        ADD_TO(dConic, 3 * g + 1, gConic.y);
        ADD_TO(dConic, 3 * g + 2, gConic.z);
        ADD_TO(dOpacity, g, gOpacity);
#if ABS
        ADD_TO(dAbs, g, gAbs);
#endif
      }
#endif
    }
  }
  if (pc.chunkFirst > 0u) {
    [[unroll]] for (int r = 0; r < RASTER_ROWS; ++r) {
      if (inside[r]) {
        const uint q = (y0 + uint(r)) * pc.width + x;
        carry[5 * q] = T[r];
        carry[5 * q + 1] = Sa[r];
        carry[5 * q + 2] = Sc[r].x;
        carry[5 * q + 3] = Sc[r].y;
        carry[5 * q + 4] = Sc[r].z;
      }
    }
  }
}
