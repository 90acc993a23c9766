/*
 * Checks the GPU gradients of the depth, normal and flatten losses, and the camera correction,
 * against central differences of a double-precision CPU model. The fixture runs a whole training
 * step with guidance and one without; subtracting the two leaves only the share of the guidance
 * losses. The CPU side first records which splats count at each pixel, then replays those lists
 * while one parameter or camera component moves, so the recording call has to come before the
 * differenced ones. Further tests cover inputs that must leave the gradients as they were, and the
 * fall of the depth weight over the run.
 */
#include "gs/train/depth_guidance.h"

#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/transfer.h"
#include "gs/gpu/vulkan_context.h"
#include "gs/train/model_buffers.h"
#include "gs/train/pose_refinement.h"
#include "gs/train/renderer.h"
#include "selfcheck/reference_renderer.h"
#include "selfcheck/synthetic_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <vector>

namespace vesk::gs {
namespace {

constexpr int kWidth = 64, kHeight = 48, kSplats = 150;

// The guidance losses on the CPU, in double, over frozen pixel lists (recorded on the first
// call) so that central differences see the smooth loss the gradient belongs to.
struct GuidanceModel {
  ViewCamera camera;
  std::vector<std::uint16_t> depthCodes;  // 2 x 2
  std::vector<std::uint32_t> normalWords;  // 2 x 1
  double depthWeight = 0, normalWeight = 0, flattenWeight = 0;
  // Splat indices per pixel, front to back. They are empty until loss() runs with record set, and
  // the replay indexes them by pixel, so a first call without recording would read out of range.
  PixelLists lists;

  // Projects the splats anew on each call, so the loss follows the moved model or camera, while
  // the members and order of each pixel's list stay as recorded. Without that, a splat crossing a
  // cutoff or swapping places with another between the two differenced calls would add a jump to
  // the loss that no gradient describes.
  double loss(const SplatParams& model, bool record) {
    const std::vector<ReferenceSplat> splats = projectReference(model, camera, 0);
    const std::size_t P = std::size_t(kWidth) * kHeight;
    if (record) {
      std::vector<std::uint32_t> order;
      for (std::uint32_t i = 0; i < splats.size(); ++i)
        if (splats[i].valid) order.push_back(i);
      // Stable, so splats of equal depth keep their index order and the lists are reproducible.
      std::stable_sort(order.begin(), order.end(),
                       [&](std::uint32_t a, std::uint32_t b) { return splats[a].depth < splats[b].depth; });
      lists.assign(P, {});
      for (std::size_t p = 0; p < P; ++p) {
        double T = 1;
        for (std::uint32_t i : order) {
          const double a = alphaAt(splats[i], p);
          if (a < 0) continue;
          lists[p].push_back(i);
          T *= 1 - a;
          // The splat that brings the transmittance below the limit is already in the list. Two
          // splats of alpha 0.999 in front leave T at 1e-6, so the list ends with the second.
          if (T < 1e-4) break;
        }
      }
    }
    std::vector<std::array<double, 3>> normals(splats.size());
    for (std::size_t i = 0; i < splats.size(); ++i) normals[i] = splatNormal(model, i);
    double total = 0;
    for (std::size_t p = 0; p < P; ++p) {
      double T = 1, inverseDepth = 0, alpha = 0, N[3] = {0, 0, 0};
      for (std::uint32_t i : lists[p]) {
        const ReferenceSplat& s = splats[i];
        const double dx = p % kWidth + 0.5 - s.x, dy = p / kWidth + 0.5 - s.y;
        // A recorded splat stays in the sum even if the step makes its power positive: clamping to
        // 0 replaces the rejection that alphaAt applies while recording. The 1/255 cutoff is
        // likewise not applied again here.
        const double power = std::min(0.0, -0.5 * (s.a * dx * dx + 2 * s.b * dx * dy + s.c * dy * dy));
        const double a = std::min(0.999, s.opacity * std::exp(power));
        const double w = a * T;
        // This is a sum of weighted inverse depths, not divided by alpha, so a thinly covered
        // pixel gives a value near 0.
        if (s.depth > 1e-6) inverseDepth += w / s.depth;
        for (int c = 0; c < 3; ++c) N[c] += w * normals[i][c];
        alpha += w;
        T *= 1 - a;
      }
      const int x = static_cast<int>(p % kWidth), y = static_cast<int>(p / kWidth);
      if (depthWeight > 0) {
        // Integer division picks the nearest map sample without blending. Pixel (40, 10) gives
        // column 80 / 64 = 1 and row 20 / 48 = 0, so codes[1].
        const std::uint16_t code = depthCodes[(y * 2 / kHeight) * 2 + x * 2 / kWidth];
        // Code 32768 becomes 0.5 and 45875 about 0.7. There is no scale or shift on this side, so
        // the GPU inputs compared with it need scale 1 and shift 0.
        const double target = code * 1.5258789e-05;
        // The divisor is the full pixel count, so pixels without a target lower the total instead
        // of being left out of the mean.
        if (code != 0 && target > 0) total += depthWeight / P * std::abs(inverseDepth - target);
      }
      if (normalWeight > 0) {
        // The map has a single row, so only x chooses the word.
        const std::uint32_t word = normalWords[x * 2 / kWidth];
        if ((word >> 24) >= 128) {
          double n[3], length = 0;
          for (int c = 0; c < 3; ++c) {
            // Maps a byte to the range -1 to 1: 0 gives -1 and 128 gives about 0.004. The result
            // is not of unit length yet; the division by sqrt(length) below sees to that.
            n[c] = ((word >> (8 * c)) & 255) * 0.003921569 * 2 - 1;
            length += n[c] * n[c];
          }
          // The target normal is scaled by the pixel's alpha because N is a sum of weighted
          // normals. A pixel of alpha 0.5 whose splats all match the target thus has no loss.
          for (int c = 0; c < 3; ++c) total += normalWeight / P * std::abs(N[c] - alpha * n[c] / std::sqrt(length));
        }
      }
    }
    // Summed over all splats and not averaged, unlike the per-pixel losses. The scales are
    // logarithms, hence exp; splats that were not projected count too.
    if (flattenWeight > 0)
      for (int i = 0; i < model.count; ++i) {
        const float* l = &model.scales()[3 * i];
        total += flattenWeight * std::exp(std::min({l[0], l[1], l[2]}));
      }
    return total;
  }

