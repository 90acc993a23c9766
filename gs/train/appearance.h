#pragma once

#include "files/view_camera.h"
#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/gpu_buffer.h"
#include "gs/gpu/kernel_registry.h"

#include <array>
#include <cstdint>
#include <vector>

namespace vesk::gs {

// Layout of the appearance models the trainer owns.
// Exposure: per view gain (3, start 1), offset (3), Adam m (6), v (6), update count (1).
inline constexpr std::uint32_t kExposureRecordFloats = 19;
// Tone grid: per view 8 (brightness) × 16 (rows) × 16 (columns) cells of a 3 × 4 matrix.
inline constexpr std::uint32_t kToneGridFloats = 24576;
inline constexpr std::uint64_t kToneGridBytes = 98304;
// Sky: 16 SH coefficients × R, G, B, coefficient-major.
inline constexpr std::uint32_t kSkyCoefficients = 48;

// Fresh records: identity exposure, identity grids (moments are zero-filled buffers).
std::vector<float> initialExposureRecords(std::size_t views);
std::vector<float> initialToneGrids(std::size_t views);

// The rendered view the corrections act on; the renderer owns these buffers.
struct AppearanceImage {
  GpuBuffer* rgb = nullptr;        // 3 floats a pixel, corrected in place
  GpuBuffer* alpha = nullptr;      // 1 float a pixel
  GpuBuffer* gradRgb = nullptr;    // 3 floats a pixel
  GpuBuffer* gradAlpha = nullptr;  // 1 float a pixel
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::array<float, 3> background{0.0f, 0.0f, 0.0f};  // the step's solid background
};

struct ExposureInputs {
  GpuBuffer* exposure = nullptr;  // kExposureRecordFloats a view
  std::uint32_t view = 0;
  float learningRate = 0.0f;
};

struct ToneGridInputs {
  GpuBuffer* grids = nullptr;  // kToneGridFloats a view, and their two Adam moments
  GpuBuffer* gridsM = nullptr;
  GpuBuffer* gridsV = nullptr;
  std::uint32_t view = 0;
  float learningRate = 0.0f;
  float smoothWeight = 10.0f;
  float biasCorrection1 = 1.0f;      // 1 − 0.9^k, k the view's update count after this one
  float biasCorrection2Sqrt = 1.0f;  // sqrt(1 − 0.999^k)
};

struct SkyInputs {
  GpuBuffer* sky = nullptr;  // kSkyCoefficients floats, and their two Adam moments
  GpuBuffer* skyM = nullptr;
  GpuBuffer* skyV = nullptr;
  float learningRate = 0.005f;      // the three degree-0 coefficients
  float restLearningRate = 0.0005f; // the other 45
  float biasCorrection1 = 1.0f;
  float biasCorrection2Sqrt = 1.0f;
};

// Push constants of the appearance kernels, field for field.
struct ExposureConstants {
  std::uint32_t width, height, view, backgroundOn;
  std::array<float, 3> background;
  float learningRate;
  float unused0, unused1;
  float regularisation;
};
static_assert(sizeof(ExposureConstants) == 44);

struct GridConstants {
  std::uint32_t width, height, view, backgroundOn;
  std::array<float, 3> background;
  std::uint32_t unused;
};
static_assert(sizeof(GridConstants) == 32);

struct GridStepConstants {
  std::uint32_t view;
  float learningRate, smoothWeight, identityWeight, biasCorrection1, biasCorrection2Sqrt;
};
static_assert(sizeof(GridStepConstants) == 24);

struct SkyStepConstants {
  float learningRate, restLearningRate, biasCorrection1, biasCorrection2Sqrt;
  std::uint32_t groups;
};
static_assert(sizeof(SkyStepConstants) == 20);

// The exposure regulariser's pull toward the identity correction.
inline constexpr float kExposureRegularisation = 0.001f;
// The tone grid's pull toward the identity matrix.
inline constexpr float kToneIdentityWeight = 0.0001f;

// All of these record only; the caller submits. Scratch buffers are made on first use and grown
// as needed, so a caller must not let them grow while an earlier recording still uses them.
// A missing or short buffer throws std::logic_error before anything is recorded.

// "exposure_apply": the view's gain and offset on "rgb".
void recordExposureApply(ComputeRecorder& recorder, const AppearanceImage& image,
                         const ExposureInputs& exposure);
// "exposure_backward" then "exposure_step": the record's update, and "grad_rgb" carried back to
// the uncorrected image. rows: "exposure_rows", six floats an image row.
void recordExposureBackward(ComputeRecorder& recorder, const AppearanceImage& image,
                            const ExposureInputs& exposure, GpuBuffer& rows);

// "grid_apply": the view's tone grid on "rgb", the input colours kept in gridSaved.
void recordGridApply(ComputeRecorder& recorder, const AppearanceImage& image,
                     const ToneGridInputs& grid, GpuBuffer& gridSaved);
// Zero "grid_grad", the grid backward variant the registry names, then "grid_step".
void recordGridBackward(ComputeRecorder& recorder, const KernelRegistry& registry,
                        const AppearanceImage& image, const ToneGridInputs& grid,
                        GpuBuffer& gridSaved, GpuBuffer& gridGrad);

// "sky_backward" then "sky_step". skyImage: the sky colour of each pixel from the composite.
void recordSkyBackward(ComputeRecorder& recorder, const AppearanceImage& image,
                       const ViewCamera& camera, const SkyInputs& sky, const GpuBuffer& skyImage,
                       GpuBuffer& skyPartials);

// The three models of one step and the renderer's scratch buffers they use. A model is on when
// its buffers are given: exposure with its record buffer and exposureRows, the tone grid with
// all three grid buffers, the sky with all three sky buffers and a sky image.
struct AppearanceInputs {
  ExposureInputs exposure;
  ToneGridInputs toneGrid;
  SkyInputs sky;
};
struct AppearanceScratch {
  GpuBuffer* exposureRows = nullptr;  // "exposure_rows"
  GpuBuffer* gridSaved = nullptr;     // "grid_saved", made on demand
  GpuBuffer* gridGrad = nullptr;      // "grid_grad", made on demand
  GpuBuffer* skyPartials = nullptr;   // "sky_partials", made on demand
  const GpuBuffer* skyImage = nullptr;  // "sky_image" of the sky composite
};
bool exposureOn(const AppearanceInputs& inputs, const AppearanceScratch& scratch);
bool toneGridOn(const AppearanceInputs& inputs, const AppearanceScratch& scratch);
bool skyOn(const AppearanceInputs& inputs, const AppearanceScratch& scratch);

// Before the loss: exposure, then the tone grid, on "rgb".
void recordAppearanceApply(ComputeRecorder& recorder, const AppearanceImage& image,
                           const AppearanceInputs& inputs, const AppearanceScratch& scratch);
// After the loss gradient: the exposure, tone-grid and sky gradients and steps, in that order,
// each carrying "grad_rgb" and "grad_alpha" back through its correction.
void recordAppearanceBackward(ComputeRecorder& recorder, const KernelRegistry& registry,
                              const AppearanceImage& image, const ViewCamera& camera,
                              const AppearanceInputs& inputs, const AppearanceScratch& scratch);

// Makes buffer anew, device-local with that name, when it holds fewer than bytes.
void ensureScratch(const VulkanContext& context, GpuBuffer& buffer, std::uint64_t bytes,
                   const char* name);

}  // namespace vesk::gs
