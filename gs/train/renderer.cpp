/*
 * Turns a splat model and a camera into an image on the GPU, and turns the image's loss back into
 * gradients of the model's parameters. A view goes through reserve, project and rasterize in that
 * order, then through toRgba8, loss, lossAndBackward or rasterizeMeshDepth. The steps hand data on
 * through the renderer's own buffers and through remembered state, such as which buffer a sort
 * ended in and how many chunks the tile lists take, so later steps must use the same camera and
 * splat count. Commands are only recorded, except that project submits and waits to learn how many
 * splat-tile entries the view has.
 */
#include "gs/train/renderer.h"

#include "platform/error.h"
#include "gs/train/appearance.h"
#include "gs/train/depth_guidance.h"
#include "gs/train/pose_refinement.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vesk::gs {
namespace {

constexpr float kNearPlane = 0.01f;
// Close to the largest finite float, so in practice nothing is cut off for being far away.
constexpr float kFarPlane = 3e38f;

// Entries of a tile list one rasterization dispatch walks. Lavapipe ends a shader's loops after
// 65535 iterations in all, counted across its loops: the forward walk takes about 370 of them a
// batch of 256 entries, the backward about 270, and about 2,830 where each of the ten float adds
// is a compare-and-swap loop run by one lane of the subgroup. Without subgroup sums every lane
// adds on its own, and lanes adding to the same word take one more round each.
std::uint32_t chunkEntriesFor(const DeviceInfo& info) {
  if (info.nativeFloatAtomics) return 32768;
  if (info.subgroupReduce) return 4096;
  // With 8 lanes a batch costs 256 · 81 + 16 = 20752 iterations, so two batches, 512 entries, fit
  // into 60000. With 16 lanes it costs 41232 and one batch is left. The maximum keeps at least one
  // batch, as a chunk of 0 entries would never advance.
  const std::uint32_t lanes = std::clamp<std::uint32_t>(info.subgroupSize, 8, 16);
  const std::uint32_t perBatch = 256 * (1 + 10 * lanes) + 16;
  return 256 * std::max<std::uint32_t>(1, 60000 / perBatch);
}

// (Re)makes a buffer when it has no storage or is smaller than bytes; never shrinks or clears.
void grow(const VulkanContext& context, GpuBuffer& buffer, std::uint64_t bytes, const char* name,
          BufferKind kind = BufferKind::Device) {
  if (!buffer.empty() && buffer.size() >= bytes) return;
  // The old contents are not carried over, so a buffer must be grown before the passes that fill
  // it.
  buffer = GpuBuffer(context, bytes, kind, name);
}

// One row of the 3 x 4 camera matrix: three rotation values, stored row by row, and the
// translation.
std::array<float, 4> rowWithTranslation(const ViewCamera& camera, int row) {
  return {camera.rotation[3 * row], camera.rotation[3 * row + 1], camera.rotation[3 * row + 2],
          camera.translation[row]};
}

std::uint32_t clampedDegree(int shDegree) { return static_cast<std::uint32_t>(std::clamp(shDegree, 0, 3)); }

std::uint32_t pixelsOf(const ViewCamera& camera) {
  return static_cast<std::uint32_t>(camera.width) * static_cast<std::uint32_t>(camera.height);
}

}  // namespace

float trainingDilation(float photoScale) {
  // A scale of 1 or less keeps the full dilation, 2 leaves a quarter and 4 a sixteenth; larger
  // scales change nothing more.
  const float s = std::clamp(photoScale, 1.0f, 4.0f);
  return kScreenDilation / (s * s);
}

std::uint32_t tilesAcross(const ViewCamera& camera) {
  // Rounds up, so a tile that only partly lies in the image counts as a whole one.
  return (static_cast<std::uint32_t>(camera.width) + kRenderTileSize - 1) / kRenderTileSize;
}

std::uint32_t tilesDown(const ViewCamera& camera) {
  return (static_cast<std::uint32_t>(camera.height) + kRenderTileSize - 1) / kRenderTileSize;
}

SkyConstants skyConstants(const ViewCamera& camera) {
  SkyConstants c{};
  c.row0 = rowWithTranslation(camera, 0);
  c.row1 = rowWithTranslation(camera, 1);
  c.row2 = rowWithTranslation(camera, 2);
  c.intrinsics = {camera.fx, camera.fy, camera.cx, camera.cy};
  c.size = {static_cast<std::uint32_t>(camera.width), static_cast<std::uint32_t>(camera.height), 0, 0};
  return c;
}

