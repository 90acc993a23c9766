// The smallest value of a splat's quadratic form a*dx^2 + 2*b*dx*dy + c*dy^2 over a rectangle,
// with (dx, dy) measured from the splat's centre: 0 when the centre lies inside, else the least
// of the four edges' minima (the form is convex, so each edge's minimum is its clamped vertex).
// a and c must be positive.
float quadForm(vec3 q, float dx, float dy) { return q.x * dx * dx + 2.0 * q.y * dx * dy + q.z * dy * dy; }

float quadRectMin(vec2 centre, vec3 q, float x0, float x1, float y0, float y1) {
  const float u = centre.x, v = centre.y;
  if (u >= x0 && u <= x1 && v >= y0 && v <= y1) return 0.0;
  float best = 3.4e38;
  for (int e = 0; e < 2; ++e) {
    const float dy = (e == 0 ? y0 : y1) - v;
    const float dx = clamp(u - q.y * dy / q.x, x0, x1) - u;
    best = min(best, quadForm(q, dx, dy));
  }
  for (int e = 0; e < 2; ++e) {
    const float dx = (e == 0 ? x0 : x1) - u;
    const float dy = clamp(v - q.y * dx / q.z, y0, y1) - v;
    best = min(best, quadForm(q, dx, dy));
  }
  return best;
}
