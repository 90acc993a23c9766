/*
 * Checks how loadGuidanceMaps gets depth and normal maps onto a dataset's training views, when it
 * estimates missing ones, and what it does when that fails. The fixture builds a temporary dataset
 * with views a and b and supplies callbacks that record log lines, status texts and estimator
 * calls in its fields. A test prepares files and switches, calls run(), then reads those fields,
 * the views and the disk. Tests that loop over cases share one fixture, so they clear state
 * between passes. The last two tests do without the fixture: one calls folderHasMaps directly, the
 * other drives a whole Engine training run.
 */
#include "pipeline/guidance_maps.h"

#include "files/image_io.h"
#include "gs/train/dataset.h"

#include "core/log_store.h"
#include "gs/gpu/vulkan_context.h"
#include "pipeline/engine.h"
#include "tests/support/plane_scene.h"
#include "tests/support/stand_in_models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;

const char* const kParameters =
    R"({"a": {"scale": 2.5, "offset": 1}, "b": {"scale": 3, "offset": 0}})";

// Creates the parent folders first, because an ofstream does not make them and would fail
// silently. Binary mode keeps line endings as given, which the byte-for-byte comparisons of
// depth_params.json need. The temporary stream closes at the end of its statement, so the file is
// complete on return.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Small 16-bit depth and RGBA normal maps for the views "a" and "b".
void writeDepths(const fs::path& folder, const char* extension = ".png") {
  fs::create_directories(folder);
  gs::Gray16Image map{4, 3, std::vector<std::uint16_t>(12, 1000)};
  // A failed ASSERT_TRUE returns from this helper only; the calling test is marked as failed but
  // carries on.
  for (const char* name : {"a", "b"})
    ASSERT_TRUE(gs::writePng16((folder / (std::string(name) + extension)).string(), map));
}

void writeNormals(const fs::path& folder) {
  fs::create_directories(folder);
  // writePngRgba gets a bare pointer, so the buffer must hold four bytes for each pixel: 4 * 3 * 4
  // = 48.
  const std::vector<std::uint8_t> pixels(4 * 3 * 4, 128);
  for (const char* name : {"a", "b"})
    ASSERT_TRUE(gs::writePngRgba((folder / (std::string(name) + ".png")).string(), 4, 3,
                                 pixels.data()));
}

// Holds the inputs of loadGuidanceMaps next to the records its callbacks leave. The callbacks
// capture this, so services_ must not outlive the fixture. GoogleTest builds a new fixture for
// each TEST_F, so the records start empty for a test, but not for each case of a loop inside it.
class GuidanceMaps : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "guidance-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and root_ may take the
    // pattern only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    data_ = root_ / "dataset";
    model_ = data_ / "sparse" / "0";
    temporary_ = root_ / "tmp";
    fs::create_directories(model_);
    fs::create_directories(data_ / "images");
    fs::create_directories(temporary_);
    // The name is what ties a view to its maps: view a belongs to a.png in the map folders and to
    // the entry "a" in depth_params.json.
    for (const char* name : {"a", "b"}) {
      auto view = std::make_unique<gs::TrainingView>();
      view->name = name;
      dataset_.training.push_back(std::move(view));
    }
    dataset_.modelDir = model_.string();
    dataset_.imagesDir = (data_ / "images").string();
    job_.datasetFolder = data_.string();

    services_.log = [this](std::int32_t level, const std::string& text) {
      log_.emplace_back(level, text);
    };
    // Records the text after each update, since status_ keeps only the latest one. That lets a
    // test find a progress text that has been replaced since.
    services_.updateStatus = [this](const std::function<void(TrainStatus&)>& updater) {
      updater(status_);
      texts_.push_back(status_.text);
    };
    services_.stopRequested = [this] { return stop_; };
    services_.temporaryFolder = temporary_.string();
    // Stands in for the depth model: writes maps for both views and new depth parameters.
    services_.estimate = [this](const depth::DepthOutputPaths& paths, bool densePoints,
                                const std::function<void(const std::string&, double)>& progress,
                                const std::function<bool()>& cancelled, std::int32_t budget,
                                std::optional<float> focal,
                                const std::function<void(const std::string&)>&,
                                const std::function<std::optional<depth::DepthMap>(
                                    const std::string&)>& reuse) -> std::int32_t {
      calls_.push_back(paths);
      EXPECT_FALSE(densePoints);
      EXPECT_EQ(budget, 300000);
      EXPECT_FALSE(focal);
      EXPECT_FALSE(reuse);
      progress("Estimating depth 1/2", 0.5);
      if (cancelled()) throw depth::Cancelled();
      if (!failure_.empty()) throw std::runtime_error(failure_);
      writeDepths(paths.depthFolder);
      writeNormals(paths.normalFolder);
      // The 9 differs from the values in kParameters, which shows whether a view's scale came from
      // this estimate or from parameters already in the dataset.
      writeText(fs::path(paths.modelFolder) / "depth_params.json",
                R"({"a": {"scale": 9, "offset": 9}, "b": {"scale": 9, "offset": 9}})");
      return 2;
    };
  }
  void TearDown() override { fs::remove_all(root_); }

  void run() { loadGuidanceMaps(job_, dataset_, services_); }
  // Compares the level and the whole text, so the right words at another level count as not
  // logged.
  bool logged(std::int32_t level, const std::string& text) const {
    return std::find(log_.begin(), log_.end(), std::make_pair(level, text)) != log_.end();
  }
  bool anyLoaded(bool depth) const {
    return std::any_of(dataset_.training.begin(), dataset_.training.end(), [&](const auto& view) {
      return depth ? view->depth.has_value() : view->normals.has_value();
    });
  }

  fs::path root_, data_, model_, temporary_;
  gs::Dataset dataset_;
  TrainJob job_;
  GuidanceServices services_;
  TrainStatus status_;
  std::vector<std::string> texts_;
  std::vector<std::pair<std::int32_t, std::string>> log_;
  std::vector<depth::DepthOutputPaths> calls_;
  bool stop_ = false;
  std::string failure_;
};