  // Opacity at the pixel, or −1 when the splat does not count there.
  static double alphaAt(const ReferenceSplat& s, std::size_t p) {
    const double dx = p % kWidth + 0.5 - s.x, dy = p / kWidth + 0.5 - s.y;
    const double power = -0.5 * (s.a * dx * dx + 2 * s.b * dx * dy + s.c * dy * dy);
    if (power > 0) return -1;
    const double a = std::min(0.999, s.opacity * std::exp(power));
    return a < 1.0 / 255.0 ? -1 : a;
  }

  // The smallest axis of the splat in camera coordinates, turned toward the camera.
  std::array<double, 3> splatNormal(const SplatParams& model, std::size_t i) const {
    const float* l = &model.scales()[3 * i];
    // Ties go to the lower index, so three equal scales choose axis 0.
    const int k = l[0] <= l[1] ? (l[0] <= l[2] ? 0 : 2) : (l[1] <= l[2] ? 1 : 2);
    const float* q = &model.quats()[4 * i];
    const std::array<double, 9> R = rotationFromQuaternion(q[0], q[1], q[2], q[3]);
    // R is stored by rows, so axis k in world space is column k, at entries k, 3 + k and 6 + k.
    const double world[3] = {R[k], R[3 + k], R[6 + k]};
    std::array<double, 3> n{}, p{};
    for (int r = 0; r < 3; ++r) {
      p[r] = camera.translation[r];
      for (int c = 0; c < 3; ++c) {
        n[r] += camera.rotation[3 * r + c] * world[c];
        p[r] += camera.rotation[3 * r + c] * model.means()[3 * i + c];
      }
    }
    // p runs from the camera to the splat. A positive dot product means the normal points away
    // from the camera, as with n = (0, 0, 1) and p = (0, 0, 4), so it is reversed.
    if (n[0] * p[0] + n[1] * p[1] + n[2] * p[2] > 0)
      for (double& v : n) v = -v;
    return n;
  }
};

class GuidanceTest : public ::testing::Test {
 protected:
  GuidanceTest()
      : context(openVulkanContext()),
        registry(std::make_unique<KernelRegistry>(context)),
        recorder(std::make_unique<ComputeRecorder>(context, *registry)),
        transfer(std::make_unique<Transfer>(context)) {}

