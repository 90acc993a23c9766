/*
 * Checks the housekeeping done on a splat model during training: folding the views' mean exposure
 * correction into the colours, resetting splats with non-finite values, the schedule of the splat
 * count, and saving a checkpoint. makeSplats fills parameters and moments with known values, which
 * the tests change and compare with copies or with results worked out by hand. The plain tests run
 * on vectors in memory, while the UpkeepGpuTest ones upload such values to device buffers and read
 * results back. The checkpoint test joins both sides, because it repeats the fold in memory to
 * learn which colours the file must hold.
 */
#include "gs/train/upkeep.h"

#include "platform/error.h"
#include "gs/train/appearance.h"
#include "gs/train/checkpoint.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace vesk::gs {
namespace {

namespace fs = std::filesystem;

// Splat i: colours 0.1·(i + 1) per channel, rest coefficients 0.01·(k + 1), moments i + 1.
void makeSplats(std::size_t n, SplatParams& p, SplatMoments& m) {
  // Starting from fresh objects drops whatever the caller's p and m held, so a reused pair gives
  // the same splats as a new one.
  p = SplatParams{};
  p.resize(static_cast<std::int64_t>(n));
  m = SplatMoments{};
  m.resize(static_cast<std::int64_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      p.means()[3 * i + c] = static_cast<float>(i) + 0.5f * static_cast<float>(c);
      p.scales()[3 * i + c] = -2.0f;
      // Channels differ as well as splats, so a mix-up of either index shows: splat 1, channel 2
      // gets 0.1 · 2 · 3 = 0.6.
      p.shDc()[3 * i + c] = 0.1f * static_cast<float>(i + 1) * static_cast<float>(c + 1);
    }
    p.quats()[4 * i] = 1.0f;
    p.opacity()[i] = 0.5f;
    for (int k = 0; k < 45; ++k) p.shRest()[45 * i + k] = 0.01f * static_cast<float>(k + 1);
    for (int g = 0; g < kSplatGroupCount; ++g)
      for (std::size_t k = 0; k < kSplatGroupFloats[g]; ++k) {
        // The two moments get different numbers (1 and 2 for splat 0, 2 and 3 for splat 1), so
        // swapping them or shifting by one splat breaks a comparison.
        m.m[g][kSplatGroupFloats[g] * i + k] = static_cast<float>(i + 1);
        m.v[g][kSplatGroupFloats[g] * i + k] = static_cast<float>(i + 2);
      }
  }
}

// The colour a view shows for channel c of splat i when the first rest coefficient's basis
// value is b (the rest ignored): gain × (C0·dc + 0.5 + b·rest) + offset.
double viewColour(const std::vector<float>& exposure, std::size_t view, const SplatParams& p, std::size_t i, int c,
                  double b) {
  // The 45 rest values of a splat are stored as 15 coefficients of three channels, so the first
  // coefficient of channel c sits at 45·i + c.
  const double raw = kShC0 * p.shDc()[3 * i + c] + 0.5 + b * p.shRest()[45 * i + c];
  // An exposure record begins with three gains, followed by three offsets; both are picked by the
  // same channel c.
  return exposure[view * kExposureRecordFloats + c] * raw + exposure[view * kExposureRecordFloats + 3 + c];
}