// Both map folders and the parameters are present, so nothing is left to estimate: calls_ stays
// empty and both switches stay on. The offset 1 of view a arrives as its depthShift.
TEST_F(GuidanceMaps, LoadsTheMapsBesideTheDatasetWithoutEstimating) {
  writeDepths(data_ / "depths");
  writeNormals(data_ / "normals");
  writeText(model_ / "depth_params.json", kParameters);
  job_.options.depthGuidance = job_.options.normalGuidance = true;
  run();
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(job_.options.depthGuidance);
  EXPECT_TRUE(job_.options.normalGuidance);
  EXPECT_TRUE(logged(0, "Depth guidance: 2 of 2 training views have a depth map"));
  EXPECT_TRUE(logged(0, "Normal guidance: 2 of 2 training views have a normal map"));
  ASSERT_TRUE(dataset_.training[0]->depth && dataset_.training[1]->normals);
  EXPECT_EQ(dataset_.training[0]->depthScale, 2.5f);
  EXPECT_EQ(dataset_.training[0]->depthShift, 1.0f);
}

// Without usable depths there is nothing to preserve, so the estimate goes straight into the
// dataset's own folders. Depth maps are usable only together with depth_params.json: the first
// case has both kinds of map and still leads to one estimation.
TEST_F(GuidanceMaps, EstimatesWhatIsMissingIntoTheDatasetFolders) {
  struct Case {
    const char* name;
    void (*setUp)(const fs::path& data, const fs::path& model);
    bool depth, normals;  // the switches asked for; both must end as asked
  };
  const Case cases[] = {
      {"depths without parameters are made again",
       [](const fs::path& data, const fs::path&) {
         writeDepths(data / "depths");
         writeNormals(data / "normals");
       },
       true, true},
      {"capital extensions are not maps",
       [](const fs::path& data, const fs::path& model) {
         // The parameters exist in this case, so the extension alone is what triggers the
         // estimation.
         writeDepths(data / "depths", ".PNG");
         writeText(model / "depth_params.json", kParameters);
       },
       true, false},
      {"normals only, no depths yet", [](const fs::path&, const fs::path&) {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's estimate filled both folders and wrote parameters, which would make the
    // next estimation unnecessary. Removing a path that does not exist is no error, and the first
    // pass relies on that.
    fs::remove_all(data_ / "depths");
    fs::remove_all(data_ / "normals");
    fs::remove(model_ / "depth_params.json");
    c.setUp(data_, model_);
    for (auto& view : dataset_.training) {
      view->depth.reset();
      view->normals.reset();
    }
    calls_.clear();
    texts_.clear();
    job_.options.depthGuidance = c.depth;
    job_.options.normalGuidance = c.normals;
    run();

    // Stops the test here if no call was recorded, because calls_[0] is read next.
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(fs::path(calls_[0].depthFolder), data_ / "depths");
    EXPECT_EQ(fs::path(calls_[0].normalFolder), data_ / "normals");
    EXPECT_EQ(calls_[0].modelFolder, model_.string());
    EXPECT_EQ(calls_[0].imagesFolder, (data_ / "images").string());
    EXPECT_TRUE(logged(0, "Estimating depth and normal maps for the dataset"));
    EXPECT_NE(std::find(texts_.begin(), texts_.end(), "Estimating depth 1/2"), texts_.end());
    EXPECT_EQ(status_.text, "Loading depth and normal maps");
    EXPECT_EQ(status_.guidanceProgress, -1.0);
    EXPECT_EQ(status_.guidanceSecondsLeft, -1.0);
    EXPECT_EQ(job_.options.depthGuidance, c.depth);
    EXPECT_EQ(job_.options.normalGuidance, c.normals);
    EXPECT_EQ(anyLoaded(true), c.depth);
    EXPECT_EQ(anyLoaded(false), c.normals);
    EXPECT_TRUE(fs::is_empty(temporary_));
  }
}

// When only the normals are missing, the estimator still writes depths as well, and sending those
// to the dataset would replace the kept ones. Its depth output therefore goes to a scratch folder
// beneath temporaryFolder, which must be gone afterwards.
TEST_F(GuidanceMaps, NormalsForKeptDepthsGoThroughAScratchFolderOfTheirOwn) {
  writeDepths(data_ / "depths");
  // The trailing blanks and line ending make the later comparison strict: parsing the file and
  // writing it out again would normally lose them.
  const std::string parameters = std::string(kParameters) + "  \r\n";
  writeText(model_ / "depth_params.json", parameters);
  job_.options.depthGuidance = job_.options.normalGuidance = true;
  run();
  job_.options.depthGuidance = job_.options.normalGuidance = true;
  // The normals must be missing again for the second run to estimate, so that calls_ holds two
  // scratch folders to compare.
  fs::remove_all(data_ / "normals");
  run();

  ASSERT_EQ(calls_.size(), 2u);
  for (const auto& call : calls_) {
    const fs::path scratch(call.depthFolder);
    EXPECT_EQ(scratch.parent_path(), temporary_);
    // rfind from position 0 can match only at the start, so this is a prefix test; the rest of the
    // name may differ from call to call.
    EXPECT_EQ(scratch.filename().string().rfind("vesk_depth_scratch", 0), 0u) << scratch;
  }
  EXPECT_NE(calls_[0].depthFolder, calls_[1].depthFolder);
  EXPECT_TRUE(fs::is_empty(temporary_));
  EXPECT_EQ(readText(model_ / "depth_params.json"), parameters);
  EXPECT_TRUE(job_.options.depthGuidance);
  EXPECT_TRUE(job_.options.normalGuidance);
  EXPECT_EQ(dataset_.training[1]->depthScale, 3.0f);  // the kept parameters, not the estimate's
}

// One failure turns off both guidances, even though the depths and parameters on disk would be
// enough for depth guidance alone. A missing model and a thrown error each give a level 2 line
// with the reason, while a stop gives no warning.
TEST_F(GuidanceMaps, AnEstimationThatCannotRunSwitchesBothGuidancesOff) {
  struct Case {
    const char* name;
    bool realModel, stop;
    std::string failure;
    const char* warning;  // nullptr: no line
  };
  const Case cases[] = {
      {"the depth model is not there", true, false, "",
       "Depth and normal guidance are off: The depth model is missing (tools/depth)."},
      {"the estimation fails", false, false, "out of memory",
       "Depth and normal guidance are off: out of memory"},
      {"the run is stopped", false, true, "", nullptr},
  };
  writeNormals(data_ / "normals");
  writeDepths(data_ / "depths");
  writeText(model_ / "depth_params.json", kParameters);
  // A model of the two views, so that the real estimation gets as far as the depth model.
  writeText(model_ / "cameras.txt", "1 PINHOLE 4 3 2 2 2 1.5\n");
  // Each image takes two lines, the second for its 2D points, so the blank lines stand for images
  // without points and must stay. Both images refer to camera 1, whose 4 by 3 size puts the centre
  // at 2, 1.5.
  writeText(model_ / "images.txt", "1 1 0 0 0 0 0 0 1 a.png\n\n2 1 0 0 0 0 0 0 1 b.png\n\n");
  const auto fake = services_.estimate;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services_.estimate = c.realModel ? DepthEstimator(depth::writeDepthOutputs) : fake;
    stop_ = c.stop;
    failure_ = c.failure;
    log_.clear();
    fs::remove_all(data_ / "normals");  // normals missing, depths kept
    // Starts away from -1, so the check after run() shows that the field was reset and did not
    // merely keep an old value.
    status_.guidanceProgress = 0.5;
    job_.options.depthGuidance = job_.options.normalGuidance = true;
    run();
    EXPECT_FALSE(job_.options.depthGuidance);
    EXPECT_FALSE(job_.options.normalGuidance);
    EXPECT_FALSE(anyLoaded(true) || anyLoaded(false));
    EXPECT_EQ(status_.guidanceProgress, -1.0);
    EXPECT_EQ(status_.guidanceSecondsLeft, -1.0);
    // Level 2 and above count as warnings here, so a stopped run may still log lines of a lower
    // level.
    const bool warned = std::any_of(log_.begin(), log_.end(),
                                    [](const auto& line) { return line.first >= 2; });
    if (c.warning) {
      EXPECT_TRUE(logged(2, c.warning));
    } else {
      EXPECT_FALSE(warned);
    }
    EXPECT_TRUE(fs::is_empty(temporary_));
    EXPECT_EQ(readText(model_ / "depth_params.json"), kParameters);
  }
}

// A damaged parameter file is not treated as a missing one: it gives a warning and no new
// estimation. In the last two cases a is read before b breaks, so one view of two gets its depth
// and guidance stays on; in the first two nothing is read and it goes off. The last case also
// shows that an entry without an offset is accepted.
TEST_F(GuidanceMaps, DamagedDepthParametersKeepWhatWasReadBeforeTheDamage) {
  struct Case {
    const char* name;
    const char* parameters;
    int loaded;
  };
  const Case cases[] = {
      {"not JSON", "{\"a\": {\"scale\": 2", 0},
      {"not an object", "[1, 2]", 0},
      {"a member that is not an object", R"({"a": {"scale": 2, "offset": 0}, "b": 5})", 1},
      {"a scale that is not a number", R"({"a": {"scale": 2}, "b": {"scale": "x"}})", 1},
  };
  writeDepths(data_ / "depths");
  // No normals exist in this test, so switching this on would call for an estimation and break the
  // check that calls_ is empty.
  job_.options.normalGuidance = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& view : dataset_.training) view->depth.reset();
    writeText(model_ / "depth_params.json", c.parameters);
    log_.clear();
    job_.options.depthGuidance = true;
    run();
    EXPECT_TRUE(calls_.empty());
    ASSERT_FALSE(log_.empty());
    // The warning about the file has to come first, ahead of the line that counts the loaded maps
    // or says that guidance is off.
    EXPECT_EQ(log_[0].first, 2);
    EXPECT_EQ(log_[0].second.rfind("Could not read depth_params.json: ", 0), 0u) << log_[0].second;
    EXPECT_EQ(job_.options.depthGuidance, c.loaded > 0);
    if (c.loaded > 0) {
      EXPECT_TRUE(logged(0, "Depth guidance: 1 of 2 training views have a depth map"));
    } else {
      EXPECT_TRUE(logged(2, "Depth guidance is off: no depth maps could be read (dataset/depths "
                            "and depth_params.json)."));
    }
  }
}