  // The six gradient groups after one step; guidance fields of inputs decide which passes run.
  // With poses given, the view's record after the step is left in poseRecord.
  SplatGroups gradients(const SyntheticScene& scene, const LossInputs& inputs, std::vector<float>* poseRecord = nullptr) {
    Renderer renderer(context, *registry, true);
    // Both switches are set in every run, the plain one included, so two runs differ only in the
    // inputs passed to the loss.
    renderer.depthGuidance = true;
    renderer.normalGuidance = true;
    const ViewCamera& camera = scene.camera;
    renderer.reserve(kSplats, std::uint64_t(kWidth) * kHeight, tilesAcross(camera), tilesDown(camera));
    ModelBuffers model;
    model.reserve(context, kSplats, true);
    model.upload(*transfer, scene.model, nullptr);
    renderer.setGroundTruth(makeTestImage(kWidth, kHeight));
    const float black[3] = {0, 0, 0};
    const std::uint32_t keys = renderer.project(*recorder, model, kSplats, camera, 0);
    renderer.rasterize(*recorder, model, kSplats, camera, keys, black, nullptr);
    renderer.lossAndBackward(*recorder, model, kSplats, camera, 0, {0.2f, 0.0f, 0.0f}, black, false, inputs);
    // The passes above are only recorded until here; the downloads below need them finished.
    recorder->submitAndWait();
    // Asking for the record requires inputs.poses to be set, since it is dereferenced here.
    if (poseRecord != nullptr) *poseRecord = transfer->downloadFloats(*inputs.poses, kPoseRecordFloats);
    SplatGroups grads;
    for (int g = 0; g < kSplatGroupCount; ++g)
      grads[g] = transfer->downloadFloats(model.grad[g], kSplats * kSplatGroupFloats[g]);
    return grads;
  }

