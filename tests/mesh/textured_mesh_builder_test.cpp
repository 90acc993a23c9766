/*
 * Checks the stages that turn splats into a textured mesh, first singly on small hand-computed
 * inputs, then end to end. Placement gives texels a 3D point and a normal, the GPU kernel adds up
 * weighted colours for those points from a camera view, and finishing divides the sums by their
 * weights and fills the gaps. The kernel is held against a CPU copy of its formula, bakeOnHost, so
 * a change to the weighting or to the rejection rules has to be made in both.
 */
#include "mesh/textured_mesh_builder.h"

#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/gpu_buffer.h"
#include "gs/gpu/transfer.h"
#include "mesh/glb_writer.h"
#include "mesh/mesh_builders.h"
#include "tests/support/outside_tools.h"
#include "tests/support/splat_sphere.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vesk::gs {
namespace {

TEST(VertexNormals, AreaWeightedWithTheUnusedVertexFacingUp) {
  ColliderMesh mesh;
  mesh.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}};
  mesh.triangles = {{0, 1, 2}};
  const auto normals = vertexNormals(mesh);
  EXPECT_EQ(normals[0], (std::array<float, 3>{0, 0, 1}));
  // No triangle uses vertex 3, so there is nothing to average, and the fallback (0, 0, 1) has to
  // come back instead of a division by a zero length.
  EXPECT_EQ(normals[3], (std::array<float, 3>{0, 0, 1}));
  mesh.triangles.push_back({0, 2, 1});  // the same face turned over cancels it
  EXPECT_EQ(vertexNormals(mesh)[0], (std::array<float, 3>{0, 0, 1}));  // length 0 exactly
}

TEST(PlaceTexels, InsidePixelsFirstThenTheRimAndTheFirstTriangleWins) {
  // Two triangles sharing the diagonal of a 4 × 4 texel square, and a sliver of no area.
  const std::vector<float> uv = {0, 0, 4, 0, 4, 4, 0, 4, 1, 1, 2, 2, 3, 3};
  const std::vector<std::uint32_t> indices = {0, 1, 2, 0, 2, 3, 4, 5, 6};
  // The sliver's corners lie on the square's diagonal but carry position (9, 9, 9), far from the
  // unit square that the real triangles map to.
  const std::vector<std::array<float, 3>> positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                                       {9, 9, 9}, {9, 9, 9}, {9, 9, 9}};
  const std::vector<std::array<float, 3>> normals(7, {0, 0, 1});
  // The nine rim texels are four in column 4, four in row 4 and the corner (4, 4), whose centre is
  // 0.707 texel from the square.
  const TexelPlacement placed = placeTexels(uv, indices, positions, normals, 6, 6);
  // Pixels of the square: 16 inside; the rim column and row at 4 within 0.71 texel add 9.
  EXPECT_EQ(placed.positions.size(), 16u + 9u);
  EXPECT_EQ(placed.texelMap[0], 0);
  // Texels are sampled at their centres: (0.5, 0.5) in a square 4 texels wide is 0.5 / 4 = 0.125
  // of the way along the unit square.
  EXPECT_FLOAT_EQ(placed.positions[0][0], 0.125f);
  EXPECT_FLOAT_EQ(placed.positions[0][1], 0.125f);
  // The diagonal pixel (1, 1) lies on both triangles: the first one took it.
  EXPECT_LT(placed.texelMap[1 * 6 + 1], 4 + 1);
  // The map holds an index into the placed texels, or -1 where there is none. This centre, (5.5,
  // 5.5), lies 1.5 texels past the square on both axes, beyond the rim.
  EXPECT_EQ(placed.texelMap[5 * 6 + 5], -1);
  for (const auto& n : placed.normals) EXPECT_FLOAT_EQ(n[2], 1.0f);
}

