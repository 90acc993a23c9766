/*
 * Puts splat scenes, point clouds and meshes on the GPU and draws each into a CPU-readable image
 * of 32-bit pixels. An upload function builds a complete record once: device buffers, near
 * distance and a recorder of its own. Each render then records its passes, submits them and waits,
 * so the pointer it returns refers to finished pixels. Splats go through a full renderer, while
 * points and meshes share a scheme of clearing depth and ids, running two depth passes, shading
 * per pixel and copying to a readback buffer. Those render buffers are kept between frames and
 * grow when a larger image is asked for.
 */
#include "pipeline/viewer_records.h"

#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/transfer.h"
#include "gs/gpu/vulkan_context.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vesk {

namespace {

// The greatest unsigned word, so no depth written to a cleared pixel can exceed it.
constexpr std::uint32_t kEmptyDepth = 0xFFFFFFFFu;

// The 96-byte push block of the mesh and point kernels.
struct ViewerPush {
  float rows[3][4];
  float intrinsics[4];
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t count;
  float nearZ;
  // The last four words are named by their byte offset: rows end at 48, intrinsics at 64, and
  // nearZ fills 76 to 79. Their meaning depends on the kernel, so each render sets its own; unset
  // ones stay 0.
  std::uint32_t word80;
  std::uint32_t word84;
  std::uint32_t word88;
  std::uint32_t word92;
};
// The block is passed to the kernels as raw bytes, so added padding or a changed field would shift
// what they read.
static_assert(sizeof(ViewerPush) == 96);

// Fills the part both kinds of record share. The camera's row-major 3×3 rotation and its
// translation become a 3×4 matrix, with the translation as fourth column.
ViewerPush pushFor(const gs::ViewCamera& camera, std::uint32_t count, float nearZ) {
  ViewerPush push{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) push.rows[r][c] = camera.rotation[3 * r + c];
    push.rows[r][3] = camera.translation[r];
  }
  push.intrinsics[0] = camera.fx;
  push.intrinsics[1] = camera.fy;
  push.intrinsics[2] = camera.cx;
  push.intrinsics[3] = camera.cy;
  push.width = static_cast<std::uint32_t>(camera.width);
  push.height = static_cast<std::uint32_t>(camera.height);
  push.count = count;
  push.nearZ = nearZ;
  return push;
}

// Carries a float through an integer push word unchanged: 1.0f becomes 0x3F800000, where a cast
// would give 1.
std::uint32_t floatBits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Largest side of the bounding box of xyz triples; 0 when there are none.
float largestSide(const float* xyz, std::size_t floats) {
  // Returns before the pointer is read, which lets a mesh without vertices pass null.
  if (floats < 3) return 0.0f;
  float lo[3] = {xyz[0], xyz[1], xyz[2]}, hi[3] = {xyz[0], xyz[1], xyz[2]};
  for (std::size_t i = 0; i + 2 < floats; i += 3) {
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], xyz[i + a]);
      hi[a] = std::max(hi[a], xyz[i + a]);
    }
  }
  return std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
}

gs::GpuBuffer deviceBuffer(const gs::VulkanContext& context, std::uint64_t bytes, const char* name) {
  // Vulkan does not allow a buffer of size zero, so empty data still gets 16 bytes that can be
  // bound.
  return gs::GpuBuffer(context, std::max<std::uint64_t>(bytes, 16), gs::BufferKind::Device, name);
}

