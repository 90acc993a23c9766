/*
 * Checks the saving and loading of a project's project.json, its refusals, and the settings
 * records inside it. One fixed project pins the written bytes; short JSON texts then show which
 * mistakes are forgiven with a fallback and which throw a message naming the folder. Saving goes
 * through a .tmp file beside the target that is renamed over it, and the failure test breaks each
 * step of that in turn. Most tests share a fixture that gives each its own folder, named walk
 * because the folder name doubles as the project name.
 */
#include "core/project_file.h"

#include "platform/error.h"
#include "core/project_paths.h"
#include "tests/support/fifo.h"
#include "tests/support/hostile.h"
#include "tests/support/temp_folder.h"
#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Binary mode keeps the bytes as they are, which the comparison with the expected text depends on.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ProjectFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vesk_project_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left.
    fs::remove_all(root_);
    // Only walk is created. The save tests use siblings of it under root_ that do not exist yet.
    fs::create_directories(root_ / "walk");
    folder_ = (root_ / "walk").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  // The temporary stream is closed when the statement ends, so a load right after it sees the full
  // text.
  void writeProjectJson(const std::string& text) { std::ofstream(projectJsonPath(folder_), std::ios::binary) << text; }
  Project loadText(const std::string& text) {
    writeProjectJson(text);
    return loadProject(folder_);
  }

  fs::path root_;
  std::string folder_;
};

// Every optional key present, a non-ASCII name and a float field, so the layout is pinned down.
Project knownProject(const std::string& folder) {
  Project p;
  p.folder = folder;
  p.name = "Caf\xC3\xA9 walk";
  p.createdAt = "2026-12-15T07:23:56Z";
  p.inputs = {{"/media/clip.mp4", InputKind::Video}, {"/media/pano.insv", InputKind::DualFisheye}};
  // Only the four numbers go into the file. The model name is not written, and loading supplies
  // PINHOLE again.
  p.knownIntrinsics = KnownIntrinsics{500, 500.5, 320, 240, "PINHOLE"};
  CameraGroup group;
  group.name = "clip";
  group.kind = "video";
  group.images = {"clip_0001.jpg", "clip_0002.jpg"};
  group.originals = {{"clip_0001.jpg", "clip.mp4"}};
  p.groups = {group};
  p.viewUp = {0, -1, 0};
  p.excludedFrames = {"clip_0002.jpg"};
  // An empty list that is present, as opposed to no list: it is written as [] and must come back
  // as present.
  p.solveExcludedFrames = std::vector<std::string>{};
  return p;
}

