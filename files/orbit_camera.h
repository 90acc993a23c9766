#pragma once

#include "core/vec3.h"
#include "files/view_camera.h"

#include <array>

namespace vesk {

namespace gs {

// The view camera of a camera-to-world matrix (row-major; its columns are the camera's x, y
// and z axes in world) at that eye: R is the matrix transposed, t = −R·eye.
ViewCamera viewMatrix(const std::array<float, 9>& cameraToWorld, const Vec3& eye,
                      std::int32_t width, std::int32_t height, float fx, float fy, float cx,
                      float cy);

inline Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3 mul(const Vec3& a, float k) { return {a[0] * k, a[1] * k, a[2] * k}; }
inline float dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
float length(const Vec3& v);
// v / |v|; the zero vector when |v| ≤ 1e-20.
Vec3 normalised(const Vec3& v);

}  // namespace gs

// The viewport's camera: a target, a distance and two angles in a basis around the up axis u,
// with a (the direction to the eye at yaw 0, pitch 0) and s = u × a. World coordinates are the
// scene's COLMAP ones, so the default up is −Y. Plain value; nothing fails or allocates.
struct OrbitCamera {
  struct Basis {
    gs::Vec3 right, up, forward;
  };

  float fov = 0.9f;  // vertical, radians
  gs::Vec3 target{0, 0, 0};
  float distance = 3.0f;
  float reach = 4.0f;  // the scene's reach: slowest pan, closest zoom
  float yaw = 0.0f;
  float pitch = 0.2f;
  gs::Vec3 up{0, -1, 0};
  gs::Vec3 reference{1, 0, 0};
  gs::Vec3 side{0, 0, 1};

  Basis basis() const;
  gs::Vec3 eye() const;
  gs::Vec3 right() const { return basis().right; }
  gs::ViewCamera viewProjection(int width, int height) const;

  void orbit(float dx, float dy);
  // dy and dx in view pixels of a view h pixels high.
  void pan(float dx, float dy, float viewHeight);
  void moveForward(float amount);
  // Wheel steps; zooming in past the closest distance carries the target ahead of the eye.
  void zoom(float steps);
  void lookAt(const gs::Vec3& target, float distance, const gs::Vec3& up,
              const gs::Vec3& direction);
  // The eye where that camera is, looking its way; the up basis stays.
  void fromView(const gs::ViewCamera& view, float distance);
  // A new up axis with the eye kept (unless the pitch must be clamped).
  void setUp(const gs::Vec3& up);
};

}  // namespace vesk
