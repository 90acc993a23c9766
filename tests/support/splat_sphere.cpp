#include "tests/support/splat_sphere.h"

#include "gs/gpu/transfer.h"

#include <cmath>

namespace vesk::testsupport {
namespace {

std::array<float, 3> normalised(std::array<float, 3> v) {
  const float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {v[0] / l, v[1] / l, v[2] / l};
}

std::array<float, 3> cross(std::array<float, 3> a, std::array<float, 3> b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

}  // namespace

gs::ViewCamera lookAt(std::array<float, 3> eye, std::array<float, 3> target, int width, int height, float fx) {
  const auto z = normalised({target[0] - eye[0], target[1] - eye[1], target[2] - eye[2]});
  const auto x = normalised(cross({0, 0, -1}, z));
  const auto y = cross(z, x);
  gs::ViewCamera c;
  c.width = width;
  c.height = height;
  c.fx = c.fy = fx;
  c.cx = width / 2.0f;
  c.cy = height / 2.0f;
  c.rotation = {x[0], x[1], x[2], y[0], y[1], y[2], z[0], z[1], z[2]};
  for (int r = 0; r < 3; ++r)
    c.translation[r] = -(c.rotation[3 * r] * eye[0] + c.rotation[3 * r + 1] * eye[1] + c.rotation[3 * r + 2] * eye[2]);
  return c;
}

SplatSphere::SplatSphere(gs::VulkanContext& ctx, int count, float r, int views, int size)
    : context(ctx), kernels(std::make_unique<gs::KernelRegistry>(ctx)), radius(r) {
  splats.shDegree = 0;
  splats.resize(count);
  // A Fibonacci spiral spreads the centres evenly; each splat a little wider than their spacing.
  const float spacing = r * std::sqrt(4.0f * 3.14159265f / count);
  for (int i = 0; i < count; ++i) {
    const float z = 1.0f - 2.0f * (i + 0.5f) / count;
    const float ring = std::sqrt(1.0f - z * z);
    const float phi = 2.39996323f * i;
    const float p[3] = {r * ring * std::cos(phi), r * ring * std::sin(phi), r * z};
    for (int k = 0; k < 3; ++k) {
      splats.means()[3 * i + k] = p[k];
      splats.scales()[3 * i + k] = std::log(0.9f * spacing);
    }
    splats.quats()[4 * i] = 1.0f;
    splats.opacity()[i] = 4.0f;  // about 0.98
    // Red above the equator, blue below: a texture can show which half it came from.
    const bool top = z >= 0.0f;
    splats.shDc()[3 * i] = top ? 1.2f : -1.0f;
    splats.shDc()[3 * i + 1] = -1.0f;
    splats.shDc()[3 * i + 2] = top ? -1.0f : 1.2f;
  }
  for (int v = 0; v < views; ++v) {
    const float a = 2.0f * 3.14159265f * v / views;
    const float h = (v % 2 ? 0.8f : -0.6f) * r;
    cameras.push_back(lookAt({3.5f * r * std::cos(a), 3.5f * r * std::sin(a), h}, {0, 0, 0}, size, size * 3 / 4,
                             size * 0.9f));
  }
  model.reserve(context, static_cast<std::uint64_t>(count), false);
  gs::Transfer transfer(context);
  model.upload(transfer, splats, nullptr);
}

ComputeMeshBuffers SplatSphere::source() const {
  ComputeMeshBuffers s;
  s.context = &context;
  s.kernels = kernels.get();
  s.model = &model;
  s.splats = &splats;
  s.cameras = cameras;
  return s;
}

}  // namespace vesk::testsupport
