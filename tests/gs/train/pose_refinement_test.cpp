/*
 * Checks the six-number camera correction from both ends: the CPU functions that apply and
 * schedule it, and the GPU step that learns it. The fixture runs one project, rasterize and
 * loss-and-backward pass against a zeroed buffer of three pose records, then reads the middle
 * record back. The gradient recovered from that record is compared with differences of the CPU
 * reference loss, taken by moving the camera through refinedCamera. The two sides therefore agree
 * only if the GPU's gradient uses the same parameters, in the same order, as refinedCamera.
 */
#include "gs/train/pose_refinement.h"

#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/transfer.h"
#include "gs/gpu/vulkan_context.h"
#include "gs/train/model_buffers.h"
#include "gs/train/renderer.h"
#include "selfcheck/reference_renderer.h"
#include "selfcheck/synthetic_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace vesk::gs {
namespace {

TEST(RefinedCamera, MovesTheSolvedCameraByTheCorrection) {
  ViewCamera camera;
  camera.width = 64;
  camera.height = 48;
  camera.fx = camera.fy = 50;
  camera.rotation = {0, 0, 1, 1, 0, 0, 0, 1, 0};
  camera.translation = {0.5f, -1, 2};
  EXPECT_EQ(refinedCamera(camera, {0, 0, 0, 0, 0, 0}), camera);

  // A turn too small to count: the translation alone moves the camera.
  const ViewCamera shifted = refinedCamera(camera, {1e-10f, 0, 0, 0.1f, 0, -0.2f});
  // Exact equality shows the turn is skipped, not merely small: applied, it would put about 1e-10
  // into entries of this matrix that are 0.
  EXPECT_EQ(shifted.rotation, camera.rotation);
  EXPECT_FLOAT_EQ(shifted.translation[0], 0.6f);
  EXPECT_FLOAT_EQ(shifted.translation[1], -1.0f);
  EXPECT_FLOAT_EQ(shifted.translation[2], 1.8f);

  // A quarter turn about the camera's z axis: camera x becomes y, y becomes −x.
  const float q = static_cast<float>(M_PI / 2);
  // The correction acts on the camera's side, so it turns the translation too: (0.5, -1, 2)
  // becomes (1, 0.5, 2), and the new first row is minus the old second one.
  const ViewCamera turned = refinedCamera(camera, {0, 0, q, 0, 0, 0});
  const float expectedR[9] = {-1, 0, 0, 0, 0, 1, 0, 1, 0};
  const float expectedT[3] = {1, 0.5f, 2};
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(turned.rotation[k], expectedR[k], 1e-6) << k;
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(turned.translation[k], expectedT[k], 1e-6) << k;
}

TEST(PoseRefinementStart, StartsAfterATenthOfTheSteps) {
  struct Case {
    int iterations, start;
  };
  // The tenth is rounded down and never falls below step 1: 25 gives 2, while 0 and 9 both give 1.
  for (const Case& c : {Case{0, 1}, Case{9, 1}, Case{25, 2}, Case{30000, 3000}})
    EXPECT_EQ(poseRefinementStartStep(c.iterations), c.start) << c.iterations;
}

class PoseGradientTest : public ::testing::Test {
 protected:
  PoseGradientTest()
      : context(openVulkanContext()),
        registry(std::make_unique<KernelRegistry>(context)),
        recorder(std::make_unique<ComputeRecorder>(context, *registry)),
        transfer(std::make_unique<Transfer>(context)) {}

  // One step of view 1 of three from zero records; returns that view's record afterwards.
  std::vector<float> stepFromZero(const SplatParams& params, const ViewCamera& camera, int degree,
                                  const RGB8Image& image) {
    const auto n = static_cast<std::uint32_t>(params.count);
    Renderer renderer(context, *registry, true);
    renderer.reserve(n, std::uint64_t(camera.width) * camera.height, tilesAcross(camera), tilesDown(camera));
    ModelBuffers model;
    model.reserve(context, n, true);
    model.upload(*transfer, params, nullptr);
    // Three records give view 1 a neighbour on either side, so a write at a wrong offset shows up
    // in the checks below.
    GpuBuffer poses(context, 3 * kPoseRecordBytes, BufferKind::Device, "poses");
    // New device memory has no defined contents, and the Adam arithmetic in the tests holds only
    // from zero moments.
    transfer->fill(poses, 0);
    renderer.setGroundTruth(image);
    const float black[3] = {0, 0, 0};
    const std::uint32_t keys = renderer.project(*recorder, model, n, camera, degree);
    renderer.rasterize(*recorder, model, n, camera, keys, black, nullptr);
    LossInputs inputs;
    inputs.poses = &poses;
    inputs.poseView = 1;
    inputs.poseRotationLearningRate = kPoseRotationLearningRate;
    inputs.poseTranslationLearningRate = 0.01f;
    renderer.lossAndBackward(*recorder, model, n, camera, degree, {0.0f, 0.0f, 0.0f}, black, false, inputs);
    // The download must not start before the recorded passes have finished writing the record.
    recorder->submitAndWait();
    const std::vector<float> all = transfer->downloadFloats(poses, 3 * kPoseRecordFloats);
    for (std::uint32_t k = 0; k < kPoseRecordFloats; ++k) {
      EXPECT_EQ(all[k], 0.0f) << "view 0 changed at " << k;
      EXPECT_EQ(all[2 * kPoseRecordFloats + k], 0.0f) << "view 2 changed at " << k;
    }
    return {all.begin() + kPoseRecordFloats, all.begin() + 2 * kPoseRecordFloats};
  }

