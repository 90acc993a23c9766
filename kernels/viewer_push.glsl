// Push constants of the viewer's mesh and point kernels (96 bytes). The meaning of the words
// from offset 72 on differs between the two families; each kernel reads its own names.
layout(push_constant) uniform ViewerPush {
  vec4 row0;  // camera rotation row and, in w, the translation component
  vec4 row1;
  vec4 row2;
  vec4 intrinsics;  // fx, fy, cx, cy
  uint width;
  uint height;
  uint count;   // triangles or points
  float nearZ;
  uint word80;  // mesh: textured; points: float bits of the radius
  uint word84;  // mesh: texture width; points: pass
  uint word88;  // mesh: texture height
  uint word92;  // mesh: pass
} pc;

vec3 toCamera(vec3 p) {
  return vec3(dot(pc.row0.xyz, p) + pc.row0.w, dot(pc.row1.xyz, p) + pc.row1.w,
              dot(pc.row2.xyz, p) + pc.row2.w);
}

vec2 projectPoint(vec3 c) {
  return vec2(pc.intrinsics.x * c.x / c.z + pc.intrinsics.z, pc.intrinsics.y * c.y / c.z + pc.intrinsics.w);
}

const uint kViewerBackground = 14u | (16u << 8) | (17u << 16) | (255u << 24);
