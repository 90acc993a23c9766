#version 450
// SSIM of every colour value from the blurred statistics, written interleaved (3q + c).
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"
#include "ssim_window.glsl"

layout(push_constant) uniform Push { uint P; } pc;
layout(std430, binding = 0) readonly buffer Stack { float stack[]; };
layout(std430, binding = 1) writeonly buffer SsimMap { float ssimMap[]; };

#include "ssim_tail.glsl"

void main() {
  const uint i = linearIndex();
  if (i >= 3 * pc.P) return;
  const SsimTerms t = ssimTerms(i, pc.P);
  const uint c = i / pc.P, q = i - c * pc.P;
  ssimMap[3 * q + c] = (t.a1 * t.a2) / (t.b1 * t.b2);
}