// A .png anywhere beneath the folder is enough to prevent an estimation, while loading needs each
// view's own file. Here the first condition holds and the second does not: a.png lies in
// depths/elsewhere, and other.png belongs to neither view. Each guidance is then switched off with
// its own warning.
TEST_F(GuidanceMaps, MapsThatDoNotFitTheViewsSwitchGuidanceOff) {
  fs::create_directories(data_ / "depths" / "elsewhere");
  fs::create_directories(data_ / "normals");
  writeNormals(data_ / "depths" / "elsewhere");  // counts as maps, but not the views' own
  writeText(data_ / "normals" / "other.png", "not an image");
  writeText(model_ / "depth_params.json", kParameters);
  job_.options.depthGuidance = job_.options.normalGuidance = true;
  run();
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(job_.options.depthGuidance);
  EXPECT_FALSE(job_.options.normalGuidance);
  EXPECT_TRUE(logged(2, "Depth guidance is off: no depth maps could be read (dataset/depths and "
                        "depth_params.json)."));
  EXPECT_TRUE(logged(2, "Normal guidance is off: no normal maps could be read (dataset/normals)."));
}

// Only the name and kind of an entry matter: the files hold just an x, which is no image, and
// still count. Subfolders are searched, the case of the extension matters, and a directory called
// a.png is not a map.
TEST(FolderHasMaps, LooksForPngFilesBeneathTheFolder) {
  std::string pattern = (fs::path(::testing::TempDir()) / "maps-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root(pattern);
  struct Case {
    const char* name;
    const char* file;    // made inside the folder; nullptr: none
    const char* folder;  // made inside the folder; nullptr: none
    bool maps;
  };
  const Case cases[] = {
      {"empty", nullptr, nullptr, false},
      {"png", "a.png", nullptr, true},
      {"nested", "x/y/a.png", nullptr, true},
      {"capital extension", "a.PNG", nullptr, false},
      {"other extension", "a.jpg", nullptr, false},
      {"a folder named like a map", nullptr, "a.png", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root / c.name;
    fs::create_directories(folder);
    if (c.file) writeText(folder / c.file, "x");
    if (c.folder) fs::create_directories(folder / c.folder);
    EXPECT_EQ(folderHasMaps(folder.string()), c.maps);
  }
  // A missing path and a plain file both give false; neither may throw.
  EXPECT_FALSE(folderHasMaps((root / "missing").string()));
  writeText(root / "file", "x");
  EXPECT_FALSE(folderHasMaps((root / "file").string()));
  fs::remove_all(root);
}

// A training run with both guidances on a dataset without maps: the stand-in depth model
// estimates them, training uses them, and the report says so.
TEST(GuidedTraining, EstimatedMapsGuideTheRun) {
  std::string pattern = (fs::path(::testing::TempDir()) / "guided-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  const std::vector<std::string> names{"f00001.png", "f00002.png", "f00003.png", "f00004.png"};
  testsupport::writePlaneScene((root / "dataset" / "images").string(), (root / "dataset" / "sparse" / "0").string(),
                               names);
  testsupport::useStandInTools((root / "tools").string(), {true, false, testsupport::planeStandInFocal()});

  TrainJob job;
  job.datasetFolder = (root / "dataset").string();
  job.trainingResolution = 0;
  // With no views held out, all four images are training views, which the "4 of 4" lines below
  // depend on.
  job.holdOut = false;
  job.options.iterations = 20;
  job.options.splatBudget = 2000;
  job.options.depthGuidance = true;
  job.options.normalGuidance = true;
  job.plyPath = (root / "out" / "scene.ply").string();
  job.splatPath = (root / "out" / "scene.splat").string();
  job.reportPath = (root / "out" / "training.log").string();
  job.checkpointPath = (root / "out" / "checkpoint.vesk").string();
  job.exposurePath = (root / "out" / "exposure.json").string();
  job.lookPath = (root / "out" / "look.json").string();
  job.projectName = "plane";
  // Declared outside the block below because the engine is given a pointer to it: the engine is
  // destroyed at the end of the block, and the log is read after that.
  LogStore log(5000);
  {
    Engine engine(gs::openVulkanContext(), &log);
    engine.startTraining(job);
    // The run goes on while this thread polls its status. After 300 seconds the loop gives up, and
    // the check for Done then fails with the last status text.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (isRunActive(engine.status().state) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(engine.status().state, TrainStatus::State::Done) << engine.status().text;
  }
  testsupport::resetTools();
  std::vector<std::string> lines;
  for (const LogLine& line : log.recentLines()) lines.push_back(line.text);
  const auto has = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
  EXPECT_TRUE(has("Estimating depth and normal maps for the dataset"));
  EXPECT_TRUE(has("Depmap runs on the CPU"));
  // Joined into one string so that a failed check below prints the whole log.
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  EXPECT_TRUE(has("Depth guidance: 4 of 4 training views have a depth map")) << all;
  EXPECT_TRUE(has("Normal guidance: 4 of 4 training views have a normal map")) << all;
  EXPECT_TRUE(fs::is_regular_file(root / "dataset" / "sparse" / "0" / "depth_params.json"));
  const std::string report = readText(root / "out" / "training.log");
  EXPECT_NE(report.find("depth guidance, normal guidance"), std::string::npos) << report;
  fs::remove_all(root);
}

}  // namespace
}  // namespace vesk
