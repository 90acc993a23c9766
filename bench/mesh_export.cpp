// Mesh export throughput: quadric simplification of a 5 M-triangle surface to the collider
// targets, depth fusion at K = 128, 256 and 320, the Poisson fit at depth 8, binary glTF write and
// read and the unwrap at 1.2 M triangles, and a whole textured export of a 100k-splat scene with
// its atlas time and bake rate in texels a second, with how well its atlas is laid out (texels
// claimed by two or more triangles, texels covered, charts) and how close the textured mesh, drawn
// from the first camera, comes to the splats drawn from it (PSNR); then the same export's atlas
// time at high and ultra detail.
//
// Run: bench_mesh_export [part ...]   parts: simplify fusion poisson glb unwrap textured (default all)
#include "files/splat_params.h"
#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/transfer.h"
#include "gs/gpu/vulkan_context.h"
#include "gs/train/model_buffers.h"
#include "gs/train/renderer.h"
#include "mesh/depth_fusion.h"
#include "mesh/glb_writer.h"
#include "mesh/mesh_builders.h"
#include "mesh/mesh_file.h"
#include "mesh/poisson_surface.h"
#include "mesh/quadric_simplifier.h"
#include "mesh/uv_unwrap.h"
#include "platform/error.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace vesk;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// An n × n grid over the unit square with a gentle swell, two triangles a square.
gs::SurfaceMesh swell(int n) {
  gs::SurfaceMesh mesh;
  // Vertices are stored row by row with n + 1 to a row, which the index arithmetic below depends
  // on.
  mesh.positions.reserve(std::size_t(n + 1) * (n + 1));
  for (int y = 0; y <= n; ++y)
    for (int x = 0; x <= n; ++x) {
      const double u = double(x) / n, v = double(y) / n;
      mesh.positions.push_back({u, v, 0.05 * std::sin(6 * u) * std::cos(5 * v)});
    }
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // The square's first corner; a + n + 1 is the vertex one row on. For n = 2 at x = y = 1, a
      // is 4 and the triangles are 4, 5, 8 and 4, 8, 7: they share the diagonal and have the same
      // winding.
      const int a = y * (n + 1) + x;
      mesh.triangles.push_back({a, a + 1, a + n + 2});
      mesh.triangles.push_back({a, a + n + 2, a + n + 1});
    }
  return mesh;
}

// Opaque splats on a sphere of radius 1, seen by views on a ring.
struct Scene {
  // The source method hands out pointers to these members, so the scene has to outlive each mesh
  // build that uses it.
  gs::SplatParams splats;
  gs::ModelBuffers model;
  std::vector<gs::ViewCamera> cameras;
  std::unique_ptr<gs::KernelRegistry> kernels;