// Grows the four render buffers of a record to hold n pixels; they never shrink.
void growRenderBuffers(const gs::VulkanContext& context, std::uint64_t n, std::uint64_t& capacity,
                       gs::GpuBuffer& depth, gs::GpuBuffer& ids, gs::GpuBuffer& rgba, gs::GpuBuffer& readback,
                       const char* prefix) {
  // Replacing the buffers here is possible because the previous render waited for the GPU. It also
  // ends the life of the pixel pointer that render returned.
  if (capacity >= n) return;
  const std::string p = prefix;
  depth = gs::GpuBuffer(context, n * 4, gs::BufferKind::Device, p + "_depth");
  ids = gs::GpuBuffer(context, n * 4, gs::BufferKind::Device, p + "_ids");
  rgba = gs::GpuBuffer(context, n * 4, gs::BufferKind::Device, p + "_rgba");
  readback = gs::GpuBuffer(context, n * 4, gs::BufferKind::Readback, p + "_readback");
  // Set last, so that if an allocation throws, the next call tries again.
  capacity = n;
}

}  // namespace

std::uint8_t pointColourFromDc(float dc) {
  // 0.2820948 is the constant zeroth spherical harmonic, 1 / (2√π). A DC of 0 gives 0.5 · 255 +
  // 0.5 = 128; full brightness gives 255.5, which the cast cuts to 255.
  const float value = std::clamp(dc * 0.2820948f + 0.5f, 0.0f, 1.0f) * 255.0f + 0.5f;
  return static_cast<std::uint8_t>(std::min(255.0f, value));
}

void halveTextureToFit(std::vector<std::uint32_t>& pixels, std::int32_t& width, std::int32_t& height,
                       std::uint64_t limitBytes) {
  while (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4 > limitBytes && width > 1 &&
         height > 1) {
    // Integer halving drops the last column or row of an odd side: 5×3 becomes 2×1.
    const std::int32_t w = width / 2, h = height / 2;
    std::vector<std::uint32_t> halved(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (std::int32_t y = 0; y < h; ++y) {
      for (std::int32_t x = 0; x < w; ++x) {
        const std::size_t a = static_cast<std::size_t>(2 * y) * width + 2 * x;
        const std::uint32_t t[4] = {pixels[a], pixels[a + 1], pixels[a + width], pixels[a + width + 1]};
        std::uint32_t out = 0;
        for (int c = 0; c < 4; ++c) {
          // Starting at 2 rounds to nearest: 1, 2, 2, 2 gives 9 / 4 = 2. Four channels of 255 give
          // 1022 / 4 = 255, so nothing spills into the next channel.
          std::uint32_t sum = 2;
          for (std::uint32_t texel : t) sum += (texel >> (8 * c)) & 0xFFu;
          out |= (sum / 4) << (8 * c);
        }
        halved[static_cast<std::size_t>(y) * w + x] = out;
      }
    }
    pixels.swap(halved);
    width = w;
    height = h;
  }
}

std::unique_ptr<ViewerSplats> ViewerSplats::upload(const gs::VulkanContext& context, gs::KernelRegistry& kernels,
                                                   const gs::SplatParams& splats) {
  auto record = std::make_unique<ViewerSplats>();
  // Room for at least one splat, so an empty scene still has buffers.
  record->model.reserve(context, std::max<std::uint64_t>(static_cast<std::uint64_t>(splats.count), 1), false);
  gs::Transfer transfer(context);
  record->model.upload(transfer, splats, nullptr);
  record->renderer = std::make_unique<gs::Renderer>(context, kernels, false);
  record->recorder = std::make_unique<gs::ComputeRecorder>(context, kernels);
  record->shDegree = splats.shDegree;
  return record;
}

const std::uint32_t* ViewerSplats::render(const gs::ViewCamera& camera) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(camera.width) * static_cast<std::uint64_t>(camera.height);
  // Tiles are 16 pixels wide, rounded up: a height of 1080 needs 68 rows, the last one half used.
  const std::uint32_t tilesX = static_cast<std::uint32_t>((camera.width + 15) / 16);
  const std::uint32_t tilesY = static_cast<std::uint32_t>((camera.height + 15) / 16);
  const std::uint32_t n = static_cast<std::uint32_t>(model.count);
  renderer->reserve(std::max<std::uint64_t>(model.count, 1), pixels, tilesX, tilesY);
  // Projection comes first because rasterizing needs the key count it returns.
  const std::uint32_t keys = renderer->project(*recorder, model, n, camera, shDegree);
  renderer->rasterize(*recorder, model, n, camera, keys, background, sky.empty() ? nullptr : &sky);
  renderer->toRgba8(*recorder, camera, &viewLook);
  recorder->submitAndWait();
  return renderer->rgbaPixels();
}