// The exact text save() must produce for knownProject(). Keys are sorted and there is no final
// newline. Floating-point fields show a decimal point even when whole, and ssimWeight shows the
// digits of the float 0.2 widened to double. Settings that knownProject() leaves alone appear with
// their record defaults, so changing a default or adding a setting changes this text.
constexpr const char* kKnownProjectJson = R"json({
  "createdAt": "2026-12-15T07:23:56Z",
  "excludedFrames": [
    "clip_0002.jpg"
  ],
  "extraction": {
    "groups": [
      {
        "cameraModel": "",
        "cameraOfFolder": false,
        "cameraParams": "",
        "imageFolder": false,
        "images": [
          "clip_0001.jpg",
          "clip_0002.jpg"
        ],
        "kind": "video",
        "name": "clip",
        "originals": {
          "clip_0001.jpg": "clip.mp4"
        },
        "usesFisheyeMask": false
      }
    ],
    "lensSize": 0
  },
  "ingest": {
    "autoMask": true,
    "blurRejection": true,
    "blurThreshold": 0.55,
    "fieldOfView": 90.0,
    "fisheyeCropBottom": 0.0,
    "fisheyeCropEdges": 0.0,
    "fisheyeEdgeMargin": 0.0,
    "fisheyeFieldOfView": 190.0,
    "fisheyeMaskBelow": 0.0,
    "includePoles": false,
    "jpegQuality": 2,
    "maxDimension": 1920,
    "pitchOffset": 0.0,
    "targetFrameCount": 200,
    "viewResolution": 1400,
    "viewsPerFrame": 6
  },
  "inputs": [
    {
      "kind": "video",
      "path": "/media/clip.mp4"
    },
    {
      "kind": "dualfisheye",
      "path": "/media/pano.insv"
    }
  ],
  "knownIntrinsics": [
    500.0,
    500.5,
    320.0,
    240.0
  ],
  "name": "Café walk",
  "solveExcludedFrames": [],
  "sparse": {
    "cameraModel": "OPENCV",
    "denseFocus": false,
    "denseFocusSize": "medium",
    "densePoints": true,
    "gpuMatching": true,
    "lensEdges": true,
    "liveView": true,
    "mapper": "incremental",
    "matcher": "sequential",
    "maxFeatures": 8192,
    "maxImageSize": 2400,
    "scanTraining": "yours",
    "sequentialOverlap": 15,
    "singleCamera": true,
    "solver": "colmap",
    "useGPU": false,
    "vocabTreePath": ""
  },
  "training": {
    "antialiasing": false,
    "background": [
      0.0,
      0.0,
      0.0
    ],
    "backgroundMode": "sky",
    "cameraRefinement": false,
    "cleanup": true,
    "colliderDetail": "medium",
    "continueFromCheckpoint": false,
    "depthGuidance": false,
    "evalMode": false,
    "exportCollider": false,
    "exportPLY": true,
    "exportSplat": false,
    "exportTexturedMesh": false,
    "exposureCompensation": false,
    "fineGrowth": false,
    "focusRegion": false,
    "focusSize": "medium",
    "iterations": 7000,
    "localTone": false,
    "normalGuidance": false,
    "numDownscales": 2,
    "occlusionGrowth": false,
    "pacedGrowth": false,
    "refineEvery": 100,
    "saveCheckpoint": true,
    "sceneContrast": 0.0,
    "sceneExposure": 0.0,
    "sceneMatchPhoto": "",
    "sceneSaturation": 0.0,
    "sceneTemperature": 0.0,
    "sceneTint": 0.0,
    "shDegree": 3,
    "sharperGrowth": true,
    "splatBudget": 0,
    "ssimWeight": 0.20000000298023224,
    "technique": "vanilla",
    "testEvery": 8,
    "textureSize": 4096,
    "texturedMeshDetail": "medium",
    "trainingResolution": 0,
    "visualizerEnabled": true
  },
  "viewUp": [
    0.0,
    -1.0,
    0.0
  ]
})json";

TEST_F(ProjectFile, SavesAKnownProjectByteForByteAndLoadsItBackEqual) {
  const Project project = knownProject(folder_);
  project.save();
  EXPECT_EQ(readAll(projectJsonPath(folder_)), kKnownProjectJson);
  EXPECT_FALSE(fs::exists(projectJsonPath(folder_) + ".tmp"));
  // Equality covers the folder too, which is not in the file: loadProject() fills it in from its
  // argument.
  EXPECT_EQ(loadProject(folder_), project);
}

TEST_F(ProjectFile, SavesADefaultProjectWithOnlyTheKeysAlwaysWritten) {
  Project project;
  project.folder = folder_;
  project.save();
  const Json written = Json::parse(readAll(projectJsonPath(folder_)));
  std::vector<std::string> keys;
  for (const auto& item : written.items()) keys.push_back(item.key());
  // The exclusion lists, extraction, knownIntrinsics and viewUp are left out when unset, while the
  // three settings objects are written in full.
  EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "ingest", "inputs", "name", "sparse", "training"}));
  // These counts go up with each new setting and have to be adjusted along with the expected text
  // above.
  EXPECT_EQ(written["ingest"].size(), 16u);
  EXPECT_EQ(written["sparse"].size(), 17u);
  EXPECT_EQ(written["training"].size(), 41u);
  EXPECT_EQ(loadProject(folder_), project);
}

TEST_F(ProjectFile, EmptyObjectTakesTheFileFallbacksAndTheFolderName) {
  const Project p = loadText("{}");
  EXPECT_EQ(p.name, "walk");
  EXPECT_EQ(p.folder, folder_);
  // Missing keys do not always take the record's default. A new project is saved with vanilla,
  // sharperGrowth and cleanup on, yet a file without these keys loads as MCMC with both off. The
  // ingest settings, in contrast, do fall back on their record.
  EXPECT_EQ(p.training.technique, gs::Technique::MCMC);
  EXPECT_TRUE(p.sparse.lensEdges);
  EXPECT_FALSE(p.training.sharperGrowth);
  EXPECT_FALSE(p.training.cleanup);
  EXPECT_EQ(p.ingest, IngestSettings{});
  EXPECT_TRUE(p.inputs.empty());
  EXPECT_FALSE(p.solveExcludedFrames.has_value());
}