Renderer::Renderer(const VulkanContext& context, KernelRegistry& kernels, bool training)
    : context_(context), kernels_(kernels), transfer_(context), training_(training), sorter_(context),
      scanner_(context) {
  total = GpuBuffer(context, 16, BufferKind::Readback, "total");
}

Renderer::~Renderer() = default;

void Renderer::ensureBuffer(GpuBuffer& buffer, std::uint64_t bytes, const char* name, BufferKind kind) {
  grow(context_, buffer, bytes, name, kind);
}

// Keeps three separate capacities, for splats, tiles and pixels, and remakes a set of buffers only
// when its own capacity is too small. The optional buffers are made inside those branches, so
// depthGuidance, normalGuidance and exposureRows must be set before the call that grows; switching
// one on later makes no buffer while the capacities still suffice.
void Renderer::reserve(std::uint64_t splats, std::uint64_t pixels, std::uint32_t tilesX, std::uint32_t tilesY) {
  const VulkanContext& c = context_;
  // An empty scene still needs the per-splat buffers bound by the rasterizer.
  if (splatCapacity_ < std::max<std::uint64_t>(splats, 1)) {
    // An eighth of headroom spares a growing model a reallocation at every small increase: 80000
    // splats reserve 90000, while 800 get the minimum of 1024.
    const std::uint64_t S = std::max<std::uint64_t>(splats + splats / 8, 1024);
    grow(c, scales, S * 12, "scales");
    grow(c, opacity, S * 4, "opacity");
    grow(c, uv, S * 8, "uv");
    grow(c, conic, S * 12, "conic");
    grow(c, depth, S * 4, "depth");
    grow(c, rxy, S * 8, "rxy");
    grow(c, valid, S * 4, "valid");
    grow(c, color, S * 12, "color");
    // One slot more than there are splats; project finds the total there after the prefix sum.
    grow(c, counts, (S + 1) * 4, "counts");
    grow(c, depthKeys, S * 4, "depth_keys");
    grow(c, depthVals, S * 4, "depth_vals");
    grow(c, depthKeysTmp, S * 4, "depth_keys_tmp");
    grow(c, depthValsTmp, S * 4, "depth_vals_tmp");
    if (depthGuidance) {
      grow(c, inverseDepth, S * 12, "inverse_depth");
      grow(c, dInverseDepth, S * 12, "d_inverse_depth");
    }
    if (normalGuidance) {
      grow(c, normalColor, S * 12, "normal_color");
      grow(c, dNormal, S * 12, "d_normal");
    }
    if (training_) {
      grow(c, dUv, S * 8, "d_uv");
      grow(c, dConic, S * 12, "d_conic");
      grow(c, dOpacity, S * 4, "d_opacity");
      grow(c, dColor, S * 12, "d_color");
      grow(c, dScales, S * 12, "d_scales");
    }
    sorter_.reserve(S);
    scanner_.reserve(S + 1);
    // Set only after everything was made, so a throw on the way leaves the old capacity and the
    // next call tries again.
    splatCapacity_ = S;
  }

  const std::uint64_t tiles = static_cast<std::uint64_t>(tilesX) * tilesY;
  // Counts offsets rather than tiles: one more than the tiles, so that the last tile's list also
  // has an end.
  if (tileCapacity_ < tiles + 1) {
    grow(c, tileOffsets, (tiles + 1) * 4, "tile_offsets");
    tileCapacity_ = tiles + 1;
  }

  if (pixelCapacity_ < pixels) {
    const std::uint64_t P = pixels;
    const std::uint64_t limit = c.info().maxStorageBufferRange;
    // The SSIM stacks, 60 bytes a pixel, are the largest buffers made here. With a limit of
    // 134217728 bytes training stops at about 2.2 megapixels. A limit of 0 skips the test, and the
    // throw comes before any pixel buffer has been touched.
    if (training_ && limit != 0 && limit < 60 * P) {
      char text[400];
      std::snprintf(text, sizeof text,
                    "Training images of %.1f megapixels need %llu MB buffers; this GPU's driver binds at most "
                    "%llu MB, about %.1f megapixels. Lower the training resolution, or a newer graphics driver "
                    "may raise that (Intel's older ones stop at 128 MB).",
                    static_cast<double>(P) / 1e6, static_cast<unsigned long long>((60 * P) >> 20),
                    static_cast<unsigned long long>(limit >> 20), static_cast<double>(limit) / 60.0 / 1e6);
      throw Error(text);
    }
    const std::uint64_t blocks = (3 * P + 255) / 256;
    grow(c, rgb, P * 12, "rgb");
    grow(c, alpha, P * 4, "alpha");
    grow(c, transmittance, P * 4, "transmittance");
    grow(c, stopIndex, P * 4, "stop_index");
    grow(c, rgba, P * 4, "rgba");
    grow(c, rgbaReadback, P * 4, "rgba_readback", BufferKind::Readback);
    // The 16 spare bytes leave room for the loss's copy, which rounds the photograph's length up
    // to whole words.
    grow(c, gtBytes, 3 * P + 16, "gt_bytes");
    grow(c, gtStaging, 3 * P + 16, "gt_staging", BufferKind::Upload);
    grow(c, gt, P * 12, "gt");
    grow(c, ssimMap, P * 12, "ssim_map");
    grow(c, ssimStackA, P * 60, "ssim_stack_a");
    grow(c, ssimStackB, P * 60, "ssim_stack_b");
    grow(c, partials, blocks * 12, "partials");
    grow(c, partialsReadback, blocks * 12, "partials_readback", BufferKind::Readback);
    if (exposureRows) grow(c, exposureRowsBuffer, P * 24, "exposure_rows");
    if (depthGuidance) {
      grow(c, depthRender, P * 12, "depth_render");
      grow(c, depthGrad, P * 12, "depth_grad");
      grow(c, zeroAlpha, P * 4, "zero_alpha");
      // Filled once here rather than in each step, and again whenever the pixel capacity grows.
      transfer_.fill(zeroAlpha, 0);
    }
    if (normalGuidance) {
      grow(c, normalRender, P * 12, "normal_render");
      grow(c, normalGrad, P * 12, "normal_grad");
      grow(c, normalAlphaGrad, P * 4, "normal_alpha_grad");
    }
    if (training_) {
      grow(c, gradRgb, P * 12, "grad_rgb");
      grow(c, gradAlpha, P * 4, "grad_alpha");
      grow(c, dSsim, P * 12, "d_ssim");
      grow(c, ssimStackC, P * 60, "ssim_stack_c");
    }
    pixelCapacity_ = P;
  }
}