  Scene(gs::VulkanContext& context, int count, int views, int width, int height) {
    kernels = std::make_unique<gs::KernelRegistry>(context);
    splats.shDegree = 0;
    splats.resize(count);
    // Each splat's share of the sphere's area is 4π / count, and its root is about the distance
    // between neighbours. At 0.9 of that the splats overlap into a closed surface. The value is
    // kept as a logarithm: 20,000 splats give a size of 0.0226, stored as -3.79.
    const float scale = std::log(0.9f * std::sqrt(4.0f * 3.14159265f / count));
    for (int i = 0; i < count; ++i) {
      // A spiral over the sphere: equal steps in z cover equal areas, and turning by the golden
      // angle keeps neighbours apart. The half step keeps points off the poles: for 4 splats z is
      // 0.75, 0.25, -0.25 and -0.75.
      const float z = 1.0f - 2.0f * (i + 0.5f) / count, ring = std::sqrt(1 - z * z), phi = 2.39996323f * i;
      const float p[3] = {ring * std::cos(phi), ring * std::sin(phi), z};
      for (int k = 0; k < 3; ++k) {
        splats.means()[3 * i + k] = p[k];
        splats.scales()[3 * i + k] = scale;
        // The position doubles as colour, so different sides of the sphere look different.
        splats.shDc()[3 * i + k] = p[k];
      }
      splats.quats()[4 * i] = 1;
      splats.opacity()[i] = 4;
    }
    for (int v = 0; v < views; ++v) {
      // Heights alternate between 0.8 and -0.6, so the ring sees the sphere from above and from
      // below.
      const float a = 6.2831853f * v / views, h = v % 2 ? 0.8f : -0.6f;
      const float eye[3] = {3.5f * std::cos(a), 3.5f * std::sin(a), h};
      // The viewing axis runs from the eye to the sphere's centre at the origin.
      float z[3] = {-eye[0], -eye[1], -eye[2]};
      const float lz = std::sqrt(z[0] * z[0] + z[1] * z[1] + z[2] * z[2]);
      for (float& c : z) c /= lz;
      // Level and to the camera's right. Its length cannot be zero, since the eye is 3.5 away from
      // the vertical axis.
      float x[3] = {z[1], -z[0], 0};  // (0, 0, -1) × z
      const float lx = std::sqrt(x[0] * x[0] + x[1] * x[1]);
      x[0] /= lx;
      x[1] /= lx;
      // z × x completes the axes and points down, as image rows do. For an eye on the positive x
      // axis at height 0, the axes would be x = (0, 1, 0), y = (0, 0, -1) and z = (-1, 0, 0).
      const float y[3] = {z[1] * x[2] - z[2] * x[1], z[2] * x[0] - z[0] * x[2], z[0] * x[1] - z[1] * x[0]};
      gs::ViewCamera c;
      c.width = width;
      c.height = height;
      c.fx = c.fy = 0.9f * width;
      c.cx = width / 2.0f;
      c.cy = height / 2.0f;
      // The rows are the camera's axes, so the matrix takes world directions to camera directions.
      // The translation below is minus the rotated eye, which puts the eye at the camera's origin.
      c.rotation = {x[0], x[1], x[2], y[0], y[1], y[2], z[0], z[1], z[2]};
      for (int r = 0; r < 3; ++r)
        c.translation[r] = -(c.rotation[3 * r] * eye[0] + c.rotation[3 * r + 1] * eye[1] + c.rotation[3 * r + 2] * eye[2]);
      cameras.push_back(c);
    }
    model.reserve(context, static_cast<std::uint64_t>(count), false);
    gs::Transfer transfer(context);
    model.upload(transfer, splats, nullptr);
  }

  // Gathers what the mesh builders read. Kernels, model and splats are passed as pointers into
  // this scene and are not owned by the result.
  ComputeMeshBuffers source(gs::VulkanContext& context) const {
    ComputeMeshBuffers s;
    s.context = &context;
    s.kernels = kernels.get();
    s.model = &model;
    s.splats = &splats;
    s.cameras = cameras;
    return s;
  }
};

void simplify() {
  const gs::SurfaceMesh original = swell(1581);  // 4,999,122 triangles
  for (int target : {10000, 50000, 200000}) {
    // The simplifier works in place, so each target starts from a new copy, made before the clock
    // starts.
    gs::SurfaceMesh mesh = original;
    const auto start = Clock::now();
    gs::simplifySurface(mesh, static_cast<std::uint64_t>(target), nullptr);
    const double s = secondsSince(start);
    std::printf("simplify %zu -> %zu triangles: %.1f s, %.0f input triangles/s\n", original.triangles.size(),
                mesh.triangles.size(), s, original.triangles.size() / s);
  }
}