// Holds for single values inside a valid file: a bad one gets its fallback and its neighbours are
// still read. Contrast this with the preferences, where reading stops at the first bad value.
TEST_F(ProjectFile, ReadsWhatItCanAndFallsBackOnTheRest) {
  struct Case {
    const char* json;
    std::function<void(const Project&)> check;
  };
  // Each entry pairs a JSON text with a check of the loaded project. Whole numbers are read
  // generously: 120.9 is cut to 120, true becomes 1, and 1e300 is held at the largest int. In
  // viewUp, entries that are not numbers are dropped first, and the rest count only if exactly
  // three remain.
  const Case cases[] = {
      {R"({"ingest": {"targetFrameCount": 120.9}})", [](const Project& p) { EXPECT_EQ(p.ingest.targetFrameCount, 120); }},
      {R"({"ingest": {"targetFrameCount": true}})", [](const Project& p) { EXPECT_EQ(p.ingest.targetFrameCount, 1); }},
      {R"({"ingest": {"targetFrameCount": 1e300}})", [](const Project& p) { EXPECT_EQ(p.ingest.targetFrameCount, INT32_MAX); }},
      {R"({"ingest": {"blurRejection": 0, "blurThreshold": true}})", [](const Project& p) {
         // A 0 is not a flag, so the default of true stays.
         EXPECT_TRUE(p.ingest.blurRejection);
         // Unlike the frame count, this fractional field does not accept true as 1.
         EXPECT_EQ(p.ingest.blurThreshold, 0.55);
       }},
      {R"({"ingest": []})", [](const Project& p) { EXPECT_EQ(p.ingest, IngestSettings{}); }},
      {R"({"sparse": {"matcher": "vocabTree"}})", [](const Project& p) { EXPECT_EQ(p.sparse.matcher, Matcher::VocabTree); }},
      {R"({"sparse": {"matcher": "Exhaustive"}})", [](const Project& p) { EXPECT_EQ(p.sparse.matcher, Matcher::Sequential); }},
      {R"({"sparse": {"solver": "Depmap", "mapper": "GLOBAL", "scanTraining": "both"}})", [](const Project& p) {
         // Identifiers are case-sensitive: Depmap and GLOBAL are unknown and fall back, while both
         // is spelled as expected.
         EXPECT_EQ(p.sparse.solver, SolverKind::Colmap);
         EXPECT_EQ(p.sparse.mapper, MapperKind::Incremental);
         EXPECT_EQ(p.sparse.scanTraining, ScanTraining::Both);
       }},
      {R"({"sparse": {"denseFocusSize": "Wide", "lensEdges": false}})", [](const Project& p) {
         EXPECT_EQ(p.sparse.denseFocusSize, gs::FocusSize::Medium);
         // The unknown size before it does not stop this flag from being read.
         EXPECT_FALSE(p.sparse.lensEdges);
       }},
      {R"({"training": {"technique": "Vanilla", "splatBudget": 250000, "ssimWeight": 0.5}})", [](const Project& p) {
         // A missing technique would give MCMC, so this result comes from the text itself, capital
         // letter and all.
         EXPECT_EQ(p.training.technique, gs::Technique::Vanilla);
         EXPECT_EQ(p.training.splatBudget, 250000u);
         EXPECT_EQ(p.training.ssimWeight, 0.5f);
       }},
      {R"({"training": {"textureSize": 3000, "colliderDetail": "ultra", "texturedMeshDetail": "huge"}})", [](const Project& p) {
         // 3000 is not an accepted size and gives 4096, whereas 8192 in the next case is kept.
         EXPECT_EQ(p.training.textureSize, 4096);
         // The two detail settings do not share a fallback: ultra ends at High here, and huge at
         // Medium below.
         EXPECT_EQ(p.training.colliderDetail, gs::MeshDetail::High);
         EXPECT_EQ(p.training.texturedMeshDetail, gs::MeshDetail::Medium);
       }},
      {R"({"training": {"textureSize": 8192, "backgroundMode": "Sky"}})", [](const Project& p) {
         EXPECT_EQ(p.training.textureSize, 8192);
         // Sky with a capital is not the saved identifier sky, and the fallback is Black, not the
         // sky mode of a new project.
         EXPECT_EQ(p.training.backgroundMode, TrainingSettings::Background::Black);
       }},
      {R"({"training": {"background": [1]}})", [](const Project& p) {
         // A short list fills the components from the front and leaves the others at zero.
         EXPECT_EQ(p.training.background, (std::array<float, 3>{1, 0, 0}));
       }},
      {R"({"training": {"background": [1, "x", 0]}})", [](const Project& p) {
         // One bad component discards the whole colour, including the valid 1 before it.
         EXPECT_EQ(p.training.background, (std::array<float, 3>{0, 0, 0}));
       }},
      {R"({"viewUp": [0, 1]})", [](const Project& p) { EXPECT_TRUE(p.viewUp.empty()); }},
      {R"({"viewUp": [0, 0, 1, 0]})", [](const Project& p) { EXPECT_TRUE(p.viewUp.empty()); }},
      {R"({"viewUp": [0, "a", 1, 0]})", [](const Project& p) { EXPECT_EQ(p.viewUp, (std::vector<float>{0, 1, 0})); }},
      {R"({"inputs": [{"kind": "video"}, {"path": "a.mov", "kind": "hologram"}, {"path": "b.insv", "kind": "fisheye"}]})",
       [](const Project& p) {
         // An input without a path is dropped. An unknown kind is not: it is kept as Images. The
         // text fisheye is understood although saving writes dualfisheye.
         EXPECT_EQ(p.inputs, (std::vector<InputSource>{{"a.mov", InputKind::Images}, {"b.insv", InputKind::DualFisheye}}));
       }},
      {R"({"extraction": {"lensSize": 1.5, "groups": [
           {"cameraModel": "PINHOLE", "cameraParams": "1,2,3,4"}, {"cameraModel": "OPENCV_FISHEYE"},
           {"imageFolder": true, "images": ["a.jpg", 3]}, 7,
           {"kind": "scan", "images": ["s.jpg"], "originals": {"s.jpg": "scan.e57", "t.jpg": 2}}]}})",
       [](const Project& p) {
         EXPECT_EQ(p.lensSize, 1);
         // The bare 7 is not skipped: it becomes a group with default values, so the groups after
         // it keep their positions.
         ASSERT_EQ(p.groups.size(), 5u);
         // These groups name no kind, so it is worked out from the other fields: PINHOLE with
         // parameters gives video360, OPENCV_FISHEYE gives dualfisheye, and imageFolder gives
         // images. With no such hint it is video.
         EXPECT_EQ(p.groups[0].kind, "video360");
         EXPECT_EQ(p.groups[1].kind, "dualfisheye");
         EXPECT_EQ(p.groups[2].kind, "images");
         // A single number among the image names empties the whole list, unlike excludedFrames
         // further down, which loses only the bad entry.
         EXPECT_TRUE(p.groups[2].images.empty());
         EXPECT_EQ(p.groups[3], (CameraGroup{.kind = "video"}));
         // Here just the pair with the wrong type is left out.
         EXPECT_EQ(p.groups[4].originals, (std::map<std::string, std::string>{{"s.jpg", "scan.e57"}}));
       }},
      {R"({"knownIntrinsics": [1, 2, 3]})", [](const Project& p) { EXPECT_FALSE(p.knownIntrinsics); }},
      {R"({"knownIntrinsics": [1, 2, 3, 4]})", [](const Project& p) {
         // It takes four numbers; with three, as in the case before, the project simply has none.
         EXPECT_EQ(p.knownIntrinsics, (KnownIntrinsics{1, 2, 3, 4, "PINHOLE"}));
       }},
      {R"({"solveExcludedFrames": [], "excludedFrames": ["a.jpg", 1, "b.jpg"]})", [](const Project& p) {
         // The empty list stays distinct from a missing one, which loads as no value.
         EXPECT_EQ(p.solveExcludedFrames, std::vector<std::string>{});
         EXPECT_EQ(p.excludedFrames, (std::vector<std::string>{"a.jpg", "b.jpg"}));
       }},
      {R"({"name": ""})", [](const Project& p) { EXPECT_EQ(p.name, ""); }},
      {R"({"name": 5})", [](const Project& p) { EXPECT_EQ(p.name, "walk"); }},
      {"\xEF\xBB\xBF{\"name\": \"bom\"}", [](const Project& p) { EXPECT_EQ(p.name, "bom"); }},
  };
  // Each case overwrites the file of the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    c.check(loadText(c.json));
  }
}

