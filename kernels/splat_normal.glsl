// A splat's normal: the axis of its smallest log-scale, from its normalised quaternion.

uint smallestAxis(vec3 l) {
  if (l.x <= l.y) return l.x <= l.z ? 0u : 2u;
  return l.y <= l.z ? 1u : 2u;
}

vec3 rotationColumn(vec4 q, uint k) {
  const float w = q.x, x = q.y, y = q.z, z = q.w;
  if (k == 0u) return vec3(1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y + w * z), 2.0 * (x * z - w * y));
  if (k == 1u) return vec3(2.0 * (x * y - w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z + w * x));
  return vec3(2.0 * (x * z + w * y), 2.0 * (y * z - w * x), 1.0 - 2.0 * (x * x + y * y));
}
