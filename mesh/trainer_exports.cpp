/*
 * Reads a trainer's model and learned extras back out as scores, splat files, per-view summaries,
 * previews and mesh inputs. The scores, splat files, exposure corrections and meshes first run
 * normaliseExposure on the GPU buffers and only then render or download, so that step has to stay
 * in front. Splat edits are made on downloaded copies, so an export's filter and look do not reach
 * the trainer's model. The recorder is made on first use and shared by scoring and previews;
 * scoring borrows the training renderer, while previews have their own.
 */
#include "mesh/trainer_exports.h"

#include "platform/error.h"
#include "files/look_files.h"
#include "files/splat_file.h"
#include "gs/train/photometric_loss.h"
#include "gs/train/trainer.h"
#include "gs/train/upkeep.h"

#include <algorithm>
#include <cmath>

namespace vesk::gs {

namespace {

// The stride of the exposure buffer; only the first six floats of a record are read here.
constexpr std::uint64_t kExposureFloats = 19;  // per view
constexpr std::uint64_t kSkyFloats = 48;

// Negative sizes count as zero, and widening before the product keeps large images from
// overflowing 32 bits.
std::uint64_t pixelsOf(const ViewCamera& camera) {
  return static_cast<std::uint64_t>(std::max(0, camera.width)) *
         static_cast<std::uint64_t>(std::max(0, camera.height));
}

}  // namespace

// Training views come first, so a training view keeps the same index here as in dataset.training.
std::vector<ViewCamera> allViewCameras(const Dataset& dataset) {
  std::vector<ViewCamera> cameras;
  cameras.reserve(dataset.training.size() + dataset.heldOut.size());
  for (const auto& view : dataset.training) cameras.push_back(view->camera);
  for (const auto& view : dataset.heldOut) cameras.push_back(view->camera);
  return cameras;
}

// One degree is unlocked per interval, up to the option's degree: step 2500 with an interval of
// 1000 and degree 3 gives 2. The floor is applied last, so it can lift the result even above the
// option. An interval of zero or less means the full degree from the start.
std::int32_t finishedShDegree(std::int32_t step, const TrainerOptions& options,
                              std::optional<std::int32_t> floor) {
  std::int32_t degree = options.shDegree;
  if (options.shDegreeInterval > 0) {
    degree = std::min(std::max(0, step) / options.shDegreeInterval, options.shDegree);
  }
  if (floor) degree = std::max(degree, *floor);
  return degree;
}

// Scales are stored as logarithms and opacity as a logit, so each is decoded, changed and encoded
// again. Changes splats in place, and a second call would widen them again; splatsForExport
// therefore starts from a fresh download.
void bakeFilter3D(SplatParams& splats, const std::vector<float>& filter) {
  const std::size_t n = std::min(static_cast<std::size_t>(std::max<std::int64_t>(0, splats.count)), filter.size());
  std::vector<float>& scales = splats.scales();
  std::vector<float>& opacity = splats.opacity();
  for (std::size_t i = 0; i < n; ++i) {
    const double f = filter[i];
    double ratio = 1.0;
    for (std::size_t k = 0; k < 3; ++k) {
      const double s = std::exp(static_cast<double>(scales[3 * i + k]));
      // Blurring a Gaussian with another adds their variances: a deviation of 0.03 with a filter
      // of 0.04 becomes 0.05.
      const double filtered = std::sqrt(s * s + f * f);
      scales[3 * i + k] = static_cast<float>(std::log(filtered));
      // Widening spreads the same mass, so opacity falls by s / filtered on each axis. With 0.03
      // to 0.05 on all three the ratio is 0.6³ = 0.216, and an opacity of 0.5 becomes 0.108.
      ratio *= s / filtered;
    }
    // The clamp keeps a away from 0 and 1, where the logit on the next line would be infinite.
    const double a = std::clamp(1.0 / (1.0 + std::exp(-static_cast<double>(opacity[i]))) * ratio, 1e-6, 0.999999);
    opacity[i] = static_cast<float>(std::log(a / (1.0 - a)));
  }
}

std::string plyCommentText(Technique technique, std::int32_t step, const SceneLook& look,
                           const std::vector<float>* sky) {
  std::string text = "Quillane " + techniqueName(technique) + " iteration " + std::to_string(step);
  // Every line of a PLY header needs its own keyword, so each added part starts a new line with
  // "comment".
  if (!(look == SceneLook{})) text += "\ncomment " + lookComments(look);
  if (sky) text += "\ncomment " + skyComment(*sky);
  return text;
}

std::vector<ExposureCorrection> exposureCorrectionsFrom(const Dataset& dataset,
                                                        const std::vector<float>& exposure) {
  std::vector<ExposureCorrection> corrections;
  // Limited to whole records and known views: a trailing partial record is ignored, and held-out
  // views get no entry.
  const std::size_t views = std::min(dataset.training.size(), exposure.size() / kExposureFloats);
  corrections.reserve(views);
  for (std::size_t v = 0; v < views; ++v) {
    // Record v starts at float 19 · v, so view 2 begins at 38: three gains, then three offsets.
    const float* record = exposure.data() + v * kExposureFloats;
    corrections.push_back({dataset.training[v]->name,
                           SceneLook::fromGainOffset({record[0], record[1], record[2]},
                                                     {record[3], record[4], record[5]})});
  }
  return corrections;
}

std::vector<CameraRefinementEntry> cameraRefinementFrom(const Dataset& dataset,
                                                        const std::vector<float>& poseDeltas) {
  std::vector<CameraRefinementEntry> entries;
  const std::size_t views = std::min(dataset.training.size(), poseDeltas.size() / 6);
  entries.reserve(views);
  for (std::size_t v = 0; v < views; ++v) {
    const float* d = poseDeltas.data() + 6 * v;
    // A rotation vector's length is its angle in radians: (0.03, 0, 0.04) gives 0.05, reported as
    // about 2.86 degrees.
    const double angle = std::sqrt(double(d[0]) * d[0] + double(d[1]) * d[1] + double(d[2]) * d[2]);
    const double length = std::sqrt(double(d[3]) * d[3] + double(d[4]) * d[4] + double(d[5]) * d[5]);
    entries.push_back({dataset.training[v]->name, angle * 180.0 / 3.14159265358979, length});
  }
  return entries;
}

TrainerExports::TrainerExports(const VulkanContext& context, KernelRegistry& kernels, Trainer& trainer,
                               const TrainerExtras& extras)
    : context_(context), kernels_(kernels), trainer_(trainer), extras_(extras) {}

TrainerExports::~TrainerExports() = default;

// Drops the preview renderer and keeps the recorder. Treat a pixel pointer from renderView as dead
// after this call.
void TrainerExports::releaseRenderers() {
  viewRenderer_.reset();
}

void TrainerExports::normaliseExposure() {
  if (!extras_.exposure || extras_.exposure->empty()) return;
  // The gs:: is needed: inside the class the plain name finds this member, not the free function.
  // Both the exposure buffer and the model are handed over to be changed.
  gs::normaliseExposure(trainer_.transfer(), *extras_.exposure, trainer_.dataset().training.size(),
                        trainer_.model());
}

std::int32_t TrainerExports::shDegree() const {
  return finishedShDegree(trainer_.stepsTaken(), trainer_.options(), extras_.shDegreeFloor);
}

const float* TrainerExports::background() const { return trainer_.options().background.data(); }

// Renders each held-out view with the final degree and its own training dilation, then averages
// the per-view figures. The trainer's renderer is left holding the last view's image and dilation.
HeldOutScores TrainerExports::evaluateHeldOut() {
  const Dataset& dataset = trainer_.dataset();
  HeldOutScores scores;
  if (dataset.heldOut.empty()) return scores;
  normaliseExposure();

  const VulkanContext& context = context_;
  if (!recorder_) recorder_ = std::make_unique<ComputeRecorder>(context, kernels_);
  // The training renderer, already counted in the memory budget; the run's steps are over.
  Renderer& renderer = trainer_.trainingRenderer();
  const ModelBuffers& model = trainer_.model();
  const std::uint32_t n = static_cast<std::uint32_t>(model.count);
  const std::int32_t degree = shDegree();
  // An empty sky buffer is passed as null, the same as a run without a sky.
  const GpuBuffer* sky = extras_.sky && !extras_.sky->empty() ? extras_.sky : nullptr;

  double psnr = 0.0, ssim = 0.0, l1 = 0.0;
  for (const auto& view : dataset.heldOut) {
    const ViewCamera& camera = view->camera;
    // Repeated for each view because held-out images may differ in size.
    renderer.reserve(model.capacity, pixelsOf(camera), tilesAcross(camera), tilesDown(camera));
    renderer.setGroundTruth(view->image);
    renderer.dilation = trainingDilation(view->photoScale);
    const std::uint32_t keys = renderer.project(*recorder_, model, n, camera, degree);
    renderer.rasterize(*recorder_, model, n, camera, keys, background(), sky);
    renderer.loss(*recorder_, camera);
    // The loss figures are read back on the next line, so the recorded work must have finished by
    // then.
    recorder_->submitAndWait();
    const std::array<double, 3> means = renderer.lossMeans(camera);
    l1 += means[0];
    ssim += means[2];
    // PSNR is taken per view and then averaged, which is not the PSNR of the pooled error: views
    // at 20 and 40 dB score 30, while their mean error would give about 23.
    psnr += psnrFromMse(means);
  }
  const double views = static_cast<double>(dataset.heldOut.size());
  scores.psnr = static_cast<float>(psnr / views);
  scores.ssim = static_cast<float>(ssim / views);
  scores.l1 = static_cast<float>(l1 / views);
  scores.views = static_cast<std::int32_t>(dataset.heldOut.size());
  return scores;
}

// The exposure step changes the model on the GPU, so it has to come before the download. The
// filter is then baked into the downloaded copy alone.
SplatParams TrainerExports::splatsForExport() {
  normaliseExposure();
  ModelBuffers& model = trainer_.model();
  SplatParams splats = downloadLiveSplats(trainer_.transfer(), model, trainer_.options().shDegree);
  if (model.filter3dEnabled && !model.filter3d.empty() && splats.count > 0) {
    bakeFilter3D(splats, trainer_.transfer().downloadFloats(model.filter3d, static_cast<std::uint64_t>(splats.count)));
  }
  return splats;
}

void TrainerExports::exportPly(const std::string& path, const SceneLook& look) {
  SplatParams splats = splatsForExport();
  SceneLook::applyToSplats(look, splats);
  std::optional<std::vector<float>> sky;
  if (extras_.sky && !extras_.sky->empty()) {
    // The sky gets the same look as the splats, so that the coefficients in the file's comment
    // match the colours beside them.
    sky = SceneLook::applyToSky(look, trainer_.transfer().downloadFloats(*extras_.sky, kSkyFloats));
  }
  writeSplatPly(path, splats,
                plyCommentText(trainer_.options().technique, trainer_.stepsTaken(), look, sky ? &*sky : nullptr));
}

// This writer is given the splats alone, so the look survives only as applied to them and the sky
// is not written.
void TrainerExports::exportSplat(const std::string& path, const SceneLook& look) {
  SplatParams splats = splatsForExport();
  SceneLook::applyToSplats(look, splats);
  writeSplatFile(path, splats);
}

std::vector<ExposureCorrection> TrainerExports::exposureCorrections() {
  const std::uint64_t views = trainer_.dataset().training.size();
  // Checked before any GPU work, so a run without exposure or training views does no download.
  if (!extras_.exposure || extras_.exposure->empty() || views == 0) return {};
  normaliseExposure();
  return exposureCorrectionsFrom(trainer_.dataset(),
                                 trainer_.transfer().downloadFloats(*extras_.exposure, views * kExposureFloats));
}

// Needs no GPU work, since the pose changes are already in host memory.
std::vector<CameraRefinementEntry> TrainerExports::cameraRefinementSummary() const {
  if (!extras_.poseDeltas || extras_.poseDeltas->empty()) return {};
  return cameraRefinementFrom(trainer_.dataset(), *extras_.poseDeltas);
}

// Draws with a renderer of its own, so previews leave the training renderer's reserved sizes and
// dilation untouched. Both it and the recorder are created on the first call.
const std::uint32_t* TrainerExports::renderView(const ViewCamera& camera, float dilation) {
  const VulkanContext& context = context_;
  if (!recorder_) recorder_ = std::make_unique<ComputeRecorder>(context, kernels_);
  if (!viewRenderer_) viewRenderer_ = std::make_unique<Renderer>(context, kernels_, false);
  const ModelBuffers& model = trainer_.model();
  const std::uint32_t n = static_cast<std::uint32_t>(model.count);
  viewRenderer_->reserve(model.capacity, pixelsOf(camera), tilesAcross(camera), tilesDown(camera));
  viewRenderer_->dilation = dilation;
  const GpuBuffer* sky = extras_.sky && !extras_.sky->empty() ? extras_.sky : nullptr;
  const std::uint32_t keys = viewRenderer_->project(*recorder_, model, n, camera, shDegree());
  viewRenderer_->rasterize(*recorder_, model, n, camera, keys, background(), sky);
  // Converts what rasterize has just recorded, so it must follow it; the pixels may be read only
  // after the submit has been waited for.
  viewRenderer_->toRgba8(*recorder_, camera, &trainer_.look);
  recorder_->submitAndWait();
  return viewRenderer_->rgbaPixels();
}

// The result points at splats, the model, the context and the registry without owning them. The
// caller must keep splats alive for as long as the source is in use, so never pass a temporary.
ComputeMeshBuffers TrainerExports::meshSource(const SplatParams& splats, std::int32_t degree) const {
  ComputeMeshBuffers source;
  source.context = &context_;
  source.kernels = &kernels_;
  source.model = &trainer_.model();
  source.splats = &splats;
  source.cameras = allViewCameras(trainer_.dataset());
  source.shDegree = degree;
  source.background = trainer_.options().background;
  return source;
}

ColliderMesh TrainerExports::buildCollider(const ColliderOptions& options, const ProgressCallback& progress,
                                           const CancelCheck& cancelled) {
  normaliseExposure();
  const SplatParams splats = downloadLiveSplats(trainer_.transfer(), trainer_.model(), trainer_.options().shDegree);
  // Degree 0 leaves out the view-dependent colour terms, as a collider carries only geometry.
  const ComputeMeshBuffers source = meshSource(splats, 0);
  return buildColliderMesh(source, options, progress, cancelled);
}

std::optional<TexturedMesh> TrainerExports::buildTexturedMesh(const TexturedMeshOptions& options, const ProgressCallback& progress,
                                               const CancelCheck& cancelled) {
  normaliseExposure();
  const SplatParams splats = downloadLiveSplats(trainer_.transfer(), trainer_.model(), trainer_.options().shDegree);
  // Uses the degree the model has reached, so the baked colours come from the same harmonics as
  // the scores and previews.
  const ComputeMeshBuffers source = meshSource(splats, shDegree());
  // Qualified because the member of the same name would otherwise be found instead of the free
  // builder.
  return gs::buildTexturedMesh(source, options, progress, cancelled);
}

}  // namespace vesk::gs
