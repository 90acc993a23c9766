/*
 * Tests the path from depth pictures to a triangle mesh, first in parts and then as a whole.
 * fusionGrid picks a sample grid that fits the GPU's buffer limit, the mesh_fuse_depth kernel
 * averages depth views into signed distances and weights, and surfaceNets turns those into
 * triangles. The kernel is compared with the same maths run on the host. The last test sends a
 * splat sphere through fuseDepthSurface and measures how far the mesh strays from it.
 */
#include "mesh/depth_fusion.h"

#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/gpu_buffer.h"
#include "gs/gpu/transfer.h"
#include "tests/support/splat_sphere.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vesk::gs {
namespace {

constexpr std::uint64_t kLavapipeBinding = 128ull << 20;

TEST(FusionGrid, KeepsTheRequestedSizeWhenItFitsAndShrinksByNinetyPercentOtherwise) {
  const std::array<float, 3> origin{0, 0, 0}, cube{1, 1, 1};
  // The cube is spread over k - 12 voxels, which leaves a margin of 6 on each side: with k = 256
  // the voxel is 1/244 and the grid starts at -6/244. There is one sample more than voxels along
  // each axis, hence 257.
  const FusionGrid fits = fusionGrid(origin, cube, 256, kLavapipeBinding);
  EXPECT_EQ(fits.k, 256.0f);
  EXPECT_FLOAT_EQ(fits.voxel, 1.0f / 244);
  EXPECT_EQ(fits.dims, (std::array<std::int32_t, 3>{257, 257, 257}));
  EXPECT_FLOAT_EQ(fits.origin[0], -6.0f / 244);

  // Each step multiplies k by 0.9 until the floats fit into 128 MiB: 384 is too large, 345.6 still
  // needs about 166 MB, and 311.04 fits.
  const FusionGrid shrunk = fusionGrid(origin, cube, 384, kLavapipeBinding);  // 385³ floats do not bind
  EXPECT_EQ(shrunk.k, 384.0f * 0.9f * 0.9f);
  EXPECT_LE(shrunk.bytes, kLavapipeBinding);
  // A request for 8 is raised to the smallest grid, 16.
  EXPECT_EQ(fusionGrid(origin, cube, 8, kLavapipeBinding).k, 16.0f);
  EXPECT_LE(fusionGrid(origin, cube, 384, 1000).k, 32.0f);  // gives up shrinking at 32
}

TEST(SurfaceNets, WallBecomesASheetFacingThePositiveSide) {
  const int n = 8;
  std::vector<float> tsdf(n * n * n), weight(n * n * n, 1.0f);
  // The distance falls with z: 0.25 at z = 3 and -0.25 at z = 4, so the surface lies halfway, at
  // 3.5. Samples farther away are clamped to the range -1 to 1.
  for (int z = 0; z < n; ++z)
    for (int i = 0; i < n * n; ++i) tsdf[z * n * n + i] = std::clamp((3.5f - z) / 2.0f, -1.0f, 1.0f);
  const SurfaceMesh mesh = surfaceNets(tsdf, weight, n, n, n, {0, 0, 0}, 1.0);
  // Each cell that the surface crosses gives one vertex, and the crossed layer has 7 × 7 cells.
  EXPECT_EQ(mesh.positions.size(), 49u);
  EXPECT_EQ(mesh.triangles.size(), 72u);  // 6 × 6 interior edges cross, two triangles each
  for (const auto& p : mesh.positions) EXPECT_DOUBLE_EQ(p[2], 3.5);
  for (const auto& t : mesh.triangles) {
    const auto& a = mesh.positions[t[0]];
    const auto& b = mesh.positions[t[1]];
    const auto& c = mesh.positions[t[2]];
    // This is the z part of the triangle's normal; its sign alone shows which way the triangle
    // faces.
    const double nz = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
    EXPECT_LT(nz, 0.0);  // toward z < 3.5, where the distance is positive
  }

  // A weight of 0 marks a sample no view has reached, so the same distances give no surface. A
  // grid one sample wide has no cells and gives none either.
  std::vector<float> unseen(n * n * n, 0.0f);
  EXPECT_TRUE(surfaceNets(tsdf, unseen, n, n, n, {0, 0, 0}, 1.0).positions.empty());
  EXPECT_TRUE(surfaceNets(tsdf, weight, 1, n, n, {0, 0, 0}, 1.0).positions.empty());
}

// The fusion kernel's maths on the host, sample by sample.
void fuseOnHost(const std::vector<float>& depth, int width, int height, const ViewCamera& c, std::array<float, 3> origin,
                float voxel, std::array<int, 3> dims, float truncation, std::vector<float>& tsdf, std::vector<float>& weight) {
  for (int z = 0; z < dims[2]; ++z)
    for (int y = 0; y < dims[1]; ++y)
      for (int x = 0; x < dims[0]; ++x) {
        const float p[3] = {origin[0] + x * voxel, origin[1] + y * voxel, origin[2] + z * voxel};
        float cam[3];
        for (int r = 0; r < 3; ++r)
          cam[r] = c.rotation[3 * r] * p[0] + c.rotation[3 * r + 1] * p[1] + c.rotation[3 * r + 2] * p[2] + c.translation[r];
        // Samples behind the camera or almost at it are skipped before the division by depth.
        if (cam[2] <= 0.01f) continue;
        const float u = c.fx * cam[0] / cam[2] + c.cx, v = c.fy * cam[1] / cam[2] + c.cy;
        // Since u and v are not negative from here on, the casts to int round down to the pixel
        // that holds the point, and the index stays inside the picture.
        if (u < 0 || v < 0 || u >= width || v >= height) continue;
        const float d = depth[int(v) * width + int(u)];
        if (d <= 0) continue;
        const float sdf = d - cam[2];
        // A sample more than the truncation distance behind the surface is hidden from this view
        // and stays as it was. One far in front is kept and counts as 1.
        if (sdf < -truncation) continue;
        const std::size_t i = (std::size_t(z) * dims[1] + y) * dims[0] + x;
        // A running mean, which needs the old weight, so the weight may grow only afterwards. With
        // a value of 0.25, a weight of 3 and a new distance of 0.5, it becomes (0.75 + 0.5) / 4 =
        // 0.3125.
        tsdf[i] = (tsdf[i] * weight[i] + std::min(1.0f, sdf / truncation)) / (weight[i] + 1);
        weight[i] += 1;
      }
}

TEST(MeshFuseDepth, MatchesTheHostMaths) {
  VulkanContext& context = openVulkanContext();
  KernelRegistry kernels(context);
  const int width = 16, height = 12;
  const ViewCamera camera = testsupport::lookAt({0.3f, -3, 0.2f}, {0, 0, 0}, width, height, 14);
  std::vector<float> depth(width * height);
  // Each seventh pixel is a hole with depth 0. The others run from 2.6 to 3.1, around the camera's
  // distance of about 3 from the origin.
  for (int i = 0; i < width * height; ++i) depth[i] = (i % 7 == 0) ? 0.0f : 2.6f + 0.05f * (i % 11);
  const std::array<int, 3> dims{10, 9, 7};
  const std::array<float, 3> origin{-0.9f, -0.8f, -0.6f};
  const float voxel = 0.2f, truncation = 0.8f;
  const std::size_t samples = std::size_t(dims[0]) * dims[1] * dims[2];
  std::vector<float> tsdf(samples), weight(samples);
  // The grid starts with values and weights from 0 to 3, so the test covers first sightings as
  // well as averaging into earlier views.
  for (std::size_t i = 0; i < samples; ++i) {
    tsdf[i] = (i % 3 == 0) ? 1.0f : 0.25f - 0.01f * (i % 50);
    weight[i] = float(i % 4);
  }
  GpuBuffer depthBuffer(context, depth.size() * 4, BufferKind::Device, "mesh depth");
  GpuBuffer tsdfBuffer(context, samples * 4, BufferKind::Device, "mesh tsdf");
  GpuBuffer weightBuffer(context, samples * 4, BufferKind::Device, "mesh weight");
  Transfer transfer(context);
  transfer.upload(depthBuffer, depth.data(), depth.size() * 4);
  transfer.upload(tsdfBuffer, tsdf.data(), samples * 4);
  transfer.upload(weightBuffer, weight.data(), samples * 4);
  // The fields must keep the order and size the kernel expects. Each group is a multiple of four
  // 4-byte values, which leaves no padding, and the total of 112 bytes is within the 128 that
  // Vulkan guarantees for push constants.
  struct {
    float rows[12];
    float intrinsics[4];
    float originVoxel[4];
    std::uint32_t dims[4];
    float limits[4];
  } push{};
  // Each row holds three rotation values followed by the translation for that axis.
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) push.rows[4 * r + c] = camera.rotation[3 * r + c];
    push.rows[4 * r + 3] = camera.translation[r];
  }
  push.intrinsics[0] = camera.fx;
  push.intrinsics[1] = camera.fy;
  push.intrinsics[2] = camera.cx;
  push.intrinsics[3] = camera.cy;
  push.originVoxel[0] = origin[0];
  push.originVoxel[1] = origin[1];
  push.originVoxel[2] = origin[2];
  push.originVoxel[3] = voxel;
  push.dims[0] = dims[0];
  push.dims[1] = dims[1];
  push.dims[2] = dims[2];
  push.dims[3] = width;
  push.limits[0] = truncation;
  push.limits[1] = height;
  push.limits[2] = 0.01f;
  ComputeRecorder recorder(context, kernels);
  recorder.dispatchGroups("mesh_fuse_depth", {depthBuffer, tsdfBuffer, weightBuffer}, &push, sizeof push, 3, 3, 2);
  recorder.submitAndWait();
  const std::vector<float> gotTsdf = transfer.downloadFloats(tsdfBuffer, samples);
  const std::vector<float> gotWeight = transfer.downloadFloats(weightBuffer, samples);
  // The host version overwrites tsdf and weight in place, so it must run after the upload;
  // otherwise the kernel would start from values already fused.
  fuseOnHost(depth, width, height, camera, origin, voxel, dims, truncation, tsdf, weight);
  int updated = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    EXPECT_NEAR(gotTsdf[i], tsdf[i], 1e-5f) << i;
    EXPECT_EQ(gotWeight[i], weight[i]) << i;
    // The starting weight is worked out again from i because the vector now holds the fused one.
    updated += gotWeight[i] != float(i % 4);
  }
  EXPECT_GT(updated, 50);  // the view reaches a good part of the grid
}

