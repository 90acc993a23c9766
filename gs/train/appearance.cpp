/*
 * Records the compute passes that correct a rendered image per view, by exposure and tone grid,
 * and the passes that turn image gradients into updates of the exposure, tone-grid and sky
 * parameters. Buffers are checked on the host first, so a missing or short one throws
 * std::logic_error before the pass that needs it is recorded. The two entry points at the end pick
 * the corrections whose buffers are present. The tone grid's apply pass must come before its
 * backward pass, which reads the buffer filled there.
 */
#include "gs/train/appearance.h"

#include <stdexcept>
#include <string>

namespace vesk::gs {
namespace {

// Null and empty buffers are reported by role, since they may have no name to show; a short one is
// reported by its own name with both sizes. A larger buffer passes, so buffers can be reused for
// smaller images.
GpuBuffer& require(GpuBuffer* buffer, std::uint64_t bytes, const char* role) {
  if (buffer == nullptr || buffer->empty())
    throw std::logic_error(std::string("appearance buffer '") + role + "' is not allocated");
  if (buffer->size() < bytes)
    throw std::logic_error("appearance buffer '" + buffer->name() + "' holds " +
                           std::to_string(buffer->size()) + " bytes, " + std::to_string(bytes) +
                           " are needed");
  return *buffer;
}

std::uint64_t pixelsOf(const AppearanceImage& image) {
  if (image.width == 0 || image.height == 0)
    throw std::logic_error("appearance correction of an image without pixels");
  // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits.
  return std::uint64_t{image.width} * image.height;
}

// Colours take three floats per pixel (12 bytes) and alpha one (4 bytes). Apply passes need rgb
// alone; backward passes also need alpha and both gradients.
void requireImage(const AppearanceImage& image, bool gradients) {
  const std::uint64_t P = pixelsOf(image);
  require(image.rgb, 12 * P, "rgb");
  if (!gradients) return;
  require(image.alpha, 4 * P, "alpha");
  require(image.gradRgb, 12 * P, "grad_rgb");
  require(image.gradAlpha, 4 * P, "grad_alpha");
}

// Written as a negated equality so that a NaN component counts as a background, while -0.0 does
// not.
std::uint32_t backgroundOn(const std::array<float, 3>& background) {
  for (float c : background)
    if (!(c == 0.0f)) return 1;
  return 0;
}

GridConstants gridConstants(const AppearanceImage& image) {
  return GridConstants{image.width, image.height, 0, backgroundOn(image.background),
                       image.background, 0};
}

const VulkanContext& contextOf(const GpuBuffer& buffer) {
  if (buffer.context() == nullptr) throw std::logic_error("appearance buffer without a context");
  return *buffer.context();
}

// The view's block of a per-view tone-grid buffer.
ComputeBinding gridBlock(GpuBuffer* buffer, std::uint32_t view, const char* role) {
  // Requires room up to the end of this view's block, not for all views: view 2 needs three blocks
  // and binds the third.
  GpuBuffer& whole = require(buffer, kToneGridBytes * (std::uint64_t{view} + 1), role);
  return ComputeBinding(whole, kToneGridBytes * view, kToneGridBytes);
}

// The sky kernels' camera block: rotation rows with the translation, intrinsics, size.
struct SkyCameraConstants {
  std::array<float, 4> row0, row1, row2, intrinsics;
  std::array<std::uint32_t, 4> size;
};
// The struct is handed to the kernel as raw bytes, so its size is pinned: four rows of 16 bytes
// plus 16 for the size make 80.
static_assert(sizeof(SkyCameraConstants) == 80);

}  // namespace

// Each record starts with three ones and is zero in the rest. Zero views give an empty vector.
std::vector<float> initialExposureRecords(std::size_t views) {
  std::vector<float> records(views * kExposureRecordFloats, 0.0f);
  for (std::size_t v = 0; v < views; ++v)
    for (int c = 0; c < 3; ++c) records[v * kExposureRecordFloats + c] = 1.0f;
  return records;
}

std::vector<float> initialToneGrids(std::size_t views) {
  std::vector<float> grids(views * kToneGridFloats, 0.0f);
  // Every 12 floats form a 3x4 matrix stored by rows; ones at 0, 5 and 10 sit on its diagonal, so
  // each starts as the identity with a zero fourth column.
  for (std::size_t i = 0; i < grids.size(); i += 12) {
    grids[i] = 1.0f;
    grids[i + 5] = 1.0f;
    grids[i + 10] = 1.0f;
  }
  return grids;
}

// Grows only, and a replacement does not carry the old contents over. It therefore suits buffers
// that are written before they are read.
void ensureScratch(const VulkanContext& context, GpuBuffer& buffer, std::uint64_t bytes,
                   const char* name) {
  if (!buffer.empty() && buffer.size() >= bytes) return;
  buffer = GpuBuffer(context, bytes, BufferKind::Device, name);
}

void recordExposureApply(ComputeRecorder& recorder, const AppearanceImage& image,
                         const ExposureInputs& exposure) {
  requireImage(image, false);
  const std::uint64_t P = pixelsOf(image);
  // The size check runs to the end of this view's record; adding 1ull makes the sum 64-bit, so the
  // largest view index cannot wrap to 0.
  GpuBuffer& records =
      require(exposure.exposure, 4ull * kExposureRecordFloats * (exposure.view + 1ull), "exposure");
  const std::uint32_t push[2] = {static_cast<std::uint32_t>(P), exposure.view};
  recorder.dispatch("exposure_apply", {*image.rgb, records}, push, 8, P);
}

void recordExposureBackward(ComputeRecorder& recorder, const AppearanceImage& image,
                            const ExposureInputs& exposure, GpuBuffer& rows) {
  requireImage(image, true);
  GpuBuffer& records =
      require(exposure.exposure, 4ull * kExposureRecordFloats * (exposure.view + 1ull), "exposure");
  // Six floats per image row. Unlike the tone-grid scratch, this buffer is not grown here, so the
  // caller must have allocated it.
  require(&rows, 24ull * image.height, "exposure_rows");
  const ExposureConstants push{image.width, image.height, exposure.view,
                               backgroundOn(image.background), image.background,
                               exposure.learningRate, 0.0f, 0.0f, kExposureRegularisation};
  recorder.dispatch("exposure_backward",
                    {*image.rgb, *image.gradRgb, *image.alpha, *image.gradAlpha, records, rows},
                    &push, sizeof push, image.height);
  // One group suffices because the row pass has already left its results in rows. Both kernels
  // receive the same constants, including the view whose record is meant.
  recorder.dispatchGroups("exposure_step", {rows, records}, &push, sizeof push, 1, 1, 1);
}

void recordGridApply(ComputeRecorder& recorder, const AppearanceImage& image,
                     const ToneGridInputs& grid, GpuBuffer& gridSaved) {
  requireImage(image, false);
  const ComputeBinding block = gridBlock(grid.grids, grid.view, "tone grids");
  // Sized like rgb, and kept for recordGridBackward, which binds it again.
  ensureScratch(contextOf(*image.rgb), gridSaved, 12 * pixelsOf(image), "grid_saved");
  const GridConstants push = gridConstants(image);
  // Rounded up so that partial 16-pixel tiles at the right and bottom edges are covered: 1920 x
  // 1080 gives 120 x 68 groups.
  recorder.dispatchGroups("grid_apply", {*image.rgb, gridSaved, block}, &push, sizeof push,
                          (image.width + 15) / 16, (image.height + 15) / 16, 1);
}

void recordGridBackward(ComputeRecorder& recorder, const KernelRegistry& registry,
                        const AppearanceImage& image, const ToneGridInputs& grid,
                        GpuBuffer& gridSaved, GpuBuffer& gridGrad) {
  requireImage(image, true);
  const ComputeBinding block = gridBlock(grid.grids, grid.view, "tone grids");
  const ComputeBinding blockM = gridBlock(grid.gridsM, grid.view, "tone grids.m");
  const ComputeBinding blockV = gridBlock(grid.gridsV, grid.view, "tone grids.v");
  // Checked rather than grown: a fresh buffer would lack the contents saved by recordGridApply for
  // this image.
  require(&gridSaved, 12 * pixelsOf(image), "grid_saved");
  ensureScratch(contextOf(*image.rgb), gridGrad, kToneGridBytes, "grid_grad");

  // Cleared because the scratch is reused and would otherwise still hold the gradient of an
  // earlier pass.
  recorder.fill(gridGrad, 0, kToneGridBytes);
  const GridConstants push = gridConstants(image);
  recorder.dispatchGroups(registry.gridBackwardKernel(),
                          {gridSaved, *image.gradRgb, *image.alpha, *image.gradAlpha, block,
                           gridGrad},
                          &push, sizeof push, (image.width + 15) / 16, (image.height + 15) / 16, 1);
  const GridStepConstants step{0, grid.learningRate, grid.smoothWeight, kToneIdentityWeight,
                               grid.biasCorrection1, grid.biasCorrection2Sqrt};
  recorder.dispatchGroups("grid_step", {block, blockM, blockV, gridGrad}, &step, sizeof step,
                          kToneGridFloats / 256, 1, 1);
}

void recordSkyBackward(ComputeRecorder& recorder, const AppearanceImage& image,
                       const ViewCamera& camera, const SkyInputs& sky, const GpuBuffer& skyImage,
                       GpuBuffer& skyPartials) {
  requireImage(image, true);
  const std::uint64_t P = pixelsOf(image);
  // The kernel gets the camera's intrinsics together with the image's size, so the two must
  // describe the same pixel grid.
  if (camera.width != static_cast<std::int32_t>(image.width) ||
      camera.height != static_cast<std::int32_t>(image.height))
    throw std::logic_error("sky gradient of a camera whose size is not the image's");
  GpuBuffer& coefficients = require(sky.sky, 4 * kSkyCoefficients, "sky");
  GpuBuffer& m = require(sky.skyM, 4 * kSkyCoefficients, "sky.m");
  GpuBuffer& v = require(sky.skyV, 4 * kSkyCoefficients, "sky.v");
  // The cast only satisfies require's parameter type; the result is dropped and the image is not
  // modified.
  require(const_cast<GpuBuffer*>(&skyImage), 12 * P, "sky_image");
  // One set of partial sums per 256 pixels, rounded up: 1,000,000 pixels give 3907 sets. The same
  // count goes to sky_step below, so it knows how many sets to read.
  const std::uint64_t groups = (P + 255) / 256;
  ensureScratch(contextOf(*image.rgb), skyPartials, 4ull * kSkyCoefficients * groups,
                "sky_partials");

  // The rotation is stored by rows, and each translation component becomes the fourth element of
  // its row.
  const std::array<float, 9>& R = camera.rotation;
  const std::array<float, 3>& t = camera.translation;
  const SkyCameraConstants push{{R[0], R[1], R[2], t[0]},
                                {R[3], R[4], R[5], t[1]},
                                {R[6], R[7], R[8], t[2]},
                                {camera.fx, camera.fy, camera.cx, camera.cy},
                                {image.width, image.height, 0, 0}};
  recorder.dispatch("sky_backward",
                    {*image.gradRgb, *image.alpha, *image.gradAlpha, skyImage, skyPartials}, &push,
                    sizeof push, P);
  const SkyStepConstants step{sky.learningRate, sky.restLearningRate, sky.biasCorrection1,
                              sky.biasCorrection2Sqrt, static_cast<std::uint32_t>(groups)};
  recorder.dispatchGroups("sky_step", {coefficients, m, v, skyPartials}, &step, sizeof step, 1, 1,
                          1);
}

// Also asks for the scratch rows that only the backward pass uses, so apply and backward always
// agree on whether exposure is active.
bool exposureOn(const AppearanceInputs& inputs, const AppearanceScratch& scratch) {
  return inputs.exposure.exposure != nullptr && scratch.exposureRows != nullptr;
}

// One null pointer among the five switches the tone grid off silently, whereas a buffer that is
// present but empty or too small throws later in require.
bool toneGridOn(const AppearanceInputs& inputs, const AppearanceScratch& scratch) {
  const ToneGridInputs& g = inputs.toneGrid;
  return g.grids != nullptr && g.gridsM != nullptr && g.gridsV != nullptr &&
         scratch.gridSaved != nullptr && scratch.gridGrad != nullptr;
}

// An empty sky image also counts as off here, rather than as an error.
bool skyOn(const AppearanceInputs& inputs, const AppearanceScratch& scratch) {
  const SkyInputs& s = inputs.sky;
  return s.sky != nullptr && s.skyM != nullptr && s.skyV != nullptr &&
         scratch.skyPartials != nullptr && scratch.skyImage != nullptr && !scratch.skyImage->empty();
}

// The sky has no pass here; in this code it takes part only in the backward step.
void recordAppearanceApply(ComputeRecorder& recorder, const AppearanceImage& image,
                           const AppearanceInputs& inputs, const AppearanceScratch& scratch) {
  if (exposureOn(inputs, scratch)) recordExposureApply(recorder, image, inputs.exposure);
  if (toneGridOn(inputs, scratch)) recordGridApply(recorder, image, inputs.toneGrid, *scratch.gridSaved);
}

void recordAppearanceBackward(ComputeRecorder& recorder, const KernelRegistry& registry,
                              const AppearanceImage& image, const ViewCamera& camera,
                              const AppearanceInputs& inputs, const AppearanceScratch& scratch) {
  if (exposureOn(inputs, scratch))
    recordExposureBackward(recorder, image, inputs.exposure, *scratch.exposureRows);
  if (toneGridOn(inputs, scratch))
    recordGridBackward(recorder, registry, image, inputs.toneGrid, *scratch.gridSaved,
                       *scratch.gridGrad);
  if (skyOn(inputs, scratch))
    recordSkyBackward(recorder, image, camera, inputs.sky, *scratch.skyImage, *scratch.skyPartials);
}

}  // namespace vesk::gs
