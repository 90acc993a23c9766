#pragma once

#include "files/image.h"
#include "files/scene_look.h"
#include "files/view_camera.h"
#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/gpu_buffer.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/radix_sorter.h"
#include "gs/gpu/scanner.h"
#include "gs/gpu/transfer.h"
#include "gs/gpu/vulkan_context.h"
#include "gs/train/model_buffers.h"
#include "gs/train/photometric_loss.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::gs {

inline constexpr std::uint32_t kRenderTileSize = 16;  // pixels a tile side

// Push constants of "preprocess_forward" (and of the backward pass, which must see the same).
struct PreprocessConstants {
  std::array<float, 4> row0;     // rotation row 0, translation x
  std::array<float, 4> row1;
  std::array<float, 4> row2;
  std::array<float, 4> intrinsics;  // fx, fy, cx, cy
  std::array<float, 4> limits;   // near, far, dilation, radius limit
  std::array<float, 4> centre;   // camera centre, 0
  std::array<std::uint32_t, 4> sizes;  // n, W, H, SH degree
};
static_assert(sizeof(PreprocessConstants) == 112);

// Push constants of the sky kernels: the view's rotation rows with the translation, the
// intrinsics and the image size.
struct SkyConstants {
  std::array<float, 4> row0;
  std::array<float, 4> row1;
  std::array<float, 4> row2;
  std::array<float, 4> intrinsics;
  std::array<std::uint32_t, 4> size;  // W, H, 0, 0
};
static_assert(sizeof(SkyConstants) == 80);

SkyConstants skyConstants(const ViewCamera& camera);

// One training step's inputs to Renderer::lossAndBackward; every optional part is off while its
// buffer is null. Learning rates default to 0; the five factors of 1 leave a term unscaled.
struct LossInputs {
  // Exposure refinement (also needs the renderer's exposureRows switch).
  GpuBuffer* exposure = nullptr;
  std::uint32_t exposureView = 0;
  float exposureLearningRate = 0.0f;
  // Depth guidance (also needs depthWeight > 0 and the renderer's depthGuidance switch).
  const GpuBuffer* depthMaps = nullptr;
  std::uint32_t depthOffset = 0;  // words
  std::int32_t depthWidth = 0;
  std::int32_t depthHeight = 0;
  float depthScale = 0.0f;
  float depthShift = 0.0f;
  float depthWeight = 0.0f;
  // Normal guidance (also needs the renderer's normalGuidance switch).
  const GpuBuffer* normalMaps = nullptr;
  std::uint32_t normalOffset = 0;  // words
  std::int32_t normalWidth = 0;
  std::int32_t normalHeight = 0;
  float normalWeight = 0.0f;
  float flattenWeight = 0.0f;
  // Focus weighting, in this view's camera coordinates.
  std::array<float, 3> focusCentre{0.0f, 0.0f, 0.0f};
  float focusRadius = 0.0f;
  float focusBoost = 1.0f;
  // The view's mask.
  const GpuBuffer* masks = nullptr;
  std::uint32_t maskOffset = 0;  // words
  std::int32_t maskWidth = 0;
  std::int32_t maskHeight = 0;
  // One float a splat: the sum of the per-pixel lengths of its centre gradient.
  GpuBuffer* absGrad = nullptr;
  // Needle regulariser.
  float spikeLogRatio = 0.0f;
  float spikeWeight = 0.0f;
  // Tone grid.
  GpuBuffer* toneGrids = nullptr;
  GpuBuffer* toneGridsM = nullptr;
  GpuBuffer* toneGridsV = nullptr;
  std::uint32_t toneGridView = 0;
  float toneGridLearningRate = 0.0f;
  float toneGridSmoothWeight = 0.0f;
  float toneGridBias1 = 1.0f;
  float toneGridBias2Sqrt = 1.0f;
  // Camera refinement.
  GpuBuffer* poses = nullptr;
  std::uint32_t poseView = 0;
  float poseRotationLearningRate = 0.0f;
  float poseTranslationLearningRate = 0.0f;
  // Sky (also needs the "sky_image" of a sky composite).
  GpuBuffer* sky = nullptr;
  GpuBuffer* skyM = nullptr;
  GpuBuffer* skyV = nullptr;
  float skyLearningRate = 0.0f;
  float skyRestLearningRate = 0.0f;
  float skyBias1 = 1.0f;
  float skyBias2Sqrt = 1.0f;
};
// The name the self-check program uses for the same record.
using LossOptions = LossInputs;

// The blur every viewer adds to a splat's footprint, pixels squared.
inline constexpr float kScreenDilation = 0.3f;