TEST_F(ProjectFile, RefusesMissingDamagedAndMistypedFiles) {
  // The folder exists but is still empty at this point.
  EXPECT_EQ(thrownText([&] { loadProject(folder_); }), "No project.json in " + folder_);
  const std::string damaged = "project.json in " + folder_ + " is damaged: ";
  const std::string notJson = damaged + "it is not valid JSON.";
  struct Case {
    std::string text;
    std::string message;
  };
  // Trailing text, comments and bytes that are not UTF-8 all count as invalid JSON, while an
  // oversized number has a message of its own. Four intrinsics with a text among them are refused
  // outright, although a list of three numbers was merely ignored above.
  for (const Case& c : {Case{"{} trailing", notJson}, Case{"{\"name\": ", notJson}, Case{"// note\n{}", notJson},
                        Case{"{\"name\": \"caf\xE9\"}", notJson},
                        Case{testsupport::readBytes(testsupport::hostileFixture("project-json-number-overflow")),
                             damaged + "a number in it is out of range."},
                        Case{"[1, 2]", damaged + "it does not hold a JSON object."},
                        Case{R"({"knownIntrinsics": [1, 2, 3, "4"]})", damaged + "its knownIntrinsics are not all numbers."}}) {
    SCOPED_TRACE(c.text);
    writeProjectJson(c.text);
    EXPECT_EQ(thrownText([&] { loadProject(folder_); }), c.message);
  }
}