void fusion(gs::VulkanContext& context) {
  // Built once, outside the timed span, and shared by the three resolutions.
  const Scene scene(context, 20000, 24, 640, 480);
  for (int k : {128, 256, 320}) {
    const auto start = Clock::now();
    // The result may be empty, in which case the line below prints zeros.
    const auto surface = gs::fuseDepthSurface(scene.source(context), k, 640, nullptr, nullptr);
    std::printf("fusion K=%d: %.1f s, %zu triangles, voxel %.5f\n", k, secondsSince(start),
                surface ? surface->triangles.size() : 0, surface ? surface->spacing : 0.0f);
  }
}

void poisson() {
  const int n = 1000000;
  std::vector<float> points, normals;
  for (int i = 0; i < n; ++i) {
    const float z = 1.0f - 2.0f * (i + 0.5f) / n, ring = std::sqrt(1 - z * z), phi = 2.39996323f * i;
    // On a unit sphere around the origin the outward normal equals the position, so the same three
    // numbers go into both lists.
    const float p[3] = {ring * std::cos(phi), ring * std::sin(phi), z};
    points.insert(points.end(), p, p + 3);
    normals.insert(normals.end(), p, p + 3);
  }
  PoissonSurface result;
  const auto start = Clock::now();
  const int status = poissonSurface(points.data(), normals.data(), n, 8, 4.0f, 1.5f, &result);
  std::printf("poisson depth 8, %d points: status %d, %.1f s, %llu triangles\n", n, status, secondsSince(start),
              static_cast<unsigned long long>(result.triangleCount));
  // Releases what the fit allocated, so it comes after the triangle count has been printed.
  freePoissonSurface(&result);
}

// Turns the swell into a mesh with a plain grey texture. The texture coordinates are simply x and
// y, which already lie in 0 to 1, and the normals are all straight up: enough for measuring file
// speed and the unwrap, not for shading.
gs::TexturedMesh texturedGrid(int n) {
  const gs::SurfaceMesh surface = swell(n);
  gs::TexturedMesh mesh;
  for (const auto& p : surface.positions) {
    mesh.positions.push_back({float(p[0]), float(p[1]), float(p[2])});
    mesh.normals.push_back({0, 0, 1});
    mesh.uvs.insert(mesh.uvs.end(), {float(p[0]), float(p[1])});
  }
  for (const auto& t : surface.triangles)
    mesh.indices.insert(mesh.indices.end(), {std::uint32_t(t[0]), std::uint32_t(t[1]), std::uint32_t(t[2])});
  mesh.width = mesh.height = 1024;
  mesh.texture.assign(std::size_t(1024) * 1024 * 4, 200);
  return mesh;
}

void glb() {
  const gs::TexturedMesh mesh = texturedGrid(775);  // 1,201,250 triangles
  const std::string file = (std::filesystem::temp_directory_path() / "bench_mesh_export.glb").string();
  auto start = Clock::now();
  gs::writeGlb(mesh, file, gs::SceneLook{});
  const double write = secondsSince(start);
  const double mb = std::filesystem::file_size(file) / 1e6;
  // Restarted after the file size is taken, so only the read is timed.
  start = Clock::now();
  const MeshFile back = readMeshFile(file);
  const double read = secondsSince(start);
  std::printf("glb %zu triangles, %.0f MB: write %.2f s (%.0f MB/s), read %.2f s (%.0f MB/s)\n",
              mesh.indices.size() / 3, mb, write, mb / write, read, mb / read);
  std::filesystem::remove(file);
}

void unwrap() {
  // Only positions and triangles go into the unwrap; the grid's own texture coordinates are not
  // used.
  const gs::TexturedMesh mesh = texturedGrid(775);
  const auto start = Clock::now();
  const gs::AtlasMesh atlas = gs::unwrapMesh(mesh.positions, mesh.indices, 4096, nullptr, 4, 20000);
  const double s = secondsSince(start);
  std::printf("unwrap %zu triangles: %.1f s (%.0f triangles/s), atlas %ux%u\n", mesh.indices.size() / 3, s,
              mesh.indices.size() / 3 / s, atlas.width, atlas.height);
}