std::unique_ptr<ViewerPoints> ViewerPoints::upload(const gs::VulkanContext& context, gs::KernelRegistry& kernels,
                                                   const std::vector<float>& positions,
                                                   const std::vector<std::uint8_t>& colours) {
  auto record = std::make_unique<ViewerPoints>();
  record->context = &context;
  record->count = static_cast<std::uint32_t>(positions.size() / 3);
  std::vector<std::uint32_t> words(std::max<std::uint32_t>(record->count, 1), 0u);
  // Stops at the first point without three whole colour bytes: with 5 bytes for two points, the
  // second stays 0, which is black.
  for (std::uint32_t k = 0; k < record->count && 3 * static_cast<std::size_t>(k) + 2 < colours.size(); ++k) {
    words[k] = colours[3 * k] | (colours[3 * k + 1] << 8) | (static_cast<std::uint32_t>(colours[3 * k + 2]) << 16);
  }
  record->points = deviceBuffer(context, positions.size() * sizeof(float), "points");
  record->pointColors = deviceBuffer(context, words.size() * 4, "point_colors");
  gs::Transfer transfer(context);
  if (!positions.empty()) transfer.upload(record->points, positions.data(), positions.size() * sizeof(float));
  transfer.upload(record->pointColors, words.data(), words.size() * 4);
  if (record->count == 0) {
    record->nearZ = 0.01f;
  } else {
    const float side = largestSide(positions.data(), positions.size());
    // The near distance follows the cloud's size, a side of 10 giving 1e-5, with a floor for
    // clouds whose points coincide.
    record->nearZ = side > 1e-6f ? 1e-6f * side : 1e-6f;
  }
  record->recorder = std::make_unique<gs::ComputeRecorder>(context, kernels);
  return record;
}

const std::uint32_t* ViewerPoints::render(const gs::ViewCamera& camera, float radius) {
  const std::uint64_t n = static_cast<std::uint64_t>(camera.width) * static_cast<std::uint64_t>(camera.height);
  growRenderBuffers(*context, n, pixelCapacity, depth, ids, rgba, readback, "point");
  ViewerPush push = pushFor(camera, count, nearZ);
  push.word80 = floatBits(radius);
  recorder->fill(depth, kEmptyDepth, n * 4);
  recorder->fill(ids, 0u, n * 4);
  // An empty cloud skips the depth passes but is still shaded, from ids that are all 0.
  if (count > 0) {
    for (std::uint32_t pass = 0; pass < 2; ++pass) {
      push.word84 = pass;
      recorder->dispatch("point_splat", {points, depth, ids}, &push, sizeof push, count);
    }
  }
  recorder->dispatch("point_shade", {pointColors, ids, rgba}, &push, sizeof push, n);
  recorder->copy(rgba, readback, n * 4);
  recorder->submitAndWait();
  return static_cast<const std::uint32_t*>(readback.mapped());
}