// Makes room for the splat-tile entries, whose number is known only after project has counted
// them. Existing entries are lost, so it has to run before "bin_write" fills the buffers.
void Renderer::reserveKeys(std::uint64_t keys) {
  const std::uint64_t K = std::max<std::uint64_t>(keys, 1);
  if (keyCapacity_ >= K) return;
  // A quarter more plus 4096 keeps small changes of view from reallocating: 100000 entries reserve
  // 129096.
  std::uint64_t N = K + K / 4 + 4096;
  const std::uint64_t limit = context_.info().maxStorageBufferRange;
  if (limit != 0) {
    if (limit < 4 * K)
      throw Error("This view covers " + std::to_string(K) + " splat-tile overlaps; this GPU's driver binds at most " +
                  std::to_string(limit / 4) + ". A newer graphics driver may raise that " +
                  "(Intel's older ones stop at 128 MB), or lower the training resolution or the splat budget.");
    // The headroom is given up before the device limit is passed; the test above ensures that K
    // itself still fits.
    N = std::min(N, limit / 4);
  }
  grow(context_, tileKeys, N * 4, "tile_keys");
  grow(context_, gaussIds, N * 4, "gauss_ids");
  grow(context_, tileKeysTmp, N * 4, "tile_keys_tmp");
  grow(context_, gaussIdsTmp, N * 4, "gauss_ids_tmp");
  sorter_.reserve(N);
  keyCapacity_ = N;
}

// Used by project and again by lossAndBackward. Both must arrive at the same block, or the
// gradients belong to another projection, so dilation may not change between the two.
PreprocessConstants Renderer::preprocessConstants(const ViewCamera& camera, std::uint32_t n, int shDegree) const {
  PreprocessConstants c{};
  c.row0 = rowWithTranslation(camera, 0);
  c.row1 = rowWithTranslation(camera, 1);
  c.row2 = rowWithTranslation(camera, 2);
  c.intrinsics = {camera.fx, camera.fy, camera.cx, camera.cy};
  // Twice the longer image side: 3840 pixels for a 1920 x 1080 view.
  const float radiusLimit = 2.0f * static_cast<float>(std::max(camera.width, camera.height));
  c.limits = {kNearPlane, kFarPlane, dilation, radiusLimit};
  const std::array<float, 3> centre = camera.centre();
  c.centre = {centre[0], centre[1], centre[2], 0.0f};
  c.sizes = {n, static_cast<std::uint32_t>(camera.width), static_cast<std::uint32_t>(camera.height),
             clampedDegree(shDegree)};
  return c;
}