  // Only a reference: the context is not destroyed with the fixture. The registry is declared
  // before the recorder, which is built from it and is destroyed first.
  VulkanContext& context;
  std::unique_ptr<KernelRegistry> registry;
  std::unique_ptr<ComputeRecorder> recorder;
  std::unique_ptr<Transfer> transfer;
};

TEST_F(PoseGradientTest, GradientMatchesCentralDifferences) {
  const SyntheticScene scene = makeSyntheticScene(300, 96, 72, 31);
  const RGB8Image image = makeTestImage(96, 72);
  struct Case {
    int degree;
    bool rotation;  // view-dependent colour has no share in the rotation's gradient
  };
  for (const Case& c : {Case{0, true}, Case{2, false}}) {
    SCOPED_TRACE(c.degree);
    const std::vector<float> record = stepFromZero(scene.model, scene.camera, c.degree, image);
    EXPECT_EQ(record[18], 1.0f);
    // After one Adam step from zero the first moments hold a tenth of the gradient.
    double analytic[6], numeric[6], largest[2] = {0, 0};
    PixelLists lists;
    const std::array<double, 3> black{0, 0, 0};
    // The returned loss is dropped: this call prepares the lists at the unmoved camera, and the
    // twelve shifted losses below share them with the flag off.
    referenceL1Loss(scene.model, scene.camera, c.degree, image, black, lists, true);
    for (int k = 0; k < 6; ++k) {
      // Floats 6 to 11 of the record are the first moments. A gradient of 0.03 leaves 0.003 there,
      // hence the factor 10.
      analytic[k] = 10.0 * record[6 + k];
      const float h = 2e-4f;  // small: the L1 kinks of single pixels bend larger differences
      std::array<float, 6> plus{}, minus{};
      plus[k] = h;
      minus[k] = -h;
      const double lp = referenceL1Loss(scene.model, refinedCamera(scene.camera, plus), c.degree, image, black, lists, false);
      const double lm = referenceL1Loss(scene.model, refinedCamera(scene.camera, minus), c.degree, image, black, lists, false);
      numeric[k] = (lp - lm) / (2.0 * h);
      largest[k / 3] = std::max(largest[k / 3], std::abs(numeric[k]));
    }
    // With no translation gradient at all the tolerance below would be zero and the sign check
    // would have nothing to test.
    ASSERT_GT(largest[1], 0.0);
    for (int k = c.rotation ? 0 : 3; k < 6; ++k)
      EXPECT_NEAR(analytic[k], numeric[k], 0.03 * largest[k / 3]) << "component " << k;
    // The step moved the correction against the gradient.
    for (int k = c.rotation ? 0 : 3; k < 6; ++k)
      if (std::abs(numeric[k]) > 0.1 * largest[k / 3]) {
        // Floats 0 to 5 are the correction itself. Components under a tenth of the largest are
        // left out; above that, the 3% tolerance already fixes the gradient's sign.
        EXPECT_LT(record[k] * numeric[k], 0.0) << k;
      }
  }
}

TEST_F(PoseGradientTest, NoGradientOnlyCountsTheUpdate) {
  SyntheticScene scene = makeSyntheticScene(20, 48, 40, 2);
  // Every splat behind the camera.
  const std::array<float, 3> centre = scene.camera.centre();
  // The third rotation row is the viewing direction in world space, so splat i lands at depth -(1
  // + 0.1 i), from -1 to -2.9.
  for (int i = 0; i < 20; ++i)
    for (int k = 0; k < 3; ++k)
      scene.model.means()[3 * i + k] = centre[k] - (1.0f + 0.1f * i) * scene.camera.rotation[6 + k];
  const std::vector<float> record = stepFromZero(scene.model, scene.camera, 1, makeTestImage(48, 40));
  for (int k = 0; k < 18; ++k) EXPECT_EQ(record[k], 0.0f) << k;
  // The update counter advances even though the correction and the moments stay exactly zero.
  EXPECT_EQ(record[18], 1.0f);
}

}  // namespace
}  // namespace vesk::gs
