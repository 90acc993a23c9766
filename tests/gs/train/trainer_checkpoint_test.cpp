/*
 * Trains briefly on a small scene rendered on the CPU, saves a checkpoint and continues it in a
 * second trainer. Continuing takes two steps in order: the checkpoint's info is applied to the
 * options the trainer is built with, then resume loads the file itself. The tests check that the
 * state comes back exactly and that later steps follow the same schedule. They also cover
 * checkpoints that must be refused, a changed image list and a larger splat budget. Messages are
 * collected through the trainer's log callback and cleared after construction, so that only those
 * from resume are counted.
 */
#include "gs/train/trainer.h"

#include "platform/error.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/vulkan_context.h"
#include "gs/train/checkpoint.h"
#include "gs/train/split_mix.h"
#include "selfcheck/reference_renderer.h"
#include "selfcheck/synthetic_scene.h"
#include "tests/support/temp_folder.h"

#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vesk::gs {
namespace {

// The synthetic splats seen by a few cameras shifted beside the scene's own, rendered on the CPU.
std::unique_ptr<Dataset> makeScene(int views, float shift) {
  constexpr int kWidth = 64, kHeight = 48;
  const SyntheticScene truth = makeSyntheticScene(80, kWidth, kHeight, 11);
  auto dataset = std::make_unique<Dataset>();
  std::vector<std::array<float, 3>> centres;
  for (int v = 0; v < views; ++v) {
    auto view = std::make_unique<TrainingView>();
    view->name = "view" + std::to_string(v) + ".png";
    view->camera = truth.camera;
    // View 0 moves by the full shift in x and not in y; later views spread around it. Another
    // shift moves every camera but keeps names and image sizes, which is how a test gets a second
    // camera solve.
    view->camera.translation[0] -= shift * std::cos(0.9f * v);
    view->camera.translation[1] -= shift * std::sin(1.3f * v);
    const std::vector<float> rgb = renderReferenceImage(SyntheticScene{truth.model, view->camera}, 3);
    view->image.width = kWidth;
    view->image.height = kHeight;
    // Clamps before scaling, since a value outside 0 to 1 would wrap around in a byte. 0.5 becomes
    // 128.
    for (float value : rgb)
      view->image.pixels.push_back(static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f)));
    centres.push_back(view->camera.centre());
    dataset->training.push_back(std::move(view));
  }
  // A fixed seed, so two calls with the same arguments build the same dataset; a test below relies
  // on that.
  std::uint64_t rng = 5;
  for (float value : truth.model.means())
    dataset->pointPositions.push_back(value + static_cast<float>(0.05 * normalSample(rng)));
  dataset->pointColours.assign(dataset->pointPositions.size(), 128);
  std::array<float, 3> mean{0, 0, 0};
  for (const auto& c : centres)
    for (int a = 0; a < 3; ++a) mean[a] += c[a] / static_cast<float>(centres.size());
  dataset->centre = mean;
  // Taken over all views and points, so moving a view to the held-out set afterwards does not
  // change it.
  dataset->extent = sceneRadius(centres, dataset->pointPositions);
  dataset->maxWidth = kWidth;
  dataset->maxHeight = kHeight;
  return dataset;
}

// Squeezes the whole schedule into 40 steps: splats can grow every 5 steps from 80 towards 400,
// and a save at step 12 lies past the SH interval of 10 but before the resolution schedule of 15.
// Exposure and sky are on so that their state goes through a checkpoint too.
TrainerOptions runOptions() {
  TrainerOptions options;
  options.technique = Technique::MCMC;
  options.iterations = 40;
  options.splatBudget = 400;
  options.shDegree = 1;
  options.shDegreeInterval = 10;
  options.numDownscales = 1;
  options.resolutionSchedule = 15;
  options.refineEvery = 5;
  options.exposureCompensation = true;
  options.skyBackground = true;
  return options;
}

// What a run would pass to the trainer when continuing: the checkpoint applied to its options.
TrainerOptions continuedOptions(const std::string& path, TrainerOptions options) {
  // The options come in by value, so the caller's stay as they were.
  const CheckpointInfo info = readCheckpointInfo(path);
  EXPECT_TRUE(info.valid);
  info.applyTo(options);
  return options;
}

struct Snapshot {
  SplatParams splats;
  SplatMoments moments;
  std::vector<float> sky;
};

// Downloads the live splats only, not the spare capacity behind them. The moments come along
// because a resumed optimizer would drift without them.
Snapshot snapshot(Trainer& trainer) {
  Snapshot s;
  trainer.model().download(trainer.transfer(), s.splats, &s.moments, trainer.liveSplats());
  s.sky = trainer.transfer().downloadFloats(trainer.skyBuffer(), 48);
  return s;
}

