#version 450
// As ssim_tail_backward, with each pixel's scale multiplied by its focus weight.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"
#include "ssim_window.glsl"
#include "focus_weight.glsl"

layout(push_constant) uniform Push {
  vec4 focus;  // centre in camera coordinates, radius
  vec4 intr;   // fx, fy, cx, cy
  uint P;
  float k;
  uint W;
  float boost;
} pc;
layout(std430, binding = 0) readonly buffer Stack { float stack[]; };
layout(std430, binding = 1) writeonly buffer Grads { float grads[]; };

#define SSIM_TAIL_BACKWARD
#include "ssim_tail.glsl"

void main() {
  const uint i = linearIndex();
  if (i >= 3 * pc.P) return;
  const uint q = i % pc.P;
  const float weight = focusWeight(pc.focus, pc.intr, pc.boost, q % pc.W, q / pc.W);
  writeSsimBackward(i, pc.P, pc.k * weight);
}