TEST(FoldExposure, MovesTheMeanCorrectionIntoTheColours) {
  struct Case {
    const char* what;
    std::vector<std::array<float, 6>> views;  // gains then offsets
    bool folds;
  };
  // In the second case the red gains average (0.125 + 0.25) / 2 = 0.1875. That one channel is
  // enough to refuse the whole fold, although green and blue average 1. In the last case red
  // averages a gain of 1.5 and an offset of 0.05, so its gains become 2 / 1.5 = 1.333 and 0.667,
  // and its offsets 0.1 - 1.333 · 0.05 = 0.033 and 0 - 0.667 · 0.05 = -0.033.
  const Case cases[] = {
      {"neutral corrections", {{1, 1, 1, 0, 0, 0}, {1, 1, 1, 0, 0, 0}}, false},
      {"a mean gain at most 0.2", {{0.125f, 1, 1, 0, 0, 0}, {0.25f, 1, 1, 0, 0, 0}}, false},
      {"one view brightened twice", {{2, 2, 2, 0, 0, 0}}, true},
      {"views that differ per channel", {{2, 1, 0.5f, 0.1f, 0, -0.2f}, {1, 1.5f, 1.5f, 0, 0.3f, 0}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> exposure = initialExposureRecords(c.views.size());
    // Only the first six floats of a record are overwritten; the remainder keeps what
    // initialExposureRecords put there.
    for (std::size_t v = 0; v < c.views.size(); ++v)
      for (int k = 0; k < 6; ++k) exposure[v * kExposureRecordFloats + k] = c.views[v][k];
    SplatParams p;
    SplatMoments m;
    makeSplats(2, p, m);
    const SplatParams before = p;
    const std::vector<float> exposureBefore = exposure;

    EXPECT_EQ(foldExposure(exposure, c.views.size(), p), c.folds);
    // A refused fold must leave both sides exactly as they were, hence equality rather than a
    // tolerance. Changing only one of them would alter the rendered colours.
    if (!c.folds) {
      EXPECT_EQ(p, before);
      EXPECT_EQ(exposure, exposureBefore);
      continue;
    }
    // Every view renders as before, and the corrections now average to neutral.
    for (std::size_t v = 0; v < c.views.size(); ++v)
      for (std::size_t i = 0; i < 2; ++i)
        for (int ch = 0; ch < 3; ++ch)
          EXPECT_NEAR(viewColour(exposure, v, p, i, ch, 0.3), viewColour(exposureBefore, v, before, i, ch, 0.3), 1e-5);
    // Equal renderings alone would also hold if nothing had been folded, so the averages are
    // checked too: gain 1 and offset 0 in each channel.
    for (int ch = 0; ch < 3; ++ch) {
      double gain = 0.0, offset = 0.0;
      for (std::size_t v = 0; v < c.views.size(); ++v) {
        gain += exposure[v * kExposureRecordFloats + ch];
        offset += exposure[v * kExposureRecordFloats + 3 + ch];
      }
      EXPECT_NEAR(gain / c.views.size(), 1.0, 1e-6);
      EXPECT_NEAR(offset / c.views.size(), 0.0, 1e-6);
    }
  }
}

TEST(FoldExposure, DoubledGainDoublesColoursAroundZero) {
  std::vector<float> exposure = initialExposureRecords(1);
  exposure[0] = exposure[1] = exposure[2] = 2.0f;
  SplatParams p;
  SplatMoments m;
  makeSplats(1, p, m);
  const SplatParams before = p;
  ASSERT_TRUE(foldExposure(exposure, 1, p));
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(exposure[c], 1.0f);
    // The colour is C0·dc + 0.5, so doubling it must double the 0.5 as well: C0·dc' + 0.5 =
    // 2·C0·dc + 1 gives dc' = 2·dc + 0.5 / C0.
    EXPECT_NEAR(p.shDc()[c], 0.5 / kShC0 + 2.0 * before.shDc()[c], 1e-5);
    // Rest coefficients carry no constant term and are simply scaled. Index 3 · 14 + c is the last
    // of the 15 coefficients, so a loop that stops early is noticed.
    EXPECT_FLOAT_EQ(p.shRest()[3 * 14 + c], 2.0f * before.shRest()[3 * 14 + c]);
  }
}

TEST(ResetDivergedSplats, ReplacesOnlyBrokenSplatsByTinyInvisibleOnes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    SplatGroup group;
    std::size_t index;  // within the splat's values of the group
    float value;
  };
  const Case cases[] = {
      {"NaN in one rest coefficient", SplatGroup::ShRest, 7, nan},
      {"infinite position", SplatGroup::Means, 1, -inf},
      {"NaN rotation", SplatGroup::Quats, 2, nan},
      {"NaN opacity", SplatGroup::Opacity, 0, nan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SplatParams p;
    SplatMoments m;
    makeSplats(3, p, m);
    const std::size_t k = kSplatGroupFloats[static_cast<int>(c.group)];
    // Splat 1 of 3 is broken, so there is a healthy neighbour on either side that must stay
    // untouched.
    p.group(c.group)[k * 1 + c.index] = c.value;
    // Copied after the damage, so the values that the lines below don't replace are expected to
    // survive the reset, for example the broken splat's finite colours.
    SplatParams expected = p;
    const SplatMoments momentsBefore = m;

    EXPECT_EQ(resetDivergedSplats(p, m), 1u);

    // This must come before the fixed values below. In the opacity case it writes the same float
    // as the -20 that follows, and the -20 has to win; in the rotation case it clears component 2,
    // while component 0 becomes 1.
    expected.group(c.group)[k + c.index] = 0.0f;
    for (int a = 0; a < 3; ++a) expected.scales()[3 + a] = -8.0f;
    expected.quats()[4] = 1.0f;
    expected.opacity()[1] = -20.0f;
    EXPECT_EQ(p, expected);
    for (int g = 0; g < kSplatGroupCount; ++g) {
      const std::size_t f = kSplatGroupFloats[g];
      for (std::size_t j = 0; j < f; ++j) {
        // Both moments of the reset splat go to zero, so it carries no optimiser history from its
        // broken state. The first moment of splat 0 and the second moment of splat 2 are compared
        // with the copy to catch a reset that spills over.
        EXPECT_EQ(m.m[g][f + j], 0.0f);
        EXPECT_EQ(m.v[g][f + j], 0.0f);
        EXPECT_EQ(m.m[g][j], momentsBefore.m[g][j]);
        EXPECT_EQ(m.v[g][2 * f + j], momentsBefore.v[g][2 * f + j]);
      }
    }
  }
  // With only finite values the count is 0 and the parameters stay identical.
  SplatParams p;
  SplatMoments m;
  makeSplats(2, p, m);
  const SplatParams before = p;
  EXPECT_EQ(resetDivergedSplats(p, m), 0u);
  EXPECT_EQ(p, before);
}

TEST(McmcSplatTarget, FollowsTheScheduleUpToTheBudget) {
  struct Case {
    std::int32_t step;
    std::uint64_t start, cap, target;
  };
  // Growth runs over the first 0.7 · 1000 = 700 steps. Step 350 is half-way, giving 100 + 100 ·
  // 0.5 = 150, and step 699 gives 199.86, cut down to 199 instead of rounded up. Negative steps
  // count as the start, steps past 700 stay at the cap, and a start of 300 above the cap of 200
  // yields the cap.
  const Case cases[] = {
      {0, 100, 200, 100}, {-5, 100, 200, 100}, {350, 100, 200, 150}, {699, 100, 200, 199},
      {700, 100, 200, 200}, {900, 100, 200, 200}, {350, 300, 200, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    EXPECT_EQ(mcmcSplatTarget(c.step, 1000, 0.7f, c.start, c.cap), c.target);
  }
}

// Fixture for tests that need a Vulkan device. It refers to a context it does not own, owns the
// Transfer used for uploads and downloads, and gives each test a temporary folder named after it.
class UpkeepGpuTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so context has to stay above transfer,
  // which is built from it.
  UpkeepGpuTest() : context(openVulkanContext()), transfer(std::make_unique<Transfer>(context)) {}

  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("vesk_upkeep_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // An aborted run may have left the folder behind, and old files in it could make a later check
    // pass or fail wrongly.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Creates a device buffer sized at 4 bytes per float and fills it; the returned buffer belongs
  // to the caller.
  GpuBuffer floats(const std::vector<float>& values, const char* name) {
    GpuBuffer b(context, values.size() * 4, BufferKind::Device, name);
    transfer->upload(b, values.data(), values.size() * 4);
    return b;
  }

  VulkanContext& context;
  std::unique_ptr<Transfer> transfer;
  fs::path dir;
};

// Reads in binary mode so that the comparison covers the exact bytes; a file that can't be opened
// gives an empty string.
std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(UpkeepGpuTest, FoldOnTheGpuRenormalisesTheExposureBuffer) {
  SplatParams p;
  SplatMoments m;
  makeSplats(2, p, m);
  std::vector<float> records = initialExposureRecords(2);
  GpuBuffer neutral = floats(records, "exposure");
  SplatParams same = p;
  foldExposureIntoColours(*transfer, neutral, 2, same);
  EXPECT_EQ(same, p);

  // Only view 0 is changed and view 1 keeps gain 1, so the mean is (3 + 1) / 2 = 2 and the gains
  // become 3 / 2 = 1.5 and 1 / 2 = 0.5.
  records[0] = records[1] = records[2] = 3.0f;  // mean gain 2
  GpuBuffer exposure = floats(records, "exposure");
  foldExposureIntoColours(*transfer, exposure, 2, p);
  const std::vector<float> after = transfer->downloadFloats(exposure, records.size());
  EXPECT_FLOAT_EQ(after[0], 1.5f);
  EXPECT_FLOAT_EQ(after[kExposureRecordFloats], 0.5f);
  EXPECT_NEAR(p.shDc()[0], 0.5 / kShC0 + 2.0 * same.shDc()[0], 1e-5);

  // A default-constructed buffer stands for a run without exposure records; the view count of 2
  // must not lead to a read from it.
  GpuBuffer none;
  SplatParams untouched = same;
  foldExposureIntoColours(*transfer, none, 2, untouched);
  EXPECT_EQ(untouched, same);
}

TEST_F(UpkeepGpuTest, SavesTheRunAndKeepsTheOldCheckpointWhenWritingFails) {
  SplatParams p;
  SplatMoments m;
  makeSplats(3, p, m);
  ModelBuffers model;
  model.reserve(context, 4, true);
  model.upload(*transfer, p, &m);
  const std::vector<float> sums{0.5f, 1.5f, 2.5f}, hits{1, 2, 3};
  transfer->upload(model.gradSum, sums.data(), 12);
  transfer->upload(model.gradHits, hits.data(), 12);

  std::vector<float> records = initialExposureRecords(2);
  // Both views get gain 2, so the mean is 2 and the fold in the save leaves gains of exactly 1.
  for (int c = 0; c < 3; ++c) records[c] = records[kExposureRecordFloats + c] = 2.0f;
  GpuBuffer exposure = floats(records, "exposure");
  std::vector<float> poseValues(2 * kCheckpointPoseFloats);
  // Multiples of 0.25 are exact in float and differ from one another, so the read-back can be
  // compared for equality and a shifted pose shows.
  for (std::size_t k = 0; k < poseValues.size(); ++k) poseValues[k] = 0.25f * static_cast<float>(k);
  GpuBuffer poses = floats(poseValues, "poses");
  GpuBuffer sky = floats(std::vector<float>(kCheckpointSkyFloats, 0.75f), "sky");
  GpuBuffer skyM = floats(std::vector<float>(kCheckpointSkyFloats, 0.0f), "sky.m");
  GpuBuffer skyV = floats(std::vector<float>(kCheckpointSkyFloats, 0.5f), "sky.v");

  TrainerOptions options;
  options.technique = Technique::MCMC;
  options.iterations = 7000;
  options.shDegree = 2;
  options.numDownscales = -1;
  options.resolutionSchedule = 500;
  options.seed = 77;
  options.splatBudget = 5000;
  const std::vector<std::uint64_t> order{1, 0};
  // Some values are chosen for how they are stored: the position beyond 32 bits is clamped to
  // 0xFFFFFFFF, levelCap 1 reads back as 2, the unset shDegreeFloor as 0, and the option
  // numDownscales -1 as 0. The buffers passed by pointer must outlive the saves below.
  CheckpointSource source{.options = options,
                          .step = 1234,
                          .splatCap = 9000,
                          .mcmcStart = 3,
                          .rng = 0xABCDEFull,
                          .sceneScale = 2.5f,
                          .cameraFingerprint = 11,
                          .imageFingerprint = 22,
                          .views = 2,
                          .viewOrder = order,
                          .orderPos = std::numeric_limits<std::uint64_t>::max(),
                          .levelCap = 1,
                          .shDegreeFloor = std::nullopt,
                          .exposure = &exposure,
                          .poses = &poses,
                          .toneGrids = nullptr,
                          .toneGridsM = nullptr,
                          .toneGridsV = nullptr,
                          .toneSteps = nullptr,
                          .sky = &sky,
                          .skyM = &skyM,
                          .skyV = &skyV,
                          .skySteps = 9};
  const std::string path = (dir / "checkpoint.vesk").string();
  saveTrainingCheckpoint(path, *transfer, model, source);
  EXPECT_FALSE(fs::exists(path + ".partial"));

  SplatParams readSplats;
  SplatMoments readMoments;
  CheckpointExtension extension;
  CheckpointExtras extras;
  const CheckpointHeader header = readCheckpoint(path, readSplats, readMoments, extension, extras);
  EXPECT_EQ(header.technique, 1u);
  EXPECT_EQ(header.step, 1234u);
  EXPECT_EQ(header.iterations, 7000u);
  EXPECT_EQ(header.shDegree, 2);
  EXPECT_EQ(header.numDownscales, 0);
  EXPECT_EQ(header.resolutionSchedule, 500);
  EXPECT_EQ(header.splats, 3u);
  EXPECT_EQ(header.splatCap, 9000u);
  EXPECT_EQ(header.mcmcStart, 3u);
  EXPECT_EQ(header.rngState, 0xABCDEFull);
  EXPECT_EQ(header.seed, 77u);
  EXPECT_EQ(header.sceneScale, 2.5f);
  EXPECT_EQ(extension.splatBudget, 5000u);
  EXPECT_EQ(extension.cameraFingerprint, 11u);
  EXPECT_EQ(extension.imageFingerprint, 22u);
  EXPECT_EQ(extension.views, 2u);
  EXPECT_EQ(extension.exposureFloats, kExposureRecordFloats);
  EXPECT_EQ(extension.orderPos, 0xFFFFFFFFu);
  EXPECT_EQ(extension.levelCap, 2u);
  EXPECT_EQ(extension.shDegreeFloor, 0u);
  // The tone grid pointers are null, so only the pose and sky bits may be set.
  EXPECT_EQ(extension.flags, kCheckpointPoses | kCheckpointSky);

  // The exposure was folded first: the stored records are neutral and the colours carry it,
  // on the GPU as in the file; the moments are the run's own.
  SplatParams folded = p;
  std::vector<float> foldedRecords = records;
  ASSERT_TRUE(foldExposure(foldedRecords, 2, folded));
  EXPECT_EQ(readSplats.shDc(), folded.shDc());
  EXPECT_EQ(readSplats.means(), p.means());
  EXPECT_EQ(readMoments, m);
  EXPECT_EQ(extras.exposure, foldedRecords);
  // Saving changes the live model too, so a run that continues afterwards works with the folded
  // colours and matches its own checkpoint.
  EXPECT_EQ(downloadLiveSplats(*transfer, model, 2).shDc(), folded.shDc());
  EXPECT_EQ(downloadLiveSplats(*transfer, model, 2).shDegree, 2);
  EXPECT_EQ(extras.gradSum, sums);
  EXPECT_EQ(extras.gradHits, hits);
  EXPECT_EQ(extras.viewOrder, (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(extras.poses, poseValues);
  EXPECT_EQ(extras.sky, std::vector<float>(kCheckpointSkyFloats, 0.75f));
  EXPECT_EQ(extras.skySteps, 9);
  EXPECT_TRUE(extras.toneGrids.empty());

  // A write that cannot be made is reported and leaves the saved file whole.
  const std::string saved = readBytes(path);
  // A folder at the temporary path can't be opened as a file, which makes the write fail before
  // the finished checkpoint is touched.
  fs::create_directories(path + ".partial");
  // With another step number a save that went through would change the bytes, so the equality
  // below really proves the old file was kept.
  source.step = 2000;
  EXPECT_THROW(saveTrainingCheckpoint(path, *transfer, model, source), Error);
  EXPECT_EQ(readBytes(path), saved);
}

}  // namespace
}  // namespace vesk::gs