class TrainerCheckpointTest : public testsupport::TempFolderTest {
 protected:
  TrainerCheckpointTest() : context(openVulkanContext()), registry(std::make_unique<KernelRegistry>(context)) {}

  VulkanContext& context;
  std::unique_ptr<KernelRegistry> registry;
};

TEST_F(TrainerCheckpointTest, ContinuesWhereTheSavedRunStopped) {
  const auto dataset = makeScene(5, 0.3f);
  const std::string file = path("checkpoint.vesk");
  Trainer first(context, *registry, *dataset, runOptions(), {});
  for (int s = 0; s < 12; ++s) first.step(false);
  first.saveCheckpoint(file);
  ASSERT_TRUE(std::filesystem::exists(file));
  // No partly written file may stay behind next to the finished one.
  EXPECT_FALSE(std::filesystem::exists(file + ".partial"));
  const Snapshot saved = snapshot(first);  // after the exposure fold the save made

  std::vector<std::string> lines;
  Trainer second(context, *registry, *dataset, continuedOptions(file, runOptions()),
                 [&](const std::string& line) { lines.push_back(line); });
  lines.clear();
  second.resume(file);
  EXPECT_EQ(second.stepsTaken(), 12);
  EXPECT_EQ(second.liveSplats(), first.liveSplats());
  EXPECT_EQ(second.splatCap(), first.splatCap());
  EXPECT_EQ(second.rngState(), first.rngState());
  EXPECT_EQ(second.viewOrder(), first.viewOrder());
  EXPECT_EQ(second.viewOrderPosition(), first.viewOrderPosition());
  const Snapshot loaded = snapshot(second);
  // Compared without tolerance: saving and loading must return every float unchanged.
  EXPECT_EQ(loaded.splats.groups, saved.splats.groups);
  EXPECT_EQ(loaded.moments, saved.moments);
  EXPECT_EQ(loaded.sky, saved.sky);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Continuing from the checkpoint at step 12 (" + std::to_string(first.liveSplats()) +
                          " splats) towards 40");

  // Both runs now take the same next steps: same level, SH degree and, with the same view, the
  // same live count after growth.
  for (int s = 13; s <= 40; ++s) {
    // The two trainers advance in turn over 28 more steps, crossing the change of image size and
    // several rounds of growth.
    const StepStats a = first.step(s % 10 == 0);
    const StepStats b = second.step(s % 10 == 0);
    // Stops at once if the step numbers part, as the comparisons after it would then mean nothing.
    ASSERT_EQ(b.step, s);
    EXPECT_EQ(b.level, a.level) << s;
    EXPECT_EQ(b.shDegree, a.shDegree) << s;
    EXPECT_EQ(b.splats, a.splats) << s;
    EXPECT_EQ(second.viewOrderPosition(), first.viewOrderPosition()) << s;
    // The loss is optional. It is only checked to be finite, not to equal the first run's.
    if (b.loss) {
      EXPECT_TRUE(std::isfinite(*b.loss)) << s;
    }
  }
  // Equal states at the end show that both runs drew the same random numbers on the way.
  EXPECT_EQ(second.rngState(), first.rngState());
}

