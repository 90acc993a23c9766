#version 450
// Gradient of the scaled SSIM term with respect to the five statistics of each colour value.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"
#include "ssim_window.glsl"

layout(push_constant) uniform Push { uint P; float k; } pc;
layout(std430, binding = 0) readonly buffer Stack { float stack[]; };
layout(std430, binding = 1) writeonly buffer Grads { float grads[]; };

#define SSIM_TAIL_BACKWARD
#include "ssim_tail.glsl"

void main() {
  const uint i = linearIndex();
  if (i >= 3 * pc.P) return;
  writeSsimBackward(i, pc.P, pc.k);
}