// Activates and projects the splats, sorts them by depth and counts the tiles each one touches;
// the result is the view's total of entries, which rasterize takes as keys. Whatever the caller
// recorded earlier in the same recorder is submitted along with it.
std::uint32_t Renderer::project(ComputeRecorder& recorder, const ModelBuffers& model, std::uint32_t n,
                                const ViewCamera& camera, int shDegree) {
  if (n > splatCapacity_) throw std::logic_error("Renderer::project beyond reserved gaussians");
  if (static_cast<std::uint64_t>(pixelsOf(camera)) > pixelCapacity_) throw std::logic_error("Renderer: image too large");

  std::uint32_t keys = 0;
  sortedByDepth_ = &depthVals;
  if (n > 0) {
    const std::uint32_t count = n;
    // lossAndBackward repeats this test, and both must come out alike for the backward activation
    // to match the forward one.
    const bool filtered = model.filter3dEnabled && !model.filter3d.empty();
    if (filtered)
      recorder.dispatch("activate_filtered", {model.params[1], model.params[3], scales, opacity, model.filter3d},
                        &count, 4, n);
    else
      recorder.dispatch("activate", {model.params[1], model.params[3], scales, opacity}, &count, 4, n);

    const PreprocessConstants pc = preprocessConstants(camera, n, shDegree);
    recorder.dispatch("preprocess_forward",
                      {model.params[0], model.params[2], scales, model.params[4], model.params[5], opacity, uv,
                       conic, depth, rxy, valid, color},
                      &pc, sizeof pc, n);
    recorder.dispatch("depth_keys", {depth, valid, depthKeys, depthVals}, &count, 4, n);
    // The sort reports true when its result ended in the temporary buffers; remembering the right
    // one avoids a copy back.
    if (sorter_.sort(recorder, depthKeys, depthVals, depthKeysTmp, depthValsTmp, n, 32))
      sortedByDepth_ = &depthValsTmp;

    const std::uint32_t bin[8] = {n, static_cast<std::uint32_t>(camera.width),
                                  static_cast<std::uint32_t>(camera.height), kRenderTileSize,
                                  tilesAcross(camera), tilesDown(camera), 0, 0};
    recorder.dispatch("bin_count", {*sortedByDepth_, uv, rxy, conic, opacity, valid, counts}, bin, sizeof bin, n);
    // The slot after the last splat must be 0 before the scan, which then leaves the total in it:
    // counts of 2, 0 and 3 put 5 into slot 3.
    recorder.fill(counts, 0, 4, 4ull * n);
    scanner_.scan(recorder, counts, n + 1);
    recorder.copy(counts, total, 4, 4ull * n, 0);
    // The host needs the total now, to size the entry buffers before "bin_write" can be recorded.
    recorder.submitAndWait();
    std::memcpy(&keys, total.mapped(), 4);
  }
  // Even a view without entries needs buffers that can be bound.
  reserveKeys(std::max<std::uint32_t>(keys, 1));
  return keys;
}

