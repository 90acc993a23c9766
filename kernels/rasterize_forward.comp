#version 450
// Blends each pixel's tile list front to back. One workgroup a tile; the tile's splats are staged
// through shared memory 256 at a time, and the tile stops once all of its pixels are finished.
#include "raster_columns.glsl"
layout(local_size_x = RASTER_LANES_X, local_size_y = RASTER_LANES_Y, local_size_z = 1) in;

layout(push_constant) uniform Push { uint width, height, tileSize, tilesX; } pc;
layout(std430, binding = 0) readonly buffer Uv { float uv[]; };
layout(std430, binding = 1) readonly buffer Conic { float conic[]; };
layout(std430, binding = 2) readonly buffer Opacity { float opacity[]; };
layout(std430, binding = 3) readonly buffer Color { float color[]; };
layout(std430, binding = 4) readonly buffer Ids { uint sortedIds[]; };
layout(std430, binding = 5) readonly buffer Offsets { int offsets[]; };
layout(std430, binding = 6) writeonly buffer Rgb { float rgb[]; };
layout(std430, binding = 7) writeonly buffer Alpha { float alphaOut[]; };
layout(std430, binding = 8) writeonly buffer Transmittance { float transmittanceOut[]; };
layout(std430, binding = 9) writeonly buffer Stop { int stopOut[]; };

shared uint finished;
shared vec2 sUv[RASTER_BATCH];
shared vec3 sConic[RASTER_BATCH];
shared float sOpacity[RASTER_BATCH];
shared vec3 sColor[RASTER_BATCH];

void main() {
  const uint local = gl_LocalInvocationIndex;
  const uint tile = rasterTile(pc.tilesX);
  const int start = offsets[tile], end = offsets[tile + 1];
  const uint x = rasterColumn(), y0 = rasterFirstRow();
  const float cx = float(x) + 0.5;

  if (local == 0u) finished = 0u;
  barrier();

  bool done[RASTER_ROWS];
  vec3 colour[RASTER_ROWS];
  float alpha[RASTER_ROWS], T[RASTER_ROWS];
  int stop[RASTER_ROWS];
  uint open = 0u;  // pixels of this invocation still blending
  [[unroll]] for (int r = 0; r < RASTER_ROWS; ++r) {
    done[r] = !(x < pc.width && y0 + uint(r) < pc.height);  // pixels outside count as finished
    if (!done[r]) ++open;
    colour[r] = vec3(0.0);
    alpha[r] = 0.0;
    T[r] = 1.0;
    stop[r] = start;
  }
  atomicAdd(finished, uint(RASTER_ROWS) - open);

  for (int b = start; b < end; b += RASTER_BATCH) {
    barrier();  // the counter is complete and the previous batch is no longer read
    if (finished >= 256u) break;
    const int count = min(RASTER_BATCH, end - b);
    for (int l = int(local); l < count; l += RASTER_LANES) {
      const uint g = sortedIds[b + l];
      sUv[l] = vec2(uv[2 * g], uv[2 * g + 1]);
      sConic[l] = vec3(conic[3 * g], conic[3 * g + 1], conic[3 * g + 2]);
      sOpacity[l] = opacity[g];
      sColor[l] = vec3(color[3 * g], color[3 * g + 1], color[3 * g + 2]);
    }
    barrier();
    const uint openBefore = open;
    for (int j = 0; j < count && open > 0u; ++j) {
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