// The atlas on a 2048-texel grid over the texture coordinates: the share of covered texels that
// two or more triangles claim, the covered share of the grid, and the charts (triangles joined
// through shared vertices).
struct AtlasLayout {
  double overlap = 0, covered = 0;
  std::size_t charts = 0;
};

// Counts in two steps: it marks on a grid which texel centres each triangle covers, then joins
// vertices into charts with a union-find.
AtlasLayout atlasLayout(const gs::TexturedMesh& mesh) {
  constexpr int n = 2048;
  // A claim count for each texel that stops at 2, which therefore means two or more.
  std::vector<std::uint8_t> claims(std::size_t(n) * n, 0);
  for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
    double x[3], y[3];
    for (int k = 0; k < 3; ++k) {
      x[k] = mesh.uvs[2 * mesh.indices[t + k]] * n;
      y[k] = mesh.uvs[2 * mesh.indices[t + k] + 1] * n;
    }
    // Twice the signed area; its sign tells the winding. Triangles without area cover nothing and
    // would fail the test below anyway.
    const double area = (x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]);
    if (area == 0) continue;
    // The bounding box is cut to the grid, so coordinates outside 0 to 1 cannot index past the
    // claims.
    const int x0 = std::max(0, int(std::floor(std::min({x[0], x[1], x[2]})))), x1 = std::min(n - 1, int(std::max({x[0], x[1], x[2]})));
    const int y0 = std::max(0, int(std::floor(std::min({y[0], y[1], y[2]})))), y1 = std::min(n - 1, int(std::max({y[0], y[1], y[2]})));
    for (int py = y0; py <= y1; ++py)
      for (int px = x0; px <= x1; ++px) {
        const double cx = px + 0.5, cy = py + 0.5;
        bool inside = true;
        for (int k = 0; k < 3 && inside; ++k) {
          const int j = (k + 1) % 3;
          // The centre must be on the same side of all three edges; multiplying by the area makes
          // that hold for either winding. A centre exactly on an edge is not inside, so two
          // triangles that share the edge do not count as overlapping there.
          inside = ((x[j] - x[k]) * (cy - y[k]) - (y[j] - y[k]) * (cx - x[k])) * area > 0;
        }
        std::uint8_t& c = claims[std::size_t(py) * n + px];
        if (inside && c < 2) ++c;
      }
  }
  AtlasLayout layout;
  const auto covered = std::count_if(claims.begin(), claims.end(), [](std::uint8_t c) { return c > 0; });
  const auto shared = std::count(claims.begin(), claims.end(), std::uint8_t{2});
  layout.covered = double(covered) / claims.size();
  // A share of the covered texels, not of the grid: 50 shared out of 1000 covered is 0.05. With
  // nothing covered it is 0.
  layout.overlap = covered ? double(shared) / covered : 0.0;
  // Each vertex starts as its own root. Triangles join by vertex index, so two vertices at the
  // same position on a seam stay in separate charts unless other triangles connect them.
  std::vector<std::size_t> parent(mesh.positions.size());
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  // Finds a vertex's root and shortens the path on the way, which keeps later searches quick.
  const auto root = [&parent](std::size_t v) {
    while (parent[v] != v) v = parent[v] = parent[parent[v]];
    return v;
  };
  for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3)
    for (int k = 1; k < 3; ++k) parent[root(mesh.indices[t + k])] = root(mesh.indices[t]);
  // A vertex no triangle uses is still its own root and would otherwise be counted as a chart.
  std::vector<bool> used(parent.size(), false);
  for (std::uint32_t v : mesh.indices) used[v] = true;
  // One root for each chart: triangles 0 1 2 and 2 3 4 share vertex 2, so they make one.
  for (std::size_t v = 0; v < parent.size(); ++v) layout.charts += used[v] && root(v) == v;
  return layout;
}

