#pragma once

#include "core/progress.h"
#include "core/technique.h"
#include "files/scene_look.h"
#include "files/view_camera.h"
#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/gpu_buffer.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/vulkan_context.h"
#include "gs/train/dataset.h"
#include "gs/train/renderer.h"
#include "files/splat_params.h"
#include "gs/train/trainer_options.h"
#include "mesh/mesh_builders.h"
#include "mesh/mesh_options.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What a trained run hands on: held-out scores, the splat files, per-view exposure corrections,
// the camera-refinement summary, viewer previews and the mesh builders' inputs. Everything runs
// on the thread that owns the trainer, between steps or after the last one.
namespace vesk::gs {

class Trainer;

struct HeldOutScores {
  float psnr = 0.0f;  // dB, mean over the views
  float ssim = 0.0f;
  float l1 = 0.0f;
  std::int32_t views = 0;
};

// One training view's colour correction, made from its learned gains and offsets.
struct ExposureCorrection {
  std::string imageName;
  SceneLook look;
};

// How far camera refinement moved one training view.
struct CameraRefinementEntry {
  std::string imageName;
  double degrees = 0.0;  // rotation angle of the learned pose change
  double length = 0.0;   // translation length, in the solve's units
};

// The trainer's learned extras that the exports read. A null or empty member means the run
// does not learn it.
struct TrainerExtras {
  GpuBuffer* exposure = nullptr;                  // views × 19 floats, gains then offsets first
  const GpuBuffer* sky = nullptr;                 // 48 coefficients
  const std::vector<float>* poseDeltas = nullptr;  // 6 a view: rotation vector, then translation
  std::optional<std::int32_t> shDegreeFloor;      // set when continuing from a checkpoint
};

// The cameras of the training views, then of the held-out views, in dataset order.
std::vector<ViewCamera> allViewCameras(const Dataset& dataset);

// The SH degree a model trained for that many steps renders with.
std::int32_t finishedShDegree(std::int32_t step, const TrainerOptions& options,
                              std::optional<std::int32_t> floor);

// Bakes the per-splat 3D filter (one deviation a splat) into the scales and opacities, so the
// unfiltered splats look as the filtered ones did in training.
void bakeFilter3D(SplatParams& splats, const std::vector<float>& filter);

// The splat PLY's comment text: "Quillane <technique> iteration <step>", then the look's lines
// when it is not the default look, then the sky's line (already in the look) when given.
std::string plyCommentText(Technique technique, std::int32_t step, const SceneLook& look,
                           const std::vector<float>* sky);

// One correction a training view from the downloaded exposure records (views × 19 floats).
std::vector<ExposureCorrection> exposureCorrectionsFrom(const Dataset& dataset,
                                                        const std::vector<float>& exposure);

// One entry a training view from the pose changes (6 floats a view); empty when there are none.
std::vector<CameraRefinementEntry> cameraRefinementFrom(const Dataset& dataset,
                                                        const std::vector<float>& poseDeltas);

// The exports of one trainer. Holds its own render-only renderer for previews and a scoring
// renderer for the held-out views; the context, the registry and the trainer must outlive it.
class TrainerExports {
 public:
  TrainerExports(const VulkanContext& context, KernelRegistry& kernels, Trainer& trainer,
                 const TrainerExtras& extras);
  ~TrainerExports();
  TrainerExports(const TrainerExports&) = delete;
  TrainerExports& operator=(const TrainerExports&) = delete;

  // Mean PSNR, SSIM and L1 over the dataset's held-out views; zeros without any.
  HeldOutScores evaluateHeldOut();
  // The live splats with the exposure folded in and the 3D filter baked in.
  SplatParams splatsForExport();
  void exportPly(const std::string& path, const SceneLook& look);
  void exportSplat(const std::string& path, const SceneLook& look);
  // Empty without exposure compensation or without training views.
  std::vector<ExposureCorrection> exposureCorrections();
  std::vector<CameraRefinementEntry> cameraRefinementSummary() const;
  // The model as exported, seen from camera through the trainer's look: W·H packed RGBA8
  // pixels, valid until the next call. dilation: as a viewer draws (the default), or a
  // training view's own (trainingDilation) to see it as training did.
  const std::uint32_t* renderView(const ViewCamera& camera, float dilation = kScreenDilation);

  ColliderMesh buildCollider(const ColliderOptions& options, const ProgressCallback& progress,
                             const CancelCheck& cancelled);
  std::optional<TexturedMesh> buildTexturedMesh(const TexturedMeshOptions& options, const ProgressCallback& progress,
                                 const CancelCheck& cancelled);

  // Lets go of the renderers; the next preview or score makes them again.
  void releaseRenderers();

 private:
  void normaliseExposure();
  std::int32_t shDegree() const;
  const float* background() const;
  ComputeMeshBuffers meshSource(const SplatParams& splats, std::int32_t degree) const;

  const VulkanContext& context_;
  KernelRegistry& kernels_;
  Trainer& trainer_;
  TrainerExtras extras_;
  std::unique_ptr<ComputeRecorder> recorder_;
  std::unique_ptr<Renderer> viewRenderer_;
};

}  // namespace vesk::gs