// Needs project to have run for the same view, with keys being its result. Writes the splat-tile
// entries, groups them by tile, finds where each tile's list begins and blends the lists into the
// image, then puts a sky or a background behind it.
void Renderer::rasterize(ComputeRecorder& recorder, const ModelBuffers& model, std::uint32_t n,
                         const ViewCamera& camera, std::uint32_t keys, const float* background,
                         const GpuBuffer* sky) {
  (void)model;
  const std::uint32_t W = static_cast<std::uint32_t>(camera.width), H = static_cast<std::uint32_t>(camera.height);
  const std::uint32_t tilesX = tilesAcross(camera), tilesY = tilesDown(camera);
  const std::uint32_t T = tilesX * tilesY;
  // Reset first, as the previous view's sort may have ended in the temporary buffers and this view
  // may not sort at all.
  sortedIds_ = &gaussIds;
  sortedKeys_ = &tileKeys;
  if (keys > 0) {
    const std::uint32_t bin[8] = {n, W, H, kRenderTileSize, tilesX, tilesY, 0, 0};
    recorder.dispatch("bin_write",
                      {*sortedByDepth_, uv, rxy, conic, opacity, valid, counts, tileKeys, gaussIds}, bin,
                      sizeof bin, n);
    // Tile keys run from 0 to T − 1, so only the bits of the largest need sorting. The entries
    // come in depth order, and the sort has to keep that order within a tile for blending to go
    // front to back.
    const std::uint32_t bits = RadixSorter::keyBits(T >= 2 ? T - 1 : 1);
    if (sorter_.sort(recorder, tileKeys, gaussIds, tileKeysTmp, gaussIdsTmp, keys, bits)) {
      sortedIds_ = &gaussIdsTmp;
      sortedKeys_ = &tileKeysTmp;
    }
  }
  chunkEntries_ = chunkEntriesFor(context_.info());
  // A splat enters a tile's list at most once, so no list is longer than n, nor longer than all
  // entries together. With 10000 splats and chunks of 4096 entries there are 3 chunks; an empty
  // view still gets one.
  const std::uint64_t longest = std::min<std::uint64_t>(n, keys);
  chunks_ = static_cast<std::uint32_t>(std::max<std::uint64_t>((longest + chunkEntries_ - 1) / chunkEntries_, 1));
  // Three 32-bit group counts a chunk, the arguments of an indirect dispatch.
  grow(context_, rasterChunks, 12ull * chunks_, "raster_chunks");
  if (chunks_ > 1) recorder.fill(rasterChunks, 0, 12ull * chunks_);
  const std::uint32_t ranges[6] = {keys, T, tilesX, tilesY, chunkEntries_, chunks_};
  // Also runs without entries, since the offsets of an earlier view would otherwise remain. The
  // one extra item matches the extra slot in "tile_offsets".
  recorder.dispatch("tile_ranges", {*sortedKeys_, tileOffsets, rasterChunks}, ranges, sizeof ranges, T + 1ull);

  rasterizeTiles(recorder, "rasterize_forward",
                 {uv, conic, opacity, color, *sortedIds_, tileOffsets, rgb, alpha, transmittance, stopIndex}, camera,
                 false);

  const std::uint32_t P = W * H;
  // A sky takes precedence: the background colour is then ignored. A black background needs no
  // pass, as it would add nothing.
  if (sky != nullptr) {
    grow(context_, skyImage, pixelCapacity_ * 12, "sky_image");
    const SkyConstants sc = skyConstants(camera);
    recorder.dispatch("sky_composite", {rgb, alpha, *sky, skyImage}, &sc, sizeof sc, P);
  } else if (background[0] != 0.0f || background[1] != 0.0f || background[2] != 0.0f) {
    struct {
      float r, g, b;
      std::uint32_t count;
    } push{background[0], background[1], background[2], P};
    recorder.dispatch("composite_background", {rgb, alpha}, &push, sizeof push, P);
  }
}

// Walks the tile lists chunk by chunk with the forward or the backward kernel. It relies on the
// chunk count and size that rasterize left behind. bindings is taken by value because the backward
// walk appends the carry buffer, which the kernel expects last.
void Renderer::rasterizeTiles(ComputeRecorder& recorder, const std::string& kernel,
                              std::vector<ComputeBinding> bindings, const ViewCamera& camera, bool backward) {
  const std::uint32_t tilesX = tilesAcross(camera), tilesY = tilesDown(camera);
  if (backward) {
    // Only chunks after the first hand sums on; a view without them binds any pixel buffer.
    if (chunks_ > 1) grow(context_, rasterCarry, 20ull * pixelCapacity_, "raster_carry");
    bindings.push_back(chunks_ > 1 ? rasterCarry : alpha);
  }
  auto walk = [&](std::uint32_t c) {
    const std::uint32_t push[6] = {static_cast<std::uint32_t>(camera.width), static_cast<std::uint32_t>(camera.height),
                                   kRenderTileSize, tilesX, c * chunkEntries_, chunkEntries_};
    // The first chunk covers the whole tile grid; later ones take their group counts from
    // "raster_chunks", filled by "tile_ranges", so only tiles with long lists need work.
    if (c == 0)
      recorder.dispatchGroups(kernel, bindings, push, sizeof push, tilesX, tilesY, 1);
    else
      recorder.dispatchIndirect(kernel, bindings, push, sizeof push, rasterChunks, 12ull * c);
  };
  // Front to back for the image, back to front for the gradients.
  for (std::uint32_t k = 0; k < chunks_; ++k) walk(backward ? chunks_ - 1 - k : k);
}

void Renderer::toRgba8(ComputeRecorder& recorder, const ViewCamera& camera, const SceneLook* look) {
  const std::uint32_t P = pixelsOf(camera);
  // Without a look, or with one that changes nothing, the plain conversion does and alpha is not
  // needed.
  if (look == nullptr || SceneLook::isIdentity(*look)) {
    recorder.dispatch("rgb_to_rgba8", {rgb, rgba}, &P, 4, P);
  } else {
    // Each matrix row is padded to four floats, and the fourth stays 0 from the initialisation.
    // Twelve matrix floats, four offsets and the count make 17 words, 68 bytes.
    struct {
      float m[3][4];
      float o[4];
      std::uint32_t count;
    } push{};
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) push.m[r][k] = look->m[3 * r + k];
    for (int k = 0; k < 3; ++k) push.o[k] = look->o[k];
    push.count = P;
    static_assert(sizeof push == 68);
    recorder.dispatch("rgb_to_rgba8_look", {rgb, alpha, rgba}, &push, sizeof push, P);
  }
  // The host sees the pixels through rgbaPixels once these commands have been submitted and have
  // finished.
  recorder.copy(rgba, rgbaReadback, 4ull * P);
}

