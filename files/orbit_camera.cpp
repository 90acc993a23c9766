/*
 * Keeps an orbiting camera as a target, a distance and two angles, and derives the eye, the axes
 * and the view matrix from them on request. Input such as orbit, pan and zoom changes only that
 * small state, so moving the target carries the eye along. The up, reference and side vectors must
 * stay perpendicular unit vectors; lookAt and setUp replace all three together, and the angles
 * have meaning only within them.
 */
#include "files/orbit_camera.h"

#include <algorithm>
#include <cmath>

namespace vesk {
namespace gs {

float length(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

Vec3 normalised(const Vec3& v) {
  const float l = length(v);
  // The result is thus either about 1 long or exactly zero, which is why callers detect a failed
  // direction by a length below 0.5.
  if (l <= 1e-20f) return {0, 0, 0};
  return {v[0] / l, v[1] / l, v[2] / l};
}

ViewCamera viewMatrix(const std::array<float, 9>& m, const Vec3& eye, std::int32_t width,
                      std::int32_t height, float fx, float fy, float cx, float cy) {
  ViewCamera view;
  view.width = width;
  view.height = height;
  view.fx = fx;
  view.fy = fy;
  view.cx = cx;
  view.cy = cy;
  // Transposing inverts the matrix only if its columns are perpendicular unit vectors. Row r of
  // the result is then camera axis r in world coordinates, which fromView relies on to read the
  // forward direction.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) view.rotation[3 * r + c] = m[3 * c + r];
  for (int r = 0; r < 3; ++r)
    view.translation[r] = -(view.rotation[3 * r] * eye[0] + view.rotation[3 * r + 1] * eye[1] +
                            view.rotation[3 * r + 2] * eye[2]);
  return view;
}

}  // namespace gs

namespace {

using gs::add;
using gs::cross;
using gs::dot;
using gs::mul;
using gs::sub;
using gs::Vec3;

// A direction perpendicular to u from a seed axis that is not nearly along it.
Vec3 seededReference(const Vec3& u) {
  // Below 0.9 the x axis keeps at least √(1 − 0.81) ≈ 0.44 of its length once the part along u is
  // removed, so normalising is well conditioned. The default up (0, −1, 0) gives (1, 0, 0).
  const Vec3 e = std::abs(u[0]) < 0.9f ? Vec3{1, 0, 0} : Vec3{0, 0, 1};
  return gs::normalised(sub(e, mul(u, dot(e, u))));
}

}  // namespace

OrbitCamera::Basis OrbitCamera::basis() const {
  const Vec3 f = gs::normalised(sub(target, eye()));
  Vec3 r = gs::normalised(cross(f, up));
  if (gs::length(r) < 0.5f) r = reference;  // looking along the up axis
  return {r, cross(r, f), f};
}

Vec3 OrbitCamera::eye() const {
  const float cp = std::cos(pitch);
  // A unit direction from target to eye, scaled by distance. The defaults (pitch 0.2, yaw 0,
  // distance 3) put the eye at about (2.94, −0.60, 0).
  const Vec3 around = add(mul(reference, cp * std::cos(yaw)), mul(side, cp * std::sin(yaw)));
  return add(target, mul(add(around, mul(up, std::sin(pitch))), distance));
}

gs::ViewCamera OrbitCamera::viewProjection(int width, int height) const {
  const Basis b = basis();
  // Columns r, −v, f: x right, y down, z forward.
  const std::array<float, 9> m{b.right[0], -b.up[0], b.forward[0],
                               b.right[1], -b.up[1], b.forward[1],
                               b.right[2], -b.up[2], b.forward[2]};
  // Half the height over the tangent of half the angle: 1080 pixels at 0.9 radians give about
  // 1118. Both axes share it, so a wider view shows more at the sides.
  const float focal = (static_cast<float>(height) / 2) / std::tan(fov / 2);
  return gs::viewMatrix(m, eye(), width, height, focal, focal, static_cast<float>(width) / 2,
                        static_cast<float>(height) / 2);
}

void OrbitCamera::orbit(float dx, float dy) {
  yaw -= 0.006f * dx;
  // The limit lies just under π/2 (about 1.571), keeping the view off the up axis, where basis()
  // cannot get a right vector from the cross product.
  pitch = std::clamp(pitch + 0.006f * dy, -1.55f, 1.55f);
}

void OrbitCamera::pan(float dx, float dy, float viewHeight) {
  const Basis b = basis();
  // One view pixel at the target's distance, but never slower than at a tenth of the reach.
  const float k = 2 * std::tan(fov / 2) * std::max(0.1f * reach, distance) /
                  std::max(1.0f, viewHeight);
  target = add(sub(target, mul(b.right, k * dx)), mul(b.up, k * dy));
}

void OrbitCamera::moveForward(float amount) { target = add(target, mul(basis().forward, amount)); }

void OrbitCamera::zoom(float steps) {
  const float g = std::pow(0.88f, steps);
  if (g >= 1) {
    distance = std::min(5000.0f, distance * g);
    return;
  }
  const float closest = std::max(1e-4f, 0.02f * reach);
  // The floor of a tenth of the reach keeps steps from shrinking to nothing near the target. One
  // wheel step at distance 3 and reach 4 moves 3 · 0.12 = 0.36.
  const float step = std::max(0.1f * reach, distance) * (1 - g);
  if (distance - step >= closest) {
    distance -= step;
    return;
  }
  // Through the target: the eye keeps the whole step and the target travels ahead of it.
  const Vec3 f = basis().forward;
  // At distance 0.1 and reach 4, one step is 0.048 and closest is 0.08: the distance gives up 0.02
  // and the target moves the other 0.028.
  target = add(target, mul(f, step - (distance - closest)));
  distance = closest;
}

namespace {

// Pitch and yaw of a viewing direction d in the basis (u, a, s).
void anglesOf(const Vec3& d, const Vec3& u, const Vec3& a, const Vec3& s, float& pitch,
              float& yaw) {
  // The eye lies opposite to the viewing direction, hence the minus signs. The clamp limits the
  // pitch to about ±1.43 radians, so steeper directions are flattened to that.
  const float p = std::clamp(-dot(d, u), -0.99f, 0.99f);
  pitch = std::asin(p);
  const Vec3 h = gs::normalised(sub(mul(d, -1), mul(u, p)));
  yaw = std::atan2(dot(h, s), dot(h, a));
}

}  // namespace

void OrbitCamera::lookAt(const Vec3& newTarget, float newDistance, const Vec3& newUp,
                         const Vec3& direction) {
  target = newTarget;
  distance = reach = std::max(0.001f, newDistance);
  Vec3 u = gs::normalised(newUp);
  if (gs::length(u) < 0.5f) u = {0, -1, 0};
  up = u;
  // The new basis must be complete before anglesOf measures the direction in it.
  reference = seededReference(u);
  side = cross(u, reference);
  Vec3 d = gs::normalised(direction);
  if (gs::length(d) < 0.5f) d = reference;
  anglesOf(d, up, reference, side, pitch, yaw);
}

void OrbitCamera::fromView(const gs::ViewCamera& view, float newDistance) {
  distance = std::max(0.001f, newDistance);
  const std::array<float, 3> c = view.centre();
  const Vec3 f{view.rotation[6], view.rotation[7], view.rotation[8]};
  target = add(Vec3{c[0], c[1], c[2]}, mul(f, distance));
  anglesOf(f, up, reference, side, pitch, yaw);
  // The inverse of the focal length formula in viewProjection, taken from the vertical focal
  // length alone.
  fov = 2 * std::atan((static_cast<float>(view.height) / 2) / view.fy);
}

void OrbitCamera::setUp(const Vec3& newUp) {
  const Vec3 n = gs::normalised(newUp);
  if (gs::length(n) < 0.5f) return;
  // Taken before up, reference and side are overwritten, as both this basis and the eye below
  // depend on them.
  const Basis before = basis();
  Vec3 d = gs::normalised(sub(eye(), target));
  if (gs::length(d) < 0.5f) d = reference;
  Vec3 h = sub(d, mul(n, dot(d, n)));
  // Looking along the new axis: the old picture's up decides which way is the reference.
  if (gs::length(h) < 1e-4f) h = mul(sub(before.up, mul(n, dot(before.up, n))), -1);
  Vec3 a = gs::normalised(h);
  if (gs::length(a) < 0.5f) a = seededReference(n);
  up = n;
  // The reference now points towards the eye within the plane across n, so yaw 0 and the pitch
  // below reproduce the old eye with target and distance untouched.
  reference = a;
  side = cross(n, a);
  yaw = 0;
  pitch = std::clamp(std::asin(std::clamp(dot(d, n), -1.0f, 1.0f)), -1.55f, 1.55f);
}

}  // namespace vesk
