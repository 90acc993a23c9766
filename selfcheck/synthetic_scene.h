#pragma once

#include "files/image.h"
#include "files/view_camera.h"
#include "files/splat_params.h"

#include <array>
#include <cstdint>

// Seeded inputs shared by the render and gradient checks: a random splat cloud in front of one
// camera, and a smooth test image to compare renders with. Everything is single precision so a
// seed gives the same scene, bit for bit, on every IEEE platform.
namespace vesk {

struct SyntheticScene {
  gs::SplatParams model;  // SH degree 3, all 45 rest coefficients drawn
  gs::ViewCamera camera;
};

// count splats at camera-space depths in [3, 6), seen by a width x height camera.
SyntheticScene makeSyntheticScene(int count, int width, int height, std::uint32_t seed);

// Row-major rotation of the quaternion (w, x, y, z), normalised when its length is positive.
std::array<double, 9> rotationFromQuaternion(double w, double x, double y, double z);

// Channel c at (x, y): sin(0.07·y·(3 − c) + 0.13·x·(c + 1)) · 100 + 127, truncated (27..227).
gs::RGB8Image makeTestImage(int width, int height);

}  // namespace vesk
