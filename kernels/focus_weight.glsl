// Weight of the pixel (x, y) under a focus ball: boost for rays through the ball, 1 past 1.5
// radii, a smoothstep between; 1 when the ball lies behind the camera along the ray.
// centreRadius: ball centre in camera coordinates and radius; intr: fx, fy, cx, cy.
float focusWeight(vec4 centreRadius, vec4 intr, float boost, uint x, uint y) {
  const vec3 d = vec3((float(x) + 0.5 - intr.z) / intr.x, (float(y) + 0.5 - intr.w) / intr.y, 1.0);
  const vec3 c = centreRadius.xyz;
  const float t = dot(c, d) / dot(d, d);
  if (t <= 0.0) return 1.0;
  const float e = length(c - t * d);
  const float u = clamp((e / max(centreRadius.w, 1e-12) - 1.0) * 2.0, 0.0, 1.0);
  const float s = u * u * (3.0 - 2.0 * u);
  return 1.0 + (boost - 1.0) * (1.0 - s);
}