// The dilation to train a view with, photoScale being its photo's size over its image's: the
// usual one at the photo's own size and, at a reduced training size, the usual one as the
// photo's pixels see it (0.3 / scale²), so that a viewer drawing the result at the photo's size
// draws what training fitted. Trained at half size with 0.3 of its own pixels, splats on
// surfaces seen edge-on (a floor to the horizon) came out a pixel too tall at full size, the
// nearer ones covered the farther, and the picture sat a quarter pixel low. Reductions past
// four times keep the dilation of four.
float trainingDilation(float photoScale);

// Tiles of a view: ceil(size / 16) each way.
std::uint32_t tilesAcross(const ViewCamera& camera);
std::uint32_t tilesDown(const ViewCamera& camera);

// Draws a splat set into one view with tile-based compute kernels: project (activate, project,
// depth sort, count tiles), then rasterize (bin, sort by tile, blend, background or sky). The
// trainer's renderer also holds the gradient buffers of the backward pass. Used by one thread at
// a time; reserve() only grows. Buffers are public so the loss and backward passes can bind them.
class Renderer {
 public:
  Renderer(const VulkanContext& context, KernelRegistry& kernels, bool training);
  ~Renderer();  // every buffer, then the scanner's and sorter's, then the transfer
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Grows the per-splat, per-tile and per-pixel buffers. A training renderer throws vesk::Error
  // when one 15-float-a-pixel buffer would pass the device's storage binding range.
  void reserve(std::uint64_t splats, std::uint64_t pixels, std::uint32_t tilesX, std::uint32_t tilesY);
  // Grows the per-key buffers for at least keys overlaps (1/4 + 4096 slack, cut to the binding
  // range); throws vesk::Error when even the requested count would not bind.
  void reserveKeys(std::uint64_t keys);

  // First stage for the first n splats of the model: records into the recorder, submits, waits,
  // and returns the number of splat-tile overlaps. Throws std::logic_error past the reserved
  // splats or pixels, recording nothing.
  std::uint32_t project(ComputeRecorder& recorder, const ModelBuffers& model, std::uint32_t n,
                        const ViewCamera& camera, int shDegree);
  // Second stage for the view of the last project(); keys is what project() returned.
  // background: three floats in 0..1; sky: 48 coefficients or null. Records only.
  void rasterize(ComputeRecorder& recorder, const ModelBuffers& model, std::uint32_t n,
                 const ViewCamera& camera, std::uint32_t keys, const float* background,
                 const GpuBuffer* sky);
  // Packs "rgb" into "rgba" (through the look unless null or identity) and copies it to
  // "rgba_readback". Records only.
  void toRgba8(ComputeRecorder& recorder, const ViewCamera& camera, const SceneLook* look);
  // W·H packed pixels of the last toRgba8, valid after the caller's submit.
  const std::uint32_t* rgbaPixels() const;

  // Puts the image's bytes into "gt_staging"; throws std::logic_error when they do not fit.
  void setGroundTruth(const RGB8Image& image);
  // The loss values of the last rasterized view against the ground truth: SSIM map and block
  // sums, copied for lossMeans. Records only.
  void loss(ComputeRecorder& recorder, const ViewCamera& camera);
  // The step's loss, appearance refinements, backward pass into the model's "grad" buffers, camera
  // refinement and guidance, for the first n splats of the view of the last project() and
  // rasterize() with the same SH degree. Records only. Throws std::logic_error
  // "lossAndBackward on a render-only Renderer" on a render-only renderer.
  void lossAndBackward(ComputeRecorder& recorder, ModelBuffers& model, std::uint32_t n,
                       const ViewCamera& camera, int shDegree, const LossWeights& weights,
                       const float* background, bool computeLoss, const LossInputs& inputs);
  // The per-pixel buffers of the loss.
  LossBuffers lossBuffers();

  // Mean absolute error, mean squared error and mean SSIM of the last submitted loss.
  std::array<double, 3> lossMeans(const ViewCamera& camera) const;

  // Depth and coverage of each pixel for the mesh builders, after project() and rasterize() of
  // the same view. prepared: 9 floats a splat; depth, coverage: one float a pixel. Records only.
  void rasterizeMeshDepth(ComputeRecorder& recorder, const ModelBuffers& model, std::uint32_t n,
                          const ViewCamera& camera, GpuBuffer& prepared, GpuBuffer& depth,
                          GpuBuffer& coverage);