const std::uint32_t* Renderer::rgbaPixels() const {
  return static_cast<const std::uint32_t*>(rgbaReadback.mapped());
}

// Writes straight into host-visible memory, so no submitted work may still be reading the previous
// photograph. The byte count is kept for the loss calls that follow.
void Renderer::setGroundTruth(const RGB8Image& image) {
  const std::uint64_t bytes = image.pixels.size();
  // The same 16 spare bytes that reserve adds are demanded here.
  if (gtStaging.empty() || bytes + 16 > gtStaging.size())
    throw std::logic_error("ground truth larger than the reserved pixels");
  std::memcpy(gtStaging.mapped(), image.pixels.data(), bytes);
  groundTruthBytes_ = bytes;
}

// Meaningful only after a loss with block sums has finished on the GPU for a view of this size;
// otherwise the buffer still holds the sums of an earlier one. The order is absolute error,
// squared error, SSIM.
std::array<double, 3> Renderer::lossMeans(const ViewCamera& camera) const {
  const std::uint64_t P = pixelsOf(camera);
  const std::uint64_t blocks = (3 * P + 255) / 256;
  std::array<double, 3> sums{0, 0, 0};
  // Leaves before the division below when there are no pixels.
  if (P == 0 || partialsReadback.empty()) return sums;
  const float* values = static_cast<const float*>(partialsReadback.mapped());
  for (std::uint64_t b = 0; b < blocks; ++b)
    for (int k = 0; k < 3; ++k) sums[k] += values[3 * b + k];
  for (double& s : sums) s /= static_cast<double>(3 * P);
  return sums;
}

// The pointers refer to the renderer's members, so a buffer remade by reserve is still reached
// through them. Those that only training makes are passed as null while they are empty, and the
// loss rejects them if it needs them.
LossBuffers Renderer::lossBuffers() {
  LossBuffers b;
  b.gtStaging = &gtStaging;
  b.gtBytes = &gtBytes;
  b.gt = &gt;
  b.rgb = &rgb;
  b.alpha = &alpha;
  b.ssimStackA = &ssimStackA;
  b.ssimStackB = &ssimStackB;
  b.ssimStackC = ssimStackC.empty() ? nullptr : &ssimStackC;
  b.ssimMap = &ssimMap;
  b.partials = &partials;
  b.partialsReadback = &partialsReadback;
  b.dSsim = dSsim.empty() ? nullptr : &dSsim;
  b.gradRgb = gradRgb.empty() ? nullptr : &gradRgb;
  b.gradAlpha = gradAlpha.empty() ? nullptr : &gradAlpha;
  return b;
}

void Renderer::loss(ComputeRecorder& recorder, const ViewCamera& camera) {
  recordForwardLoss(recorder, lossBuffers(), camera, groundTruthBytes_);
}

