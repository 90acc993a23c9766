/*
 * Produces a random splat scene with one camera and a smooth test picture, both fully determined
 * by their arguments. The scene's numbers come from the raw generator output, not from library
 * distributions, so the draws do not depend on the standard library. Every value consumes the next
 * draw, so adding, removing or reordering draws changes everything after it for the same seed.
 */
#include "selfcheck/synthetic_scene.h"

#include "files/geometry_kit.h"

#include <cmath>
#include <random>

namespace vesk {

std::array<double, 9> rotationFromQuaternion(double w, double x, double y, double z) {
  const depth::Mat3 r = depth::rotationFromQuaternion({w, x, y, z});
  return {r.rows[0].x, r.rows[0].y, r.rows[0].z, r.rows[1].x, r.rows[1].y,
          r.rows[1].z, r.rows[2].x, r.rows[2].y, r.rows[2].z};
}

SyntheticScene makeSyntheticScene(int count, int width, int height, std::uint32_t seed) {
  std::mt19937 random(seed);
  // Top 24 bits of a draw, mapped to [-1, 1) in single precision.
  auto draw = [&random]() {
    // 24 bits fit a float exactly, so nothing rounds up to 1: a draw of 0 gives -1 and the largest
    // gives just under 1.
    const float u = static_cast<float>(random() >> 8) * (1.0f / 16777216.0f);
    return 2.0f * u - 1.0f;
  };

  SyntheticScene scene;
  gs::ViewCamera& camera = scene.camera;
  camera.width = width;
  camera.height = height;
  camera.fx = 0.9f * static_cast<float>(width);
  camera.fy = 0.9f * static_cast<float>(width);
  // The principal point is off the middle by a different amount on each axis, so code that assumes
  // the centre gives a visibly different result.
  camera.cx = 0.5f * static_cast<float>(width) + 3.0f;
  camera.cy = 0.5f * static_cast<float>(height) - 2.0f;
  const std::array<double, 9> rotation = rotationFromQuaternion(0.995, 0.05, -0.08, 0.02);
  for (int i = 0; i < 9; ++i) camera.rotation[i] = static_cast<float>(rotation[i]);
  camera.translation = {0.1f, -0.05f, 0.2f};
  const std::array<float, 9>& r = camera.rotation;
  const std::array<float, 3>& t = camera.translation;

  gs::SplatParams& model = scene.model;
  model.resize(count);
  model.shDegree = 3;
  for (int i = 0; i < count; ++i) {
    // Positions are drawn in camera space, with depth from 3 up to 6, so every splat centre lies
    // in front of the camera; the lines below move them to world space.
    const float z = (draw() + 1.0f) * 1.5f + 3.0f;
    const float y = draw() * 0.9f;
    const float x = draw() * 1.2f;
    const float px = x - t[0], py = y - t[1], pz = z - t[2];
    float* mean = &model.means()[3 * i];
    // The rotation is stored by rows, so stepping the index by three reads a column, which applies
    // the transpose.
    mean[0] = r[0] * px + r[3] * py + r[6] * pz;  // Rᵀ · (p − t)
    mean[1] = r[1] * px + r[4] * py + r[7] * pz;
    mean[2] = r[2] * px + r[5] * py + r[8] * pz;
    // The added 0.05 keeps the logarithm finite; sizes run from 0.05 to 0.29.
    for (int a = 0; a < 3; ++a) model.scales()[3 * i + a] = std::log((draw() + 1.0f) * 0.12f + 0.05f);
    // The quaternion is not of unit length, but w stays at 0.7 or more, so its length is never
    // zero.
    model.quats()[4 * i + 0] = draw() * 0.3f + 1.0f;
    for (int a = 1; a < 4; ++a) model.quats()[4 * i + a] = draw() * 0.4f;
    model.opacity()[i] = draw() * 1.5f;
    for (int c = 0; c < 3; ++c) model.shDc()[3 * i + c] = draw() * 1.2f;
    // Degree 3 has 15 coefficients beyond the constant one for each of three channels, hence 45.
    for (int k = 0; k < 45; ++k) model.shRest()[45 * i + k] = draw() * 0.15f;
  }
  return scene;
}

gs::RGB8Image makeTestImage(int width, int height) {
  gs::RGB8Image image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        // Values stay between 27 and 227, so the cast to a byte cannot wrap. Each channel has its
        // own frequencies along x and y, so swapped channels or axes change the picture.
        const double value = std::sin(0.07 * y * (3 - c) + 0.13 * x * (c + 1)) * 100.0 + 127.0;
        image.pixels[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
            static_cast<std::uint8_t>(static_cast<int>(value));
      }
  return image;
}

}  // namespace vesk