// What is not a file is refused by name without waiting on a FIFO or reading a device.
TEST_F(ProjectFile, RefusesWhatIsNotARegularFileOfProjectSize) {
  const std::string json = projectJsonPath(folder_);
  const std::string refused = "project.json in " + folder_ + " could not be read: ";
  const std::string notRegular = refused + "it is not a regular file.";
  // make puts something unsuitable where project.json belongs, and message is the full refusal
  // expected for it.
  struct Case {
    const char* label;
    std::function<void()> make;
    std::string message;
  };
  const Case cases[] = {
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", json); }, notRegular},
      {"folder", [&] { fs::create_directory(json); }, notRegular},
      {"sparse 65 MB",
       [&] {
         writeProjectJson("{}");
         // 65 shifted left by 20 is 68157440 bytes, just past the limit of 64 MB. Growing the file
         // this way normally takes up no disk space for the added part.
         fs::resize_file(json, std::uintmax_t{65} << 20);
       },
       refused + "it is larger than 64 MB, far more than any project holds."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes a folder with its content, but of a link only the link itself, so /dev/zero is not
    // touched.
    fs::remove_all(json);
    c.make();
    EXPECT_EQ(thrownText([&] { loadProject(folder_); }), c.message);
  }
  fs::remove_all(json);
  const testsupport::Fifo fifo(json);
  std::string message;
  // Opening a FIFO for reading normally blocks until someone opens it for writing. The message is
  // stored through the capture and compared afterwards, because the helper reports only whether
  // the load ended.
  EXPECT_TRUE(fifo.endsWithoutAWriter([&] { message = thrownText([&] { loadProject(folder_); }); }));
  EXPECT_EQ(message, notRegular);
}

TEST_F(ProjectFile, AFailedSaveLeavesTheOldFileWhole) {
  Project project = knownProject(folder_);
  project.save();
  // The reference for the rest of the test: whichever way a save fails, these bytes must still be
  // in place.
  const std::string old = readAll(projectJsonPath(folder_));
  project.name = "renamed";

  // The temporary file cannot be made.
  fs::create_directory(projectJsonPath(folder_) + ".tmp");
  // A folder stands under the temporary name, so opening it as a file for writing fails.
  try {
    project.save();
    // Reached only if save() does not throw.
    FAIL() << "saved without a temporary file";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot write " + projectJsonPath(folder_));
  }
  // The blocking folder has to go, or the next step would fail for the same reason and not for
  // lack of space.
  fs::remove(projectJsonPath(folder_) + ".tmp");
  EXPECT_EQ(readAll(projectJsonPath(folder_)), old);

  // The disk fills while the temporary file is written.
  struct rlimit saved {};
  // The old limit is kept so that it can be put back; without it the rest of the test could not
  // write files normally.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Passing the file size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // lets the write fail with an error, much as on a full disk.
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // 64 bytes are far fewer than the project needs. Only the soft limit is lowered, since an
  // ordinary process cannot raise its hard limit again.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string message;
  try {
    project.save();
  } catch (const Error& e) {
    // Only noted here and compared after the limit is lifted, as the limit applies to the whole
    // process and could also cut off test output written to a file.
    message = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previousHandler);
  EXPECT_EQ(message, "Cannot write " + projectJsonPath(folder_) + " (disk full?)");
  EXPECT_EQ(readAll(projectJsonPath(folder_)), old);
  // A half-written temporary file is deleted, in contrast to the complete one in the rename case
  // below.
  EXPECT_FALSE(fs::exists(projectJsonPath(folder_) + ".tmp"));

  // Text that is not UTF-8 fails before any file is touched.
  project.name = "bad \xFF name";
  // The JSON library throws its own type_error here, not the Error of the other failures.
  // Preferences replace such bytes instead.
  EXPECT_THROW(project.save(), Json::type_error);
  EXPECT_EQ(readAll(projectJsonPath(folder_)), old);
  EXPECT_FALSE(fs::exists(projectJsonPath(folder_) + ".tmp"));

  // The rename is refused (a folder stands where project.json goes): reported, nothing deleted.
  project.name = "renamed";
  // A copy that differs only in its folder, so the intact project in walk stays out of this step.
  const Project elsewhere = [&] {
    Project p = project;
    p.folder = (root_ / "other").string();
    return p;
  }();
  // Creates the other folder, a folder named project.json in it, and one more inside that. A file
  // cannot be renamed over a directory.
  fs::create_directories(fs::path(projectJsonPath(elsewhere.folder)) / "kept");
  try {
    elsewhere.save();
    FAIL() << "saved over a folder";
  } catch (const Error& e) {
    // rfind() with position 0 tests for a prefix. The reason in brackets is not compared, as its
    // wording may differ between systems.
    EXPECT_EQ(std::string(e.what()).rfind("Cannot write " + projectJsonPath(elsewhere.folder) + " (", 0), 0u) << e.what();
  }
  EXPECT_TRUE(fs::exists(fs::path(projectJsonPath(elsewhere.folder)) / "kept"));
  // The new content was fully written before the rename failed, and it is kept in the temporary
  // file so that the work is not lost.
  EXPECT_EQ(Json::parse(readAll(projectJsonPath(elsewhere.folder) + ".tmp"))["name"], "renamed");

  // The folder is gone.
  project.folder = (root_ / "missing").string();
  // save() does not create the project folder; it must already exist.
  EXPECT_THROW(project.save(), Error);
}

TEST(ReadSettings, KeepsTheRecordsValuesForMissingKeysAndRefusesNonObjects) {
  IngestSettings ingest;
  // Values that differ from the defaults, so a reader that reset missing keys would be noticed.
  ingest.maxDimension = 800;
  SparseSettings sparse;
  sparse.matcher = Matcher::Exhaustive;
  TrainingSettings training;
  training.iterations = 30000;
  // Only one key of one section is given. Everything else must stay as the caller set it, whereas
  // loadProject() applies the file fallbacks.
  readSettings(Json{{"ingest", {{"jpegQuality", 5}}}}, ingest, sparse, training);
  EXPECT_EQ(ingest.maxDimension, 800);
  EXPECT_EQ(ingest.jpegQuality, 5);
  EXPECT_EQ(sparse.matcher, Matcher::Exhaustive);
  EXPECT_EQ(training.iterations, 30000);
  // A top level that is not an object throws instead of being read as empty.
  EXPECT_THROW(readSettings(Json::array(), ingest, sparse, training), Json::type_error);

  const Json written = writeSettings(ingest, sparse, training);
  EXPECT_EQ(written.size(), 3u);
  // Fresh records, so the changed values can only have come from the written JSON, and equality
  // shows that no field was lost.
  IngestSettings i2;
  SparseSettings s2;
  TrainingSettings t2;
  readSettings(written, i2, s2, t2);
  EXPECT_EQ(i2, ingest);
  EXPECT_EQ(s2, sparse);
  EXPECT_EQ(t2, training);
}

TEST(UtcTimestamp, HasTheCreatedAtForm) {
  const std::string stamp = utcTimestamp();
  // The form is that of 2026-12-15T07:23:56Z, 20 characters long. The size is asserted first
  // because the checks below index up to 19.
  ASSERT_EQ(stamp.size(), 20u);
  EXPECT_EQ(stamp[4], '-');
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_EQ(stamp[19], 'Z');
}

}  // namespace
}  // namespace vesk
