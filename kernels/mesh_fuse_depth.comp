#version 450
// Fuses one view's depth map into the truncated signed distance grid: a running mean of the
// distance to the observed surface, in truncation units, for every sample the view sees.
layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;

layout(push_constant) uniform Push {
  vec4 row0, row1, row2;  // world to camera: rotation row and translation
  vec4 intrinsics;        // fx, fy, cx, cy
  vec4 originVoxel;       // grid origin, voxel size
  uvec4 dims;             // nx, ny, nz, view width
  vec4 limits;            // truncation, view height, near limit, 0
} pc;
layout(std430, binding = 0) readonly buffer Depth { float depth[]; };
layout(std430, binding = 1) buffer Tsdf { float tsdf[]; };
layout(std430, binding = 2) buffer Weight { float weight[]; };

void main() {
  const uvec3 g = gl_GlobalInvocationID;
  if (g.x >= pc.dims.x || g.y >= pc.dims.y || g.z >= pc.dims.z) return;
  const vec3 p = pc.originVoxel.xyz + vec3(g) * pc.originVoxel.w;
  const vec4 ph = vec4(p, 1.0);
  const vec3 c = vec3(dot(pc.row0, ph), dot(pc.row1, ph), dot(pc.row2, ph));
  if (c.z <= pc.limits.z) return;
  const float u = pc.intrinsics.x * c.x / c.z + pc.intrinsics.z;
  const float v = pc.intrinsics.y * c.y / c.z + pc.intrinsics.w;
  if (u < 0.0 || v < 0.0 || u >= float(pc.dims.w) || v >= pc.limits.y) return;
  const float d = depth[uint(floor(v)) * pc.dims.w + uint(floor(u))];
  if (d <= 0.0) return;
  const float sdf = d - c.z;
  const float truncation = pc.limits.x;
  if (sdf < -truncation) return;
  const uint index = (g.z * pc.dims.y + g.y) * pc.dims.x + g.x;
  const float w = weight[index];
  tsdf[index] = (tsdf[index] * w + min(1.0, sdf / truncation)) / (w + 1.0);
  weight[index] = w + 1.0;
}
