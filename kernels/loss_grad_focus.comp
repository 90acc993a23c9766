#version 450
// As loss_grad, with the L1 part of each pixel multiplied by its focus weight.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"
#include "focus_weight.glsl"

layout(push_constant) uniform Push {
  vec4 focus;  // centre in camera coordinates, radius
  vec4 intr;   // fx, fy, cx, cy
  uint P;
  float k1;
  float bgR;
  float bgG;
  float bgB;
  uint bgOn;
  uint W;
  float boost;
} pc;
layout(std430, binding = 0) readonly buffer Rgb { float rgb[]; };
layout(std430, binding = 1) readonly buffer Gt { float gt[]; };
layout(std430, binding = 2) readonly buffer DSsim { float dSsim[]; };
layout(std430, binding = 3) readonly buffer Alpha { float alpha[]; };
layout(std430, binding = 4) writeonly buffer GradRgb { float gradRgb[]; };
layout(std430, binding = 5) writeonly buffer GradAlpha { float gradAlpha[]; };

#include "pixel_loss_grad.glsl"

void main() {
  const uint p = linearIndex();
  if (p >= pc.P) return;
  const float weight = focusWeight(pc.focus, pc.intr, pc.boost, p % pc.W, p / pc.W);
  writeLossGrad(p, pc.k1 * weight, vec3(pc.bgR, pc.bgG, pc.bgB), pc.bgOn != 0);
}
