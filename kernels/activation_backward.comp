#version 450
// Gradients of the stored log-scales and opacity logits from those of the activated values,
// with the regularisers' constant pulls added to the splats this view's pixels reached. Adam
// turns a lone constant gradient into a full learning-rate step, so a pull on splats the view
// does not see faded and shrank them at full speed on every view that missed them: in a ring
// of cameras, most of what lies around the subject.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push { uint n; float opacityReg; float scaleReg; } pc;
layout(std430, binding = 0) readonly buffer Scales { float scales[]; };
layout(std430, binding = 1) readonly buffer Opacity { float opacity[]; };
layout(std430, binding = 2) readonly buffer DScales { float dScales[]; };
layout(std430, binding = 3) readonly buffer DOpacity { float dOpacity[]; };
layout(std430, binding = 4) writeonly buffer GScales { float gScales[]; };
layout(std430, binding = 5) writeonly buffer GOpacity { float gOpacity[]; };

void main() {
  const uint i = linearIndex();
  if (i >= pc.n) return;
  const float seen = dOpacity[i] != 0.0 ? 1.0 : 0.0;
  for (uint k = 0; k < 3; ++k)
    gScales[3 * i + k] = scales[3 * i + k] * (dScales[3 * i + k] + seen * pc.scaleReg);
  const float o = opacity[i];
  gOpacity[i] = o * (1.0 - o) * (dOpacity[i] + seen * pc.opacityReg);
}