  VulkanContext& context;
  // Members are built in this order and destroyed in reverse. The recorder takes a reference to
  // the registry, so the registry has to come before it.
  std::unique_ptr<KernelRegistry> registry;
  std::unique_ptr<ComputeRecorder> recorder;
  std::unique_ptr<Transfer> transfer;
};

TEST_F(GuidanceTest, GradientsMatchCentralDifferences) {
  SyntheticScene scene = makeSyntheticScene(kSplats, kWidth, kHeight, 17);
  // Inverse depths 0.5 and 0.7 lie beyond every rendered one (splats at depth 3 to 6), so the
  // depth loss is smooth; the map's second sample is empty. Map pixels are 32 x 24 view pixels.
  const std::vector<std::uint16_t> codes{32768, 0, 32768, 45875};
  GpuBuffer depthMaps(context, 16, BufferKind::Device, "depth_maps");
  // Two 16-bit codes share a word, the first in the low half. The leading word lies before
  // depthOffset 1, so a pass that ignored the offset would read other values.
  const std::uint32_t depthWords[4] = {0xDEADBEEF, codes[0] | (std::uint32_t{codes[1]} << 16),
                                       codes[2] | (std::uint32_t{codes[3]} << 16), 0};
  transfer->upload(depthMaps, depthWords, 16);
  // Left half: a normal toward the camera, alpha 128 (just valid); right half: alpha 127, no value.
  const std::vector<std::uint32_t> normalWords{0x80008080u, 0x7F008080u};
  GpuBuffer normalMaps(context, 12, BufferKind::Device, "normal_maps");
  const std::uint32_t normalUpload[3] = {0, normalWords[0], normalWords[1]};
  transfer->upload(normalMaps, normalUpload, 12);

  LossInputs depthInputs;
  depthInputs.depthMaps = &depthMaps;
  depthInputs.depthOffset = 1;
  depthInputs.depthWidth = 2;
  depthInputs.depthHeight = 2;
  depthInputs.depthScale = 1.0f;
  depthInputs.depthShift = 0.0f;
  depthInputs.depthWeight = 0.8f;
  LossInputs normalInputs;
  normalInputs.normalMaps = &normalMaps;
  normalInputs.normalOffset = 1;
  normalInputs.normalWidth = 2;
  normalInputs.normalHeight = 1;
  normalInputs.normalWeight = 0.1f;
  normalInputs.flattenWeight = 0.002f;

  struct Case {
    const char* what;
    LossInputs inputs;
    std::vector<SplatGroup> groups;
  };
  const std::vector<Case> cases{{"depth", depthInputs, {SplatGroup::Means}},
                                {"normal", normalInputs, {SplatGroup::Quats, SplatGroup::Scales, SplatGroup::Means}}};
  // One plain run serves both cases, because the model is put back after each perturbation.
  const SplatGroups plain = gradients(scene, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SplatGroups guided = gradients(scene, c.inputs);
    GuidanceModel cpu;
    cpu.camera = scene.camera;
    cpu.depthCodes = codes;
    cpu.normalWords = normalWords;
    // The weights are zeroed when the map is not given, and the flatten weight depends on the
    // normal map, so each case compares only its own losses.
    cpu.depthWeight = c.inputs.depthMaps ? c.inputs.depthWeight : 0.0;
    cpu.normalWeight = c.inputs.normalMaps ? c.inputs.normalWeight : 0.0;
    cpu.flattenWeight = c.inputs.normalMaps ? c.inputs.flattenWeight : 0.0;
    // Records the lists at the unmoved model, before any entry is changed.
    cpu.loss(scene.model, true);
    for (SplatGroup group : c.groups) {
      const int g = static_cast<int>(group);
      SCOPED_TRACE(kSplatGroupNames[g]);
      std::vector<double> analytic(guided[g].size());
      // Subtracting the plain run removes the image loss, which both runs share.
      for (std::size_t k = 0; k < analytic.size(); ++k) analytic[k] = double(guided[g][k]) - plain[g][k];
      std::vector<std::size_t> order(analytic.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      std::sort(order.begin(), order.end(),
                [&](std::size_t a, std::size_t b) { return std::abs(analytic[a]) > std::abs(analytic[b]); });
      // With a largest gradient of 0 the tolerance below would be 0 too, and a numeric 0 would
      // pass without testing anything.
      ASSERT_GT(std::abs(analytic[order[0]]), 0.0);
      int passes = 0;
      for (std::size_t rank = 0; rank < 10; ++rank) {
        const std::size_t k = order[rank];
        // Refers to the scene's own storage. The original value is written back after the two
        // calls, or later entries and the next case would start from a shifted model.
        std::vector<float>& stored = scene.model.groups[g];
        const float original = stored[k], h = 2e-4f;
        stored[k] = original + h;
        const double lp = cpu.loss(scene.model, false);
        stored[k] = original - h;
        const double lm = cpu.loss(scene.model, false);
        stored[k] = original;
        const double numeric = (lp - lm) / (2.0 * h);
        // The tolerance is 3 percent of the largest gradient in the group, not of the entry
        // itself. With a largest value of 0.02, each of the ten entries may be off by 0.0006.
        if (std::abs(numeric - analytic[k]) <= 0.03 * std::abs(analytic[order[0]])) ++passes;
        else ADD_FAILURE() << "entry " << k << ": analytic " << analytic[k] << " numeric " << numeric;
      }
      EXPECT_EQ(passes, 10);
    }
  }
}

// The camera correction also feels the depth loss: its gradient with depth guidance, less the
// one without, against central differences of the CPU depth loss under the moved camera.
TEST_F(GuidanceTest, CameraCorrectionFollowsTheDepthLoss) {
  const SyntheticScene scene = makeSyntheticScene(kSplats, kWidth, kHeight, 23);
  // No sample is empty here. The targets of about 0.5, 0.6 and 0.7 stay above the inverse depths
  // of splats at 3 or farther, so the absolute value never reaches its kink.
  const std::vector<std::uint16_t> codes{32768, 45875, 39321, 32768};
  GpuBuffer depthMaps(context, 8, BufferKind::Device, "depth_maps");
  const std::uint32_t words[2] = {codes[0] | (std::uint32_t{codes[1]} << 16), codes[2] | (std::uint32_t{codes[3]} << 16)};
  transfer->upload(depthMaps, words, 8);
  GpuBuffer poses(context, kPoseRecordBytes, BufferKind::Device, "poses");

  LossInputs inputs;
  inputs.poses = &poses;
  inputs.poseRotationLearningRate = 0.001f;
  inputs.poseTranslationLearningRate = 0.001f;
  std::vector<float> plain, guided;
  transfer->fill(poses, 0);
  gradients(scene, inputs, &plain);
  inputs.depthMaps = &depthMaps;
  inputs.depthWidth = 2;
  inputs.depthHeight = 2;
  inputs.depthScale = 1.0f;
  inputs.depthWeight = 0.5f;
  // The first run has written to the record, so it is cleared again; otherwise the guided step
  // would not start from the same correction and moments.
  transfer->fill(poses, 0);
  gradients(scene, inputs, &guided);

  GuidanceModel cpu;
  cpu.depthCodes = codes;
  cpu.depthWeight = 0.5;
  cpu.camera = scene.camera;
  cpu.loss(scene.model, true);
  // The largest value is kept separately for components 0 to 2 and 3 to 5, so that a large
  // gradient in one triple does not loosen the tolerance of the other.
  double analytic[6], numeric[6], largest[2] = {0, 0};
  for (int k = 0; k < 6; ++k) {
    // A tenth of the gradient sits in the first moment after one step from zero.
    analytic[k] = 10.0 * (double(guided[6 + k]) - plain[6 + k]);
    std::array<float, 6> plus{}, minus{};
    plus[k] = 2e-4f;
    minus[k] = -2e-4f;
    // Each step starts from the scene's camera, not from the last moved one, and the lists are
    // still those of the unmoved camera.
    cpu.camera = refinedCamera(scene.camera, plus);
    const double lp = cpu.loss(scene.model, false);
    cpu.camera = refinedCamera(scene.camera, minus);
    const double lm = cpu.loss(scene.model, false);
    numeric[k] = (lp - lm) / (2.0 * 2e-4f);
    largest[k / 3] = std::max(largest[k / 3], std::abs(numeric[k]));
  }
  ASSERT_GT(largest[0], 0.0);
  ASSERT_GT(largest[1], 0.0);
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(analytic[k], numeric[k], 0.03 * largest[k / 3]) << "component " << k;
}

TEST_F(GuidanceTest, PassesThatCannotRunChangeNothing) {
  const SyntheticScene scene = makeSyntheticScene(kSplats, kWidth, kHeight, 17);
  GpuBuffer maps(context, 16, BufferKind::Device, "maps");
  transfer->fill(maps, 0xFFFFFFFFu);
  struct Case {
    const char* what;
    std::function<void(LossInputs&)> set;
  };
  // Each case supplies a map but breaks one condition. The second and third set a weight of 1, so
  // a zero weight cannot be what keeps the gradients unchanged.
  const std::vector<Case> cases{
      {"depth weight 0", [&](LossInputs& in) { in.depthMaps = &maps, in.depthWidth = 2, in.depthHeight = 2, in.depthScale = 1; }},
      {"targets at or below 0", [&](LossInputs& in) {
         in.depthMaps = &maps, in.depthWidth = 1, in.depthHeight = 1, in.depthWeight = 1, in.depthShift = -2;
       }},
      {"normal map alpha below 128", [&](LossInputs& in) {
         in.normalMaps = &maps, in.normalOffset = 3, in.normalWidth = 1, in.normalHeight = 1, in.normalWeight = 1;
       }},
  };
  // The normal case reads word 3, whose top byte is now 0x7F = 127, one below the first valid
  // alpha.
  transfer->fill(maps, 0x7FFFFFFFu, 4, 12);
  const SplatGroups plain = gradients(scene, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LossInputs inputs;
    c.set(inputs);
    const SplatGroups got = gradients(scene, inputs);
    // The tolerance is absolute near 0 and relative for large values: 1e-5 at 0, about 0.001 at
    // 100.
    for (int g = 0; g < kSplatGroupCount; ++g)
      for (std::size_t k = 0; k < got[g].size(); ++k)
        ASSERT_NEAR(got[g][k], plain[g][k], 1e-5 * (1 + std::abs(plain[g][k]))) << kSplatGroupNames[g] << " " << k;
  }
}

// The fall is geometric: halfway from 1 to 0.01 the weight is sqrt(1 * 0.01) = 0.1, where a linear
// fall would give 0.505. A first weight of 0 has to stay exactly 0.
TEST(DepthWeightSchedule, FallsFromTheFirstToTheFinalWeight) {
  EXPECT_FLOAT_EQ(scheduledDepthWeight(1.0f, 0.01f, 0, 1000), 1.0f);
  EXPECT_NEAR(scheduledDepthWeight(1.0f, 0.01f, 500, 1000), 0.1f, 1e-6);
  EXPECT_NEAR(scheduledDepthWeight(1.0f, 0.01f, 1000, 1000), 0.01f, 1e-7);
  EXPECT_EQ(scheduledDepthWeight(0.0f, 0.01f, 10, 1000), 0.0f);
}

}  // namespace
}  // namespace vesk::gs