// Records the whole backward path of a step: appearance, loss, rasterization, projection,
// activation. It must follow project and rasterize of the same view, because it reads the
// activated scales, the sorted entries, the tile offsets and the stop indices they left. The
// parameter gradients end up in model.grad.
void Renderer::lossAndBackward(ComputeRecorder& recorder, ModelBuffers& model, std::uint32_t n,
                               const ViewCamera& camera, int shDegree, const LossWeights& weights,
                               const float* background, bool computeLoss, const LossInputs& inputs) {
  if (!training_) throw std::logic_error("lossAndBackward on a render-only Renderer");
  if (n > splatCapacity_ || n > model.capacity) throw std::logic_error("lossAndBackward beyond reserved gaussians");
  const std::uint32_t W = static_cast<std::uint32_t>(camera.width), H = static_cast<std::uint32_t>(camera.height);

  // Every switch is decided here, once.
  const bool depthOn = inputs.depthMaps != nullptr && inputs.depthWeight > 0.0f && depthGuidance;
  const bool normalOn = inputs.normalMaps != nullptr && normalGuidance;
  const bool poseOn = inputs.poses != nullptr;
  const bool filtered = model.filter3dEnabled && !model.filter3d.empty();

  AppearanceImage image;
  image.rgb = &rgb;
  image.alpha = &alpha;
  image.gradRgb = &gradRgb;
  image.gradAlpha = &gradAlpha;
  image.width = W;
  image.height = H;
  image.background = {background[0], background[1], background[2]};
  AppearanceInputs appearance;
  appearance.exposure = {inputs.exposure, inputs.exposureView, inputs.exposureLearningRate};
  appearance.toneGrid = {inputs.toneGrids, inputs.toneGridsM, inputs.toneGridsV, inputs.toneGridView,
                         inputs.toneGridLearningRate, inputs.toneGridSmoothWeight, inputs.toneGridBias1,
                         inputs.toneGridBias2Sqrt};
  appearance.sky = {inputs.sky, inputs.skyM, inputs.skyV, inputs.skyLearningRate, inputs.skyRestLearningRate,
                    inputs.skyBias1, inputs.skyBias2Sqrt};
  AppearanceScratch scratch;
  scratch.exposureRows = exposureRows ? &exposureRowsBuffer : nullptr;
  scratch.gridSaved = &gridSaved;
  scratch.gridGrad = &gridGrad;
  scratch.skyPartials = &skyPartials;
  // Exists only once rasterize has drawn a sky.
  scratch.skyImage = skyImage.empty() ? nullptr : &skyImage;

  LossFocus focus;
  focus.centre = inputs.focusCentre;
  focus.radius = inputs.focusRadius;
  focus.boost = inputs.focusBoost;
  LossMask mask;
  mask.masks = inputs.masks;
  mask.offset = inputs.maskOffset;
  mask.width = inputs.maskWidth;
  mask.height = inputs.maskHeight;

  // The appearance corrections change the rendering before the loss measures it. Their backward
  // pass therefore comes right after the loss, so that the pixel gradients refer to the
  // uncorrected image by the time the rasterizer's backward walk reads them.
  recordAppearanceApply(recorder, image, appearance, scratch);
  recordLossGradient(recorder, lossBuffers(), camera, groundTruthBytes_, weights, background, computeLoss, focus,
                     mask);
  recordAppearanceBackward(recorder, kernels_, image, camera, appearance, scratch);

  // The backward walk adds into these from every tile a splat touches, so they have to start at
  // zero. Only the n live splats are cleared.
  recorder.fill(dUv, 0, 8ull * n);
  recorder.fill(dConic, 0, 12ull * n);
  recorder.fill(dOpacity, 0, 4ull * n);
  recorder.fill(dColor, 0, 12ull * n);

  std::vector<ComputeBinding> backward{uv,         conic,     opacity, color, *sortedIds_, tileOffsets, transmittance,
                                       stopIndex, gradRgb,   gradAlpha, dUv,  dConic,      dOpacity,    dColor};
  // The optional statistic adds a binding, and a kernel variant that expects it is chosen below.
  // It goes in before rasterizeTiles appends the carry buffer.
  if (inputs.absGrad != nullptr) {
    recorder.fill(*inputs.absGrad, 0, 4ull * n);
    backward.push_back(*inputs.absGrad);
  }
  rasterizeTiles(recorder, kernels_.rasterizeBackwardKernel(inputs.absGrad != nullptr), std::move(backward), camera,
                 true);

  const DepthGuidanceInputs depthInputs{inputs.depthMaps, inputs.depthOffset, inputs.depthWidth, inputs.depthHeight,
                                        inputs.depthScale,  inputs.depthShift,  inputs.depthWeight};
  const NormalGuidanceInputs normalInputs{inputs.normalMaps,  inputs.normalOffset, inputs.normalWidth,
                                          inputs.normalHeight, inputs.normalWeight, inputs.flattenWeight};
  if (depthOn) recordDepthPass(recorder, *this, camera, n, depthInputs);
  if (normalOn) recordNormalPass(recorder, *this, model, camera, n, normalInputs);

  // The same values project used, which holds as long as camera, shDegree and dilation are
  // unchanged.
  const PreprocessConstants pc = preprocessConstants(camera, n, shDegree);
  // Carries the screen-space gradients back to means, rotations and colour coefficients. The scale
  // gradient goes to "d_scales" first, since it refers to activated scales and still has to pass
  // through the activation.
  recorder.dispatch("preprocess_backward",
                    {model.params[0], model.params[2], scales, model.params[4], model.params[5], dUv, dConic, dColor,
                     valid, model.grad[0], model.grad[2], dScales, model.grad[4], model.grad[5]},
                    &pc, sizeof pc, n);

  if (depthOn) recordDepthMeansBackward(recorder, *this, model, camera, n);

  if (poseOn) {
    PoseGradientSources sources;
    sources.means = &model.params[0];
    sources.quats = &model.params[2];
    sources.scales = &scales;
    sources.shDc = &model.params[4];
    sources.shRest = &model.params[5];
    sources.dUv = &dUv;
    sources.dConic = &dConic;
    sources.dColor = &dColor;
    sources.valid = &valid;
    sources.dInverseDepth = depthOn ? &dInverseDepth : nullptr;
    const PoseInputs pose{inputs.poses, inputs.poseView, inputs.poseRotationLearningRate,
                          inputs.poseTranslationLearningRate};
    // The constants are seven rows of four 32-bit values, exactly the 112 bytes that this call
    // copies.
    recordPoseRefinement(recorder, context_, &pc, n, depthOn, sources, pose, posePartials);
  }

  struct {
    std::uint32_t n;
    float opacityReg, scaleReg;
  } activation{n, weights.opacityReg, weights.scaleReg};
  static_assert(sizeof activation == 12);
  // The filtered kernel starts from the raw parameters and the filter, the plain one from the
  // activated values that project left.
  if (filtered)
    recorder.dispatch("activation_backward_filtered",
                      {model.params[1], model.params[3], dScales, dOpacity, model.grad[1], model.grad[3],
                       model.filter3d},
                      &activation, sizeof activation, n);
  else
    recorder.dispatch("activation_backward", {scales, opacity, dScales, dOpacity, model.grad[1], model.grad[3]},
                      &activation, sizeof activation, n);

  // Recorded after the activation's backward pass, as both work on the gradient of the raw scales.
  if (inputs.spikeWeight > 0.0f) {
    struct {
      std::uint32_t n;
      float limit, weight;
    } needle{n, inputs.spikeLogRatio, inputs.spikeWeight};
    recorder.dispatch("needle_backward", {model.params[1], model.grad[1], dOpacity}, &needle, sizeof needle, n);
  }

  if (normalOn) recordNormalBackward(recorder, *this, model, camera, n, normalInputs);
}