TEST(FinishTexture, GreyWithoutColoursAndSeenColoursSpreadOtherwise) {
  TexelPlacement none;
  none.texelMap.assign(4, -1);
  std::vector<std::uint8_t> rgba;
  finishTexture(none, {}, 0.1f, 2, 2, rgba);
  EXPECT_EQ(rgba, (std::vector<std::uint8_t>{127, 127, 127, 255, 127, 127, 127, 255, 127, 127, 127, 255, 127, 127,
                                             127, 255}));

  TexelPlacement one;
  // Texel 1 is on the surface but no camera saw it (weight 0), and texels 2 and 3 are off the
  // surface. All three have to end up with the colour of texel 0.
  one.texelMap = {0, 1, -1, -1};
  one.positions = {{0, 0, 0, 0}, {0.01f, 0, 0, 0}};
  one.normals = {{0, 0, 1, 0}, {0, 0, 1, 0}};
  const std::vector<std::array<float, 4>> seen = {{2.0f, 1.0f, 0.0f, 2.0f}, {0, 0, 0, 0}};  // (1, 0.5, 0)
  finishTexture(one, seen, 0.1f, 2, 2, rgba);
  for (int p = 0; p < 4; ++p) {
    EXPECT_EQ(rgba[4 * p], 255) << p;
    // The stored sum 1 over weight 2 is 0.5, and 0.5 × 255 = 127.5 is expected to round up.
    EXPECT_EQ(rgba[4 * p + 1], 128) << p;
    EXPECT_EQ(rgba[4 * p + 2], 0) << p;
    EXPECT_EQ(rgba[4 * p + 3], 255) << p;
  }
}

// The bake kernel's maths on the host for one texel.
std::array<float, 4> bakeOnHost(const ViewCamera& c, const std::vector<float>& rgb, const std::vector<float>& depth,
                                std::array<float, 3> p, std::array<float, 3> n, float spacing) {
  float cam[3], nc[3];
  for (int r = 0; r < 3; ++r) {
    // Rotation is stored row by row and takes world to camera space. The point also gets the
    // translation, while the normal is a direction and is only rotated.
    cam[r] = c.rotation[3 * r] * p[0] + c.rotation[3 * r + 1] * p[1] + c.rotation[3 * r + 2] * p[2] + c.translation[r];
    nc[r] = c.rotation[3 * r] * n[0] + c.rotation[3 * r + 1] * n[1] + c.rotation[3 * r + 2] * n[2];
  }
  if (cam[2] <= 0.01f) return {0, 0, 0, 0};
  const float u = c.fx * cam[0] / cam[2] + c.cx, v = c.fy * cam[1] / cam[2] + c.cy;
  // The half-pixel border keeps fu and fv at zero or above, so the casts to int below round down
  // and the top-left sample is inside the image.
  if (u < 0.5f || v < 0.5f || u > c.width - 0.5f || v > c.height - 0.5f) return {0, 0, 0, 0};
  const float d = depth[int(v) * c.width + int(u)];
  // A depth of zero or less rejects the texel, as does a surface too far from the seen depth. With
  // spacing 0.01 at depth 2.2 the allowance is max(0.025, 0.022) = 0.025, so a seen depth of 2
  // counts as occluded.
  if (d <= 0 || std::abs(d - cam[2]) > std::max(2.5f * spacing, 0.01f * cam[2])) return {0, 0, 0, 0};
  const float len = std::sqrt(cam[0] * cam[0] + cam[1] * cam[1] + cam[2] * cam[2]);
  // The camera looks along +z from the origin, so a normal facing it points against cam; the minus
  // sign makes that cosine positive.
  const float cosine = -(nc[0] * cam[0] + nc[1] * cam[1] + nc[2] * cam[2]) / len;
  if (cosine < 0.1f) return {0, 0, 0, 0};
  const float fu = u - 0.5f, fv = v - 0.5f;
  // At u = width - 0.5 the left sample is already the last column, so the right one is clamped to
  // it and not read from the next row.
  const int x0 = int(fu), y0 = int(fv), x1 = std::min(x0 + 1, c.width - 1), y1 = std::min(y0 + 1, c.height - 1);
  const float ax = fu - x0, ay = fv - y0;
  // Head-on and close views dominate: the fourth power of the cosine times the squared pixels per
  // unit of length. With fx = 1000 at depth 2, head-on, this is 500 × 500 = 250000.
  const float w = cosine * cosine * cosine * cosine * (c.fx / cam[2]) * (c.fx / cam[2]);
  std::array<float, 4> out{0, 0, 0, w};
  for (int k = 0; k < 3; ++k) {
    const auto I = [&](int x, int y) { return rgb[3 * (y * c.width + x) + k]; };
    const float top = I(x0, y0) + (I(x1, y0) - I(x0, y0)) * ax, bottom = I(x0, y1) + (I(x1, y1) - I(x0, y1)) * ax;
    // Clamping comes after the interpolation, so image values above 1 still pull on the blend;
    // clamping the samples first would give other results.
    out[k] = w * std::clamp(top + (bottom - top) * ay, 0.0f, 1.0f);
  }
  return out;
}

