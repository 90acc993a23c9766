#version 450
// Blends each pixel's tile list front to back. One workgroup a tile; the tile's splats are staged
// through shared memory 256 at a time, and the tile stops once all of its pixels are finished.
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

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
shared vec2 sUv[256];
shared vec3 sConic[256];
shared float sOpacity[256];
shared vec3 sColor[256];

void main() {
  const uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  const uint local = gl_LocalInvocationIndex;
  const uint tile = gl_WorkGroupID.y * pc.tilesX + gl_WorkGroupID.x;
  const int start = offsets[tile], end = offsets[tile + 1];
  const bool inside = x < pc.width && y < pc.height;
  const vec2 centre = vec2(float(x) + 0.5, float(y) + 0.5);

  if (local == 0u) finished = 0u;
  barrier();
  if (!inside) atomicAdd(finished, 1u);

  bool done = !inside;
  vec3 colour = vec3(0.0);
  float alpha = 0.0, T = 1.0;
  int stop = start;

  for (int b = start; b < end; b += 256) {
    barrier();  // the counter is complete and the previous batch is no longer read
    if (finished >= 256u) break;
    const int count = min(256, end - b);
    if (int(local) < count) {
      const uint g = sortedIds[b + int(local)];
      sUv[local] = vec2(uv[2 * g], uv[2 * g + 1]);
      sConic[local] = vec3(conic[3 * g], conic[3 * g + 1], conic[3 * g + 2]);
      sOpacity[local] = opacity[g];
      sColor[local] = vec3(color[3 * g], color[3 * g + 1], color[3 * g + 2]);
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
      const float w = a * T;
      colour += sColor[j] * w;
      alpha += w;
      T *= 1.0 - a;
      stop = b + j + 1;
      if (T < 0.0001) {  // this splat's contribution is kept
        done = true;
        atomicAdd(finished, 1u);
        break;
      }
    }
  }

  if (!inside) return;
  const uint p = y * pc.width + x;
  rgb[3 * p] = colour.r;
  rgb[3 * p + 1] = colour.g;
  rgb[3 * p + 2] = colour.b;
  alphaOut[p] = alpha;
  transmittanceOut[p] = T;
  stopOut[p] = stop;
}