// Draws depth and coverage for a mesh from the lists of the last project and rasterize, which must
// have used the same camera and n. The three output buffers are not grown here, so the caller has
// to size them.
void Renderer::rasterizeMeshDepth(ComputeRecorder& recorder, const ModelBuffers& model, std::uint32_t n,
                                  const ViewCamera& camera, GpuBuffer& prepared, GpuBuffer& depthOut,
                                  GpuBuffer& coverage) {
  // Without splats there is nothing to prepare, but the walk below still runs over the empty
  // lists.
  if (n > 0) {
    struct {
      std::array<float, 4> row0, row1, row2;
      std::uint32_t n;
    } push{rowWithTranslation(camera, 0), rowWithTranslation(camera, 1), rowWithTranslation(camera, 2), n};
    // Three rows of 16 bytes and the count.
    static_assert(sizeof push == 52);
    recorder.dispatch("mesh_depth_prepare", {model.params[0], model.params[2], scales, prepared}, &push,
                      sizeof push, n);
  }
  // The lists are walked in the chunks of the last rasterize(); only a tile that goes on past
  // a chunk hands its transmittance on.
  if (chunks_ > 1) grow(context_, rasterCarry, 20ull * pixelCapacity_, "raster_carry");
  // With a single chunk nothing is handed on, and coverage merely fills the binding slot.
  GpuBuffer& carry = chunks_ > 1 ? rasterCarry : coverage;
  // Ascending order, as each chunk continues from the transmittance the one before it left.
  for (std::uint32_t c = 0; c < chunks_; ++c) {
    struct {
      std::uint32_t width, height, tileSize, tilesX;
      float fx, fy, cx, cy;
      std::uint32_t chunkFirst, chunkEntries;
    } push{static_cast<std::uint32_t>(camera.width), static_cast<std::uint32_t>(camera.height), kRenderTileSize,
           tilesAcross(camera), camera.fx, camera.fy, camera.cx, camera.cy, c * chunkEntries_, chunkEntries_};
    const std::initializer_list<ComputeBinding> bindings{uv,         conic,    opacity,  depth, *sortedIds_, tileOffsets,
                                                         depthOut,   coverage, prepared, carry};
    if (c == 0)
      recorder.dispatchGroups("mesh_rasterize_depth", bindings, &push, sizeof push, tilesAcross(camera),
                              tilesDown(camera), 1);
    else
      recorder.dispatchIndirect("mesh_rasterize_depth", bindings, &push, sizeof push, rasterChunks, 12ull * c);
  }
}

}  // namespace vesk::gs