TEST(MeshBakeTexels, MatchesTheHostMaths) {
  VulkanContext& context = openVulkanContext();
  KernelRegistry kernels(context);
  ViewCamera camera;
  camera.width = 8;
  camera.height = 6;
  camera.fx = camera.fy = 1000;
  camera.cx = 4;
  camera.cy = 3;
  std::vector<float> rgb(8 * 6 * 3), depth(8 * 6, 2.0f);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = float(i % 13) / 10.0f;  // some above 1
  depth[5] = 0.0f;
  // Texels: head-on at depth 2 (weight 250000), tilted to a cosine of 0.5, occluded, behind the
  // camera, outside the view, in the last column, at u = 0.5 exactly and just below it.
  const float s = std::sqrt(3.0f) / 2;
  const std::vector<std::array<float, 3>> at = {{0, 0, 2},       {0, 0, 2},           {0, 0, 2.2f},
                                                {0, 0, -1},      {0.5f, 0, 2},         {0.0069f, 0, 2},
                                                {-0.007f, 0, 2}, {-0.0070002f, 0, 2},  {0.002f, -0.004f, 2}};
  const std::vector<std::array<float, 3>> facing = {{0, 0, -1}, {s, 0, -0.5f}, {0, 0, -1}, {0, 0, -1}, {0, 0, -1},
                                                    {0, 0, -1}, {0, 0, -1},    {0, 0, -1}, {0, 0, 0}};
  std::vector<std::array<float, 4>> positions, normals;
  for (std::size_t i = 0; i < at.size(); ++i) {
    positions.push_back({at[i][0], at[i][1], at[i][2], 0});
    normals.push_back({facing[i][0], facing[i][1], facing[i][2], 0});
  }
  const std::uint64_t n = at.size();
  GpuBuffer texels(context, n * 16, BufferKind::Device, "bake texels");
  GpuBuffer normalBuffer(context, n * 16, BufferKind::Device, "bake normals");
  GpuBuffer image(context, rgb.size() * 4, BufferKind::Device, "rgb");
  GpuBuffer depthBuffer(context, depth.size() * 4, BufferKind::Device, "bake depth");
  GpuBuffer colour(context, n * 16, BufferKind::Device, "bake colour");
  Transfer transfer(context);
  transfer.upload(texels, positions.data(), n * 16);
  transfer.upload(normalBuffer, normals.data(), n * 16);
  transfer.upload(image, rgb.data(), rgb.size() * 4);
  transfer.upload(depthBuffer, depth.data(), depth.size() * 4);
  // The kernel adds to what the buffer already holds, so the sums have to start at zero.
  transfer.fill(colour, 0u);
  // The block is sent as raw bytes and has to match the kernel's layout: a 3 × 4 world-to-camera
  // matrix by rows, then fx, fy, cx, cy, then width, height and texel count, then the tolerances.
  struct {
    float rows[12];
    float intrinsics[4];
    std::uint32_t sizes[4];
    float tolerances[4];
  } push{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, {1000, 1000, 4, 3}, {8, 6, std::uint32_t(n), 0}, {0.025f, 0.01f, 0.01f, 0}};
  ComputeRecorder recorder(context, kernels);
  recorder.dispatch("mesh_bake_texels", {texels, normalBuffer, image, depthBuffer, colour}, &push, sizeof push, n);
  // The second, identical dispatch shows that views accumulate: the sums must be twice the host's
  // result for one view.
  recorder.dispatch("mesh_bake_texels", {texels, normalBuffer, image, depthBuffer, colour}, &push, sizeof push, n);
  recorder.submitAndWait();
  const std::vector<float> got = transfer.downloadFloats(colour, 4 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto expected = bakeOnHost(camera, rgb, depth, at[i], facing[i], 0.01f);
    // The tolerance grows with the weight, since sums near 500000 cannot be held to a fixed small
    // error in floats. Rejected texels must still be within 0.001 of zero.
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[4 * i + k], 2 * expected[k], 1e-3f * (1 + 2 * expected[3])) << i << "," << k;
  }
  EXPECT_NEAR(got[3], 2 * 250000.0f, 1.0f);
  // A cosine of 0.5 to the fourth power is 1/16, so the two passes add up to 31250.
  EXPECT_NEAR(got[7], 2 * 250000.0f / 16, 10.0f);
  // Texel 8 has a zero normal, so its cosine is 0 and falls below the 0.1 limit; the other three
  // are the occluded, behind and outside cases.
  for (std::size_t i : {2, 3, 4, 8}) EXPECT_EQ(got[4 * i + 3], 0.0f) << i;
  EXPECT_GT(got[4 * 6 + 3], 0.0f);  // u = 0.5 is inside
  EXPECT_EQ(got[4 * 7 + 3], 0.0f);  // just below it is not
}