// The splats drawn from a camera on the GPU, over black: R, G, B bytes a pixel.
std::vector<std::uint8_t> splatView(gs::VulkanContext& context, const Scene& scene, const gs::ViewCamera& camera) {
  const auto count = static_cast<std::uint32_t>(scene.splats.count);
  gs::Renderer renderer(context, *scene.kernels, false);
  // Sized for this camera's pixels and tiles before anything is recorded.
  renderer.reserve(count, std::uint64_t(camera.width) * camera.height, gs::tilesAcross(camera), gs::tilesDown(camera));
  gs::ComputeRecorder recorder(context, *scene.kernels);
  const float black[3] = {0, 0, 0};
  // Projection is recorded first, because rasterize takes the number of keys it returns.
  const std::uint32_t keys = renderer.project(recorder, scene.model, count, camera, 0);
  renderer.rasterize(recorder, scene.model, count, camera, keys, black, nullptr);
  renderer.toRgba8(recorder, camera, nullptr);
  // The pixels may be read only after this wait, when the GPU has written them.
  recorder.submitAndWait();
  std::vector<std::uint8_t> rgb(std::size_t(3) * camera.width * camera.height);
  // Red is in the lowest byte and alpha, in the highest, is dropped: 0xFF102030 gives 0x30, 0x20,
  // 0x10.
  for (std::size_t p = 0; p < rgb.size() / 3; ++p)
    for (int k = 0; k < 3; ++k) rgb[3 * p + k] = static_cast<std::uint8_t>(renderer.rgbaPixels()[p] >> (8 * k));
  return rgb;
}