  // Records a tile rasterization kernel ("rasterize_forward" or a "rasterize_backward" variant)
  // over the tiles of the view of the last rasterize(), with its usual bindings (the backward's
  // carry buffer is added here). Lists longer than one dispatch may walk are split into chunks
  // walked by further dispatches, sized on the device by "tile_ranges".
  void rasterizeTiles(ComputeRecorder& recorder, const std::string& kernel, std::vector<ComputeBinding> bindings,
                      const ViewCamera& camera, bool backward);

  // Makes buffer anew with that name and kind when it holds fewer than bytes.
  void ensureBuffer(GpuBuffer& buffer, std::uint64_t bytes, const char* name, BufferKind kind);

  PreprocessConstants preprocessConstants(const ViewCamera& camera, std::uint32_t n, int shDegree) const;

  bool training() const { return training_; }
  std::uint64_t splatCapacity() const { return splatCapacity_; }
  std::uint64_t pixelCapacity() const { return pixelCapacity_; }
  std::uint64_t tileCapacity() const { return tileCapacity_; }
  std::uint64_t keyCapacity() const { return keyCapacity_; }
  std::uint64_t groundTruthBytes() const { return groundTruthBytes_; }
  Transfer& transfer() { return transfer_; }
  KernelRegistry& kernels() { return kernels_; }
  RadixSorter& sorter() { return sorter_; }
  Scanner& scanner() { return scanner_; }

  // Which buffers hold the depth order (after project) and the tile-sorted lists (after rasterize).
  GpuBuffer& sortedByDepth() { return *sortedByDepth_; }
  GpuBuffer& sortedIds() { return *sortedIds_; }
  GpuBuffer& sortedKeys() { return *sortedKeys_; }

  // Screen-space blur added to every splat's footprint, in pixels squared: the usual 0.3, or
  // what trainingDilation gives for a view trained below its photo's size.
  float dilation = kScreenDilation;

  // Set by the trainer before the first reserve.
  bool exposureRows = false;
  bool depthGuidance = false;
  bool normalGuidance = false;

 private:
  const VulkanContext& context_;
  KernelRegistry& kernels_;
  Transfer transfer_;
  bool training_;
  RadixSorter sorter_;
  Scanner scanner_;
  std::uint64_t splatCapacity_ = 0;
  std::uint64_t pixelCapacity_ = 0;
  std::uint64_t tileCapacity_ = 0;
  std::uint64_t keyCapacity_ = 0;
  std::uint64_t groundTruthBytes_ = 0;
  // Chunk dispatches of the last rasterize(): entries a chunk walks, and how many chunks the
  // longest list may need (the splat count and the key count both bound a tile's list).
  std::uint32_t chunkEntries_ = 0xFFFFFFFFu;
  std::uint32_t chunks_ = 1;

 public:
  // Per splat.
  GpuBuffer scales, opacity, uv, conic, depth, rxy, valid, color, counts;
  GpuBuffer depthKeys, depthVals, depthKeysTmp, depthValsTmp;
  GpuBuffer dUv, dConic, dOpacity, dColor, dScales;  // training
  // Per key and per tile.
  GpuBuffer tileKeys, gaussIds, tileKeysTmp, gaussIdsTmp;
  GpuBuffer tileOffsets;
  // Per pixel.
  GpuBuffer rgb, alpha, transmittance, stopIndex, rgba, rgbaReadback;
  GpuBuffer gtBytes, gtStaging, gt;
  GpuBuffer gradRgb, gradAlpha, dSsim;  // training
  GpuBuffer ssimMap, ssimStackA, ssimStackB, ssimStackC;  // C: training
  GpuBuffer partials, partialsReadback;
  GpuBuffer total;  // 16 bytes, Readback: the key count of the last project
  // Switch-dependent and on-demand buffers.
  GpuBuffer exposureRowsBuffer;  // "exposure_rows"
  GpuBuffer depthRender, depthGrad, zeroAlpha, inverseDepth, dInverseDepth;
  GpuBuffer normalColor, dNormal, normalRender, normalGrad, normalAlphaGrad;
  GpuBuffer skyImage;
  GpuBuffer skyPartials, gridSaved, gridGrad, posePartials;
  GpuBuffer rasterChunks;  // "raster_chunks": indirect group counts of each chunk dispatch
  GpuBuffer rasterCarry;   // "raster_carry": 5 floats a pixel handed between backward chunks

 private:
  GpuBuffer* sortedByDepth_ = &depthVals;
  GpuBuffer* sortedIds_ = &gaussIds;
  GpuBuffer* sortedKeys_ = &tileKeys;
};

}  // namespace vesk::gs