std::unique_ptr<ViewerMesh> ViewerMesh::upload(const gs::VulkanContext& context, gs::KernelRegistry& kernels,
                                               MeshFile mesh) {
  auto record = std::make_unique<ViewerMesh>();
  record->context = &context;
  const std::size_t vertices = mesh.positions.size();
  record->positions = deviceBuffer(context, vertices < 2 ? 16 : vertices * 12, "mesh_positions");
  record->normals = deviceBuffer(context, vertices < 2 ? 16 : vertices * 12, "mesh_normals");
  record->indices = deviceBuffer(context, mesh.indices.size() * 4, "mesh_indices");
  gs::Transfer transfer(context);
  if (!mesh.positions.empty()) transfer.upload(record->positions, mesh.positions.data(), vertices * 12);
  if (!mesh.normals.empty()) {
    // Capped at the vertex count because the buffer was sized by vertices; surplus normals are
    // ignored.
    transfer.upload(record->normals, mesh.normals.data(), std::min(mesh.normals.size(), vertices) * 12);
  }
  if (!mesh.indices.empty()) transfer.upload(record->indices, mesh.indices.data(), mesh.indices.size() * 4);

  // The texture is used only if its pixel count matches its size and there are two uv floats per
  // vertex. Otherwise the mesh is drawn untextured.
  record->textured = !mesh.pixels.empty() && mesh.width > 0 && mesh.height > 0 &&
                     mesh.pixels.size() == static_cast<std::size_t>(mesh.width) * mesh.height &&
                     mesh.uvs.size() == 2 * vertices;
  if (record->textured) {
    const gs::DeviceInfo& info = context.info();
    // A reported limit of 0 counts as unknown and falls back to 1 GiB.
    std::uint64_t limit = info.maxAllocationBytes ? info.maxAllocationBytes : (1ull << 30);
    if (info.maxStorageBufferRange != 0) limit = std::min<std::uint64_t>(limit, info.maxStorageBufferRange);
    // Must run before the uploads below, since it changes the pixels and both sides; mesh was
    // taken by value, so the caller's texture is untouched.
    halveTextureToFit(mesh.pixels, mesh.width, mesh.height, limit);
    record->uvs = deviceBuffer(context, mesh.uvs.size() * 4, "mesh_uvs");
    transfer.upload(record->uvs, mesh.uvs.data(), mesh.uvs.size() * 4);
    record->texture = deviceBuffer(context, mesh.pixels.size() * 4, "mesh_texture");
    transfer.upload(record->texture, mesh.pixels.data(), mesh.pixels.size() * 4);
    record->textureWidth = mesh.width;
    record->textureHeight = mesh.height;
  } else {
    // Placeholders, because the shading pass binds both buffers even when textured is false.
    record->uvs = deviceBuffer(context, 16, "mesh_uvs");
    record->texture = deviceBuffer(context, 16, "mesh_texture");
  }
  record->triangles = static_cast<std::uint32_t>(mesh.indices.size() / 3);
  const float side = largestSide(mesh.positions.empty() ? nullptr : mesh.positions.front().data(), 3 * vertices);
  // A mesh with a longest side of 2 gets 0.002.
  record->nearZ = side > 1e-4f ? 0.001f * side : 1e-4f;
  record->recorder = std::make_unique<gs::ComputeRecorder>(context, kernels);
  return record;
}

const std::uint32_t* ViewerMesh::render(const gs::ViewCamera& camera) {
  const std::uint64_t n = static_cast<std::uint64_t>(camera.width) * static_cast<std::uint64_t>(camera.height);
  growRenderBuffers(*context, n, pixelCapacity, depth, ids, rgba, readback, "mesh");
  ViewerPush push = pushFor(camera, triangles, nearZ);
  push.word80 = textured ? 1u : 0u;
  push.word84 = static_cast<std::uint32_t>(textureWidth);
  push.word88 = static_cast<std::uint32_t>(textureHeight);
  recorder->fill(depth, kEmptyDepth, n * 4);
  recorder->fill(ids, 0u, n * 4);
  // Both passes run over the triangles and differ only in word92; shading then runs once per
  // pixel.
  for (std::uint32_t pass = 0; pass < 2; ++pass) {
    push.word92 = pass;
    recorder->dispatch("mesh_depth", {positions, indices, depth, ids}, &push, sizeof push, triangles);
  }
  recorder->dispatch("mesh_shade", {positions, normals, uvs, indices, ids, texture, rgba}, &push, sizeof push, n);
  recorder->copy(rgba, readback, n * 4);
  recorder->submitAndWait();
  return static_cast<const std::uint32_t*>(readback.mapped());
}

}  // namespace vesk
