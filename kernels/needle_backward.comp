#version 450
// Pushes a needle-shaped splat (longest axis more than e^limit times the middle one) to shorten
// its longest axis and widen the middle one; discs are left alone. Only splats this view's
// pixels reached: Adam makes a lone constant pull a full step, and reshaping a splat the view
// does not see undoes what the views that see it fitted.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
#include "indexing.glsl"

layout(push_constant) uniform Push { uint n; float limit; float weight; } pc;
layout(std430, binding = 0) readonly buffer LogScales { float logScales[]; };
layout(std430, binding = 1) buffer GScales { float gScales[]; };
layout(std430, binding = 2) readonly buffer DOpacity { float dOpacity[]; };

void main() {
  const uint i = linearIndex();
  if (i >= pc.n || dOpacity[i] == 0.0) return;
  const float s[3] = float[3](logScales[3 * i], logScales[3 * i + 1], logScales[3 * i + 2]);
  const uint a1 = s[1] > s[0] ? 1u : 0u;
  const uint b1 = 1u - a1;
  const uint imax = s[2] > s[a1] ? 2u : a1;
  const uint c1 = imax == 2u ? a1 : 2u;
  const uint imid = s[c1] > s[b1] ? c1 : b1;
  if (s[imax] - s[imid] > pc.limit) {
    gScales[3 * i + imax] += pc.weight;
    gScales[3 * i + imid] -= pc.weight;
  }
}
