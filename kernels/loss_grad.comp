#version 450
// Gradient of the photometric loss with respect to each rendered colour and pixel opacity.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push {
  uint P;
  float k1;
  float bgR;
  float bgG;
  float bgB;
  uint bgOn;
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
  writeLossGrad(p, pc.k1, vec3(pc.bgR, pc.bgG, pc.bgB), pc.bgOn != 0);
}