class TexturedSphereTest : public testsupport::TempFolderTest {};

TEST_F(TexturedSphereTest, BakesTheSplatColoursIntoAValidGlb) {
  testsupport::SplatSphere sphere(openVulkanContext(), 6000, 1.0f, 8, 160);
  std::vector<std::string> steps;
  const Progress progress = [&](const std::string& text, std::optional<double>) {
    // Repeated reports of one text are folded into one entry, so the list shows the order of the
    // steps.
    if (steps.empty() || steps.back() != text) steps.push_back(text);
  };
  const std::optional<TexturedMesh> mesh =
      buildTexturedMesh(sphere.source(), {128, 3000, 1024, 256}, progress, nullptr);
  ASSERT_TRUE(mesh);
  EXPECT_LE(mesh->indices.size() / 3, 3000u);
  EXPECT_LE(std::max(mesh->width, mesh->height), 1024);
  EXPECT_EQ(mesh->texture.size(), std::size_t(4) * mesh->width * mesh->height);
  ASSERT_EQ(mesh->uvs.size(), 2 * mesh->positions.size());
  EXPECT_NE(std::find(steps.begin(), steps.end(), "Unwrapping the surface"), steps.end());
  EXPECT_NE(std::find(steps.begin(), steps.end(), "Colouring the texture 8/8"), steps.end());
  EXPECT_EQ(steps.back(), "Finishing the texture");

  // What the texture shows at each vertex: red above the equator, blue below.
  int agree = 0, judged = 0;
  for (std::size_t v = 0; v < mesh->positions.size(); ++v) {
    const float z = mesh->positions[v][2];
    // The band around the equator is left out, because the two colours meet there and a texel may
    // hold a mix.
    if (std::abs(z) < 0.3f) continue;
    // A coordinate of exactly 1 would give the column just past the last, hence the clamp.
    const int x = std::clamp(int(mesh->uvs[2 * v] * mesh->width), 0, mesh->width - 1);
    const int y = std::clamp(int(mesh->uvs[2 * v + 1] * mesh->height), 0, mesh->height - 1);
    const std::uint8_t* texel = &mesh->texture[4 * (std::size_t(y) * mesh->width + x)];
    ++judged;
    agree += z > 0 ? texel[0] > texel[2] + 60 : texel[2] > texel[0] + 60;
  }
  ASSERT_GT(judged, 100);
  EXPECT_GT(agree, judged * 95 / 100) << agree << " of " << judged;

  const std::string file = path("scene.glb");
  writeGlb(*mesh, file, SceneLook{});
  EXPECT_EQ(testsupport::gltfValidatorErrors(file, dir_.string()), std::vector<std::string>{});
}

TEST(BuildTexturedMesh, NothingToMeasureGivesNoMesh) {
  // Empty buffers are an ordinary outcome, reported as an empty optional and not as an exception.
  EXPECT_FALSE(buildTexturedMesh(ComputeMeshBuffers{}, texturedMeshOptionsFor(MeshDetail::Low, 2048), nullptr, nullptr));
}

}  // namespace
}  // namespace vesk::gs