// The textured mesh drawn from a camera on the CPU, over black: nearest surface per pixel centre,
// texture coordinates interpolated in perspective, the texture sampled bilinearly.
std::vector<std::uint8_t> meshView(const gs::TexturedMesh& mesh, const gs::ViewCamera& camera) {
  const int w = camera.width, h = camera.height;
  // Infinity lets the first surface at a pixel win; pixels no triangle reaches stay black.
  std::vector<float> depth(std::size_t(w) * h, std::numeric_limits<float>::infinity());
  std::vector<std::uint8_t> rgb(std::size_t(3) * w * h, 0);
  std::vector<std::array<double, 3>> screen(mesh.positions.size());  // x, y in pixels, camera z
  for (std::size_t v = 0; v < mesh.positions.size(); ++v) {
    double c[3];
    for (int r = 0; r < 3; ++r)
      c[r] = camera.rotation[3 * r] * mesh.positions[v][0] + camera.rotation[3 * r + 1] * mesh.positions[v][1] +
             camera.rotation[3 * r + 2] * mesh.positions[v][2] + camera.translation[r];
    // For a vertex at or behind the camera this position has no meaning; the depth check below
    // drops its triangles before it is used.
    screen[v] = {camera.fx * c[0] / c[2] + camera.cx, camera.fy * c[1] / c[2] + camera.cy, c[2]};
  }
  const auto texel = [&mesh](int x, int y, int k) {
    // Samples beyond the border repeat the edge texel, so the bilinear lookup never leaves the
    // texture.
    x = std::clamp(x, 0, mesh.width - 1);
    y = std::clamp(y, 0, mesh.height - 1);
    return double(mesh.texture[(std::size_t(y) * mesh.width + x) * 4 + k]);
  };
  for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
    const std::uint32_t i[3] = {mesh.indices[t], mesh.indices[t + 1], mesh.indices[t + 2]};
    const auto &a = screen[i[0]], &b = screen[i[1]], &c = screen[i[2]];
    // A triangle with one corner too near is left out whole instead of being clipped.
    if (a[2] <= 0.01 || b[2] <= 0.01 || c[2] <= 0.01) continue;
    const double area = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
    if (area == 0) continue;
    const int x0 = std::max(0, int(std::floor(std::min({a[0], b[0], c[0]})))), x1 = std::min(w - 1, int(std::max({a[0], b[0], c[0]})));
    const int y0 = std::max(0, int(std::floor(std::min({a[1], b[1], c[1]})))), y1 = std::min(h - 1, int(std::max({a[1], b[1], c[1]})));
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        const double px = x + 0.5, py = y + 0.5;
        // Each weight is the area opposite a corner over the whole area. Dividing by the signed
        // area makes weights positive inside for both windings, so back faces are drawn too and
        // only depth decides.
        const double l0 = ((b[0] - px) * (c[1] - py) - (b[1] - py) * (c[0] - px)) / area;
        const double l1 = ((c[0] - px) * (a[1] - py) - (c[1] - py) * (a[0] - px)) / area;
        const double l2 = 1 - l0 - l1;
        if (l0 < 0 || l1 < 0 || l2 < 0) continue;
        // Across the screen 1 / z changes evenly, not z, so the weights are divided by depth
        // first. Halfway between corners at depths 1 and 3 the sum is 0.667: the depth is 1.5 and
        // the corners weigh 0.75 and 0.25.
        const double q[3] = {l0 / a[2], l1 / b[2], l2 / c[2]};
        const double sum = q[0] + q[1] + q[2];
        const auto z = static_cast<float>(1 / sum);
        float& nearest = depth[std::size_t(y) * w + x];
        if (z >= nearest) continue;
        nearest = z;
        double u = 0, v = 0;
        for (int k = 0; k < 3; ++k) {
          u += q[k] / sum * mesh.uvs[2 * i[k]];
          v += q[k] / sum * mesh.uvs[2 * i[k] + 1];
        }
        // Texel centres lie at half positions. With a width of 4, u = 0.5 gives 1.5, an even blend
        // of texels 1 and 2.
        const double tx = u * mesh.width - 0.5, ty = v * mesh.height - 0.5;
        const int tx0 = int(std::floor(tx)), ty0 = int(std::floor(ty));
        const double fx = tx - tx0, fy = ty - ty0;
        for (int k = 0; k < 3; ++k) {
          const double top = texel(tx0, ty0, k) * (1 - fx) + texel(tx0 + 1, ty0, k) * fx;
          const double bottom = texel(tx0, ty0 + 1, k) * (1 - fx) + texel(tx0 + 1, ty0 + 1, k) * fx;
          rgb[(std::size_t(y) * w + x) * 3 + k] = static_cast<std::uint8_t>(std::lround(top * (1 - fy) + bottom * fy));
        }
      }
  }
  return rgb;
}

// Takes two pictures of the same size; a sets how many bytes are compared. If every byte differs
// by 1 the result is 48.13 dB.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  const double mse = sum / std::max<std::size_t>(1, a.size());
  // Equal pictures would give infinity, so 99 stands for no difference.
  return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0;
}

// The textured export of the scene at one detail, timing its steps by their progress texts. With
// atlasOnly it stops once the atlas is laid, before the bake.
struct TexturedRun {
  // Stays empty if no surface was found or the run was stopped after the atlas.
  std::optional<gs::TexturedMesh> mesh;
  double total = 0, atlas = 0, bake = 0;  // seconds
};