TEST(FuseDepthSurface, ShrinksTheGridToTheBindingRangeAndFindsTheSphere) {
  // The sphere has radius 1 and is seen in 8 views, which explains the "1/8" in the first message
  // and, with the closing extraction step, the nine messages.
  testsupport::SplatSphere sphere(openVulkanContext(), 6000, 1.0f, 8, 160);
  std::vector<std::string> texts;
  const auto surface = fuseDepthSurface(sphere.source(), 384, 640,
                                        [&](const std::string& text, std::optional<double>) { texts.push_back(text); },
                                        nullptr);
  ASSERT_TRUE(surface);
  ASSERT_GT(surface->triangles.size(), 1000u);
  // 384 would be 385³ floats, past lavapipe's 128 MiB: the grid came down to about 311.
  EXPECT_NEAR(surface->spacing, 2.0f / (384 * 0.81f - 12), 4e-4f);
  // The largest gap between a used vertex's distance from the centre and the radius of 1. Going
  // through the triangles leaves out vertices that no triangle uses.
  double worst = 0.0;
  for (const auto& t : surface->triangles)
    for (std::int32_t v : t) {
      const auto& p = surface->positions[v];
      worst = std::max(worst, std::abs(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) - 1.0));
    }
  EXPECT_LT(worst, 0.1);
  ASSERT_EQ(texts.size(), 9u);
  EXPECT_EQ(texts[0], "Measuring the surface 1/8");
  EXPECT_EQ(texts.back(), "Extracting the surface");
}

}  // namespace
}  // namespace vesk::gs