TEST_F(TrainerCheckpointTest, RefusesCheckpointsItCannotContinue) {
  const auto dataset = makeScene(5, 0.3f);
  const std::string file = path("checkpoint.vesk");
  {
    Trainer trainer(context, *registry, *dataset, runOptions(), {});
    for (int s = 0; s < 3; ++s) trainer.step(false);
    trainer.saveCheckpoint(file);
  }
  const std::string broken = path("broken.vesk");
  std::string bytes = testsupport::readBytes(file);
  // Cuts off the end only. The info is read from the intact file below, so it is resume that meets
  // the damage.
  bytes.resize(bytes.size() - 10);
  testsupport::writeBytes(broken, bytes);
  const auto resolved = makeScene(5, 0.35f);  // the same images, solved again

  struct Case {
    const char* name;
    // Not owned: the datasets above outlive the table.
    const Dataset* dataset;
    std::string file;
    std::function<void(TrainerOptions&)> change;
    std::string sentence;  // a prefix of it
  };
  const std::vector<Case> cases{
      {"cameras solved again", resolved.get(), file, [](TrainerOptions&) {},
       "The checkpoint belongs to an earlier camera solve: the cameras have been solved again since it was saved, and "
       "its splats no longer line up with them. Train from the start."},
      {"broken file", dataset.get(), broken, [](TrainerOptions&) {}, "Cannot resume from " + broken + ": "},
      {"other technique", dataset.get(), file, [](TrainerOptions& o) { o.technique = Technique::Vanilla; },
       "The checkpoint was trained with MCMC; continue it with the same technique, or train from the start."},
      {"no steps left", dataset.get(), file, [](TrainerOptions& o) { o.iterations = 3; },
       "The checkpoint is already at step 3 and 3 iterations are asked for. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's change comes after the checkpoint's settings, which could otherwise overwrite it.
    TrainerOptions options = continuedOptions(file, runOptions());
    c.change(options);
    // Built outside the checked call: construction has to succeed, and only resume may throw.
    Trainer trainer(context, *registry, *c.dataset, options, {});
    const std::string text = thrownText([&] { trainer.resume(c.file); });
    EXPECT_EQ(text.substr(0, c.sentence.size()), c.sentence) << text;
  }
}

TEST_F(TrainerCheckpointTest, OtherImagesStartTheViewOrderOver) {
  const auto dataset = makeScene(5, 0.3f);
  const std::string file = path("checkpoint.vesk");
  {
    Trainer trainer(context, *registry, *dataset, runOptions(), {});
    for (int s = 0; s < 3; ++s) trainer.step(false);
    trainer.saveCheckpoint(file);
  }
  // One view moved to the held-out set: the cameras are the same solve, the image list is not.
  auto fewer = makeScene(5, 0.3f);
  // Moving leaves a null pointer at the end of the training list, so that entry has to be popped.
  fewer->heldOut.push_back(std::move(fewer->training.back()));
  fewer->training.pop_back();
  std::vector<std::string> lines;
  Trainer trainer(context, *registry, *fewer, continuedOptions(file, runOptions()),
                  [&](const std::string& line) { lines.push_back(line); });
  lines.clear();
  trainer.resume(file);
  EXPECT_EQ(trainer.stepsTaken(), 3);
  // The saved order indexes five images and only four are left, so it is dropped, while the step
  // count carries on from 3.
  EXPECT_TRUE(trainer.viewOrder().empty());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "The training images are not the ones the checkpoint was trained on (held-out views changed): the order "
            "of views and any exposure corrections start over.");
  EXPECT_EQ(trainer.step(false).step, 4);
}

TEST_F(TrainerCheckpointTest, ALargerBudgetGoesBackKeepingImageSizeAndShDegree) {
  const auto dataset = makeScene(5, 0.3f);
  const std::string file = path("checkpoint.vesk");
  TrainerOptions options = runOptions();
  // With 30 steps taken before the save, both the SH interval of 20 and the resolution schedule of
  // 15 are behind the run.
  options.shDegreeInterval = 20;
  std::uint64_t saved = 0;
  {
    Trainer trainer(context, *registry, *dataset, options, {});
    for (int s = 0; s < 30; ++s) trainer.step(false);  // full size and SH degree 1 reached
    trainer.saveCheckpoint(file);
    saved = trainer.liveSplats();
  }
  // The run has to have filled its budget, because the counts and the message below are built on
  // 400.
  ASSERT_EQ(saved, 400u);
  options.splatBudget = 800;
  std::vector<std::string> lines;
  Trainer trainer(context, *registry, *dataset, continuedOptions(file, options),
                  [&](const std::string& line) { lines.push_back(line); });
  lines.clear();
  trainer.resume(file);
  const std::int32_t back = trainer.stepsTaken();
  // Going back before step 15 is what makes the case worth testing: by the schedule alone, both
  // image size and SH degree would drop.
  ASSERT_LT(back, 15);
  ASSERT_EQ(trainingLevel(back + 1, 1, 15, {}), 1) << "the schedule alone would shrink the images";
  ASSERT_EQ(activeShDegree(back + 1, 1, 20, {}), 0) << "and lower the SH degree";
  EXPECT_EQ(trainer.splatCap(), 800u);
  // Going back changes the step, not the splats: all 400 stay, and the raised cap leaves room to
  // grow.
  EXPECT_EQ(trainer.liveSplats(), 400u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "The splat budget is larger than the checkpoint's (400 -> 800): the run goes back to step " +
                          std::to_string(back) + " of its schedule, where a run of this size would hold 400 splats, "
                          "and trains " + std::to_string(40 - back) + " steps from there. Images stay at the size "
                          "it had reached.");
  const StepStats next = trainer.step(false);
  EXPECT_EQ(next.step, back + 1);
  // Level 0 is full size, where the schedule alone gives 1 for this step; the SH degree is
  // likewise held at 1 instead of 0.
  EXPECT_EQ(next.level, 0);
  EXPECT_EQ(next.shDegree, 1);
}

}  // namespace
}  // namespace vesk::gs