TexturedRun texturedExport(gs::VulkanContext& context, const Scene& scene, gs::MeshDetail detail, bool atlasOnly) {
  // A default time point means that the step has not been reported yet; both the cancel test and
  // the colouring stamp rely on this.
  Clock::time_point unwrapping{}, placing{}, colouring{}, finishing{};
  const auto start = Clock::now();
  const gs::Progress progress = [&](const std::string& text, std::optional<double>) {
    // The steps are recognised by their exact wording, so these strings must change together with
    // the progress texts of the builder.
    if (text == "Unwrapping the surface") unwrapping = Clock::now();
    if (text == "Placing the texture on the surface") placing = Clock::now();
    // The slash keeps 10/24 from matching, and only the first report for view 1 sets the time, so
    // repeated reports do not shorten the bake.
    if (text.rfind("Colouring the texture 1/", 0) == 0 && colouring == Clock::time_point{}) colouring = Clock::now();
    if (text == "Finishing the texture") finishing = Clock::now();
  };
  // Answers yes from the moment the text after the unwrap has been seen, so the export ends with
  // both atlas times set.
  const gs::Cancel laid = [&] { return atlasOnly && placing != Clock::time_point{}; };
  TexturedRun run;
  // A stop asked for by laid arrives as an exception. It is expected here: the mesh stays empty
  // and the atlas time is still computed.
  try {
    run.mesh = gs::buildTexturedMesh(scene.source(context), gs::texturedMeshOptionsFor(detail, 4096), progress, laid);
  } catch (const Cancelled&) {
  }
  const auto seconds = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  run.total = secondsSince(start);
  run.atlas = seconds(unwrapping, placing);
  // If the run stopped before colouring, both points are still unset and the bake time is 0.
  run.bake = seconds(colouring, finishing);
  return run;
}

void textured(gs::VulkanContext& context) {
  const Scene scene(context, 100000, 24, 640, 480);
  const TexturedRun run = texturedExport(context, scene, gs::MeshDetail::Low, false);
  if (!run.mesh) {
    std::printf("textured export: no surface\n");
    return;
  }
  const auto& mesh = run.mesh;
  // The bake rate counts each texel once for each view: a 4096 x 4096 texture and 24 views are
  // about 403 million, so 8 s would give 50 million a second.
  std::printf("textured export at low, 100k splats, 24 views: %.1f s, %zu triangles, %dx%d texture, atlas %.1f s, "
              "bake %.1f s (%.0f texels/s over all views)\n",
              run.total, mesh->indices.size() / 3, mesh->width, mesh->height, run.atlas, run.bake,
              double(mesh->width) * mesh->height * scene.cameras.size() / run.bake);
  const AtlasLayout layout = atlasLayout(*mesh);
  std::printf("textured atlas: %.2f %% of covered texels claimed twice or more, %.1f %% of the texture covered, "
              "%zu charts\n",
              100 * layout.overlap, 100 * layout.covered, layout.charts);
  // The same camera draws both pictures, so their bytes line up.
  const gs::ViewCamera& camera = scene.cameras.front();
  std::printf("textured mesh against the splats from the first camera: PSNR %.2f dB\n",
              psnr(meshView(*mesh, camera), splatView(context, scene, camera)));
  // Only the atlas is timed at these details, so the export is stopped before the costly bake.
  for (gs::MeshDetail detail : {gs::MeshDetail::High, gs::MeshDetail::Ultra}) {
    const TexturedRun laid = texturedExport(context, scene, detail, true);
    std::printf("textured export at %s, up to %d triangles: atlas %.1f s\n", meshDetailName(detail).c_str(),
                int(gs::texturedMeshOptionsFor(detail, 4096).maxTriangles), laid.atlas);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Order and repeats of the arguments do not matter, and a name that matches no part runs
  // nothing.
  std::set<std::string> parts(argv + 1, argv + argc);
  const auto wanted = [&parts](const char* name) { return parts.empty() || parts.count(name) > 0; };
  if (wanted("simplify")) simplify();
  if (wanted("poisson")) poisson();
  if (wanted("glb")) glb();
  if (wanted("unwrap")) unwrap();
  // The device is opened only for the parts that need it, so the others also run on a machine
  // without Vulkan.
  if (wanted("fusion") || wanted("textured")) {
    gs::prepareVulkanLoader();
    gs::VulkanContext& context = gs::openVulkanContext();
    if (wanted("fusion")) fusion(context);
    if (wanted("textured")) textured(context);
    // Both parts have returned by now, and their scenes, which hold GPU buffers, are gone.
    gs::closeVulkanContext();
  }
  return 0;
}
