/*
 * Builds an orthonormal camera frame from a viewing direction and an up hint, using two cross
 * products.
 */
#include "scan/look_rotation.h"

#include <cmath>

namespace vesk {

namespace depth {
D3 normalised(const D3& v) {
  const double length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  // Written as a negation so that a NaN length also returns v unchanged.
  if (!(length > 0.0)) return v;
  return {v.x / length, v.y / length, v.z / length};
}
}  // namespace depth

namespace {
depth::D3 cross(const depth::D3& a, const depth::D3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
}  // namespace

depth::Mat3 lookRotation(const depth::D3& forward, const depth::D3& up, const depth::D3& fallbackRight) {
  const depth::D3 f = depth::normalised(forward);
  depth::D3 r = cross(f, up);
  const double length = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z);
  // For a unit up this length is the sine of the angle to forward. The fallback should be
  // perpendicular to forward, or down loses unit length.
  r = length > 1e-6 ? depth::D3{r.x / length, r.y / length, r.z / length} : depth::normalised(fallbackRight);
  const depth::D3 d = cross(f, r);
  depth::Mat3 m;
  m.rows[0] = {r.x, d.x, f.x};
  m.rows[1] = {r.y, d.y, f.y};
  m.rows[2] = {r.z, d.z, f.z};
  return m;
}

}  // namespace vesk
