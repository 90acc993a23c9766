/*
 * Covers how projects come into being: made from media, or imported from a dataset that already
 * has a COLMAP model, along with the naming, default settings, capture suggestions and training
 * hints that go with them. The tests work on real files in a scratch folder, because names,
 * matcher choice and map counts depend on what is on disk. Inputs go in as paths, and the checks
 * look at the returned project, the folders left behind and, in places, the project loaded again
 * from its file.
 */
#include "files/project_creation.h"

#include "platform/error.h"
#include "core/project_file.h"
#include "files/colmap_binary.h"
#include "tests/support/colmap_cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using colmaptest::ScratchFolder;

// Makes the parent folders first, since an ofstream creates the file but not its folders and would
// fail silently.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// Lists direct children by name. A set is used because directory iteration has no fixed order.
std::set<std::string> entriesOf(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// A dataset folder with images/ and a binary model in sparse/0.
void makeDataset(const fs::path& dataset) {
  touch(dataset / "images" / "a.jpg");
  gs::colmap::CameraModel camera;
  camera.id = 1;
  camera.params = {100, 100, 50, 50};
  // The map key, the camera's id and the image's cameraId must agree on 1, or the image would
  // refer to a camera that isn't there.
  model::writeCameras((dataset / "sparse" / "0" / "cameras.bin").string(), {{1, camera}});
  model::Image image;
  image.id = 1;
  image.name = "a.jpg";
  image.cameraId = 1;
  model::writeImages((dataset / "sparse" / "0" / "images.bin").string(), {image});
}

TEST(CreateProject, BesideTheMediaAndNeverReusingAName) {
  ScratchFolder scratch("project-create");
  const fs::path clip = scratch.path() / "clips" / "walk.mp4";
  touch(clip);
  // With no parent folder and no name source given, both come from the first input: clips/walk.mp4
  // gives the name "walk" and the folder clips/walk_quillane.
  const Project first = createProject({{clip.string(), InputKind::Video}}, "", "");
  EXPECT_EQ(first.folder, (scratch.path() / "clips" / "walk_quillane").string());
  EXPECT_EQ(first.name, "walk");
  EXPECT_EQ(first.sparse.matcher, Matcher::Sequential);
  EXPECT_FALSE(first.createdAt.empty());
  for (const char* sub : {"project.json", "frames", "colmap", "dataset", "output"})
    EXPECT_TRUE(fs::exists(fs::path(first.folder) / sub)) << sub;
  // Reading the project back shows that creation also saved it, not just filled in the returned
  // object.
  const Project loaded = loadProject(first.folder);
  EXPECT_EQ(loaded.inputs, first.inputs);
  EXPECT_EQ(loaded.name, "walk");

  // The same clip again finds walk_quillane taken, so numbering starts at _2 and the first project
  // is left alone.
  const Project second = createProject({{clip.string(), InputKind::Video}}, "", "");
  EXPECT_EQ(second.folder, (scratch.path() / "clips" / "walk_quillane_2").string());

  // A media folder given with a trailing separator: the project sits beside it.
  const fs::path photos = scratch.path() / "photos";
  touch(photos / "1.jpg");
  const Project folder = createProject({{photos.string() + "/", InputKind::Images}}, "", "");
  EXPECT_EQ(folder.folder, (scratch.path() / "photos_quillane").string());
  EXPECT_EQ(folder.name, "photos");
  EXPECT_EQ(folder.sparse.matcher, Matcher::Exhaustive);
  EXPECT_EQ(folder.sparse.cameraModel, "OPENCV");
}

TEST(CreateProject, SettingsFollowTheInputs) {
  ScratchFolder scratch("project-create");
  // The .fjdata file beside site.las matters: this scan gets the fisheye model, while the E57 scan
  // in the table gets OPENCV.
  touch(scratch.path() / "site.las");
  touch(scratch.path() / "site.fjdata");
  struct Case {
    const char* what;
    std::vector<InputSource> inputs;
    const char* cameraModel;
    Matcher matcher;
    bool depthGuidance;
  };
  const std::string fjd = (scratch.path() / "site.las").string();
  // Stills have no order: up to 1000 views (six a still) every pair is matched, as for photos.
  const auto stills = [&](const std::string& name, int count) {
    // Odd numbers go into a day2 subfolder and even ones stay at the top, so the count comes out
    // right only if subfolders are searched too.
    for (int i = 0; i < count; ++i) touch(scratch.path() / name / (i % 2 ? "day2" : "") / (std::to_string(i) + ".jpg"));
    // The hidden thumbnail and the text file must not count as stills. With 166 stills there are
    // 996 views; one more would make 1002 and switch "ring" from exhaustive to sequential
    // matching.
    touch(scratch.path() / name / ".thumbnails" / "0.jpg");
    touch(scratch.path() / name / "notes.txt");
    return (scratch.path() / name).string();
  };
  // The two counts sit on either side of the limit: 166 · 6 = 996 views and 167 · 6 = 1002.
  const std::string ring = stills("ring", 166), walk = stills("walk", 167);
  const Case cases[] = {
      {"two 360 videos", {{"a.mp4", InputKind::Video360}, {"b.mp4", InputKind::Video360}}, "PINHOLE",
       Matcher::Sequential, false},
      {"360 photos", {{ring, InputKind::Photos360}}, "PINHOLE", Matcher::Exhaustive, false},
      {"360 photos past 1000 views", {{walk, InputKind::Photos360}}, "PINHOLE", Matcher::Sequential, false},
      {"two folders of 360 photos", {{ring, InputKind::Photos360}, {walk, InputKind::Photos360}}, "PINHOLE",
       Matcher::Sequential, false},
      {"360 video and photos", {{"a.mp4", InputKind::Video360}, {"b", InputKind::Photos360}},
       "OPENCV", Matcher::Sequential, false},
      {"dual fisheye", {{"a.insv", InputKind::DualFisheye}, {"b.insv", InputKind::DualFisheye}},
       "OPENCV_FISHEYE", Matcher::Sequential, false},
      {"fisheye and video", {{"a.insv", InputKind::DualFisheye}, {"b.mp4", InputKind::Video}},
       "OPENCV", Matcher::Sequential, false},
      {"E57 scan", {{"room.e57", InputKind::Scan}}, "OPENCV", Matcher::Sequential, true},
      {"FJD capture", {{fjd, InputKind::Scan}}, "OPENCV_FISHEYE", Matcher::Sequential, true},
      {"FJD archive", {{"x.las.tgz", InputKind::Scan}}, "OPENCV_FISHEYE", Matcher::Sequential, true},
      {"photos", {{"a", InputKind::Images}, {"b", InputKind::Images}}, "OPENCV",
       Matcher::Exhaustive, false},
  };
  // The cases share one parent folder, and several first inputs have the same name, so this loop
  // also relies on createProject numbering its folders.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Project p = createProject(c.inputs, (scratch.path() / "out").string(), "");
    EXPECT_EQ(p.sparse.cameraModel, c.cameraModel);
    EXPECT_EQ(p.sparse.matcher, c.matcher);
    EXPECT_EQ(p.training.depthGuidance, c.depthGuidance);
    EXPECT_TRUE(p.sparse.singleCamera);
  }
  // The name source names the project in place of the first input.
  EXPECT_EQ(createProject(cases[0].inputs, (scratch.path() / "out").string(), "/x/trip.mov").name,
            "trip");
}

TEST(CreateProject, NeedsAnInput) {
  ScratchFolder scratch("project-create");
  try {
    createProject({}, (scratch.path() / "out").string(), "walk.mp4");
    // FAIL records the failure and returns rather than throwing, so the handler below can't hide a
    // call that went through.
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "A project needs at least one input");
  }
  // The refusal has to come before the parent folder is made, so a failed call leaves nothing
  // behind.
  EXPECT_FALSE(fs::exists(scratch.path() / "out"));
}

TEST(ProjectNames, FromPaths) {
  ScratchFolder scratch("project-create");
  // The folder has to exist, as the disk decides whether a dot starts an extension: the existing
  // folder my.scene keeps its whole name, while "clip.", which isn't there, loses what follows its
  // last dot.
  fs::create_directories(scratch.path() / "my.scene");
  struct Case {
    std::string path, name;
  };
  const Case cases[] = {
      {(scratch.path() / ".hidden").string(), ".hidden"},
      {(scratch.path() / "my.scene.mp4").string(), "my.scene"},
      {(scratch.path() / "my.scene").string(), "my.scene"},
      {(scratch.path() / "my.scene").string() + "/", "my.scene"},
      {(scratch.path() / "clip.").string(), "clip"},
      {"/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(nameFromPath(c.path), c.name);
  }
}

TEST(ProjectNames, UniqueFoldersAreClaimedOnce) {
  ScratchFolder scratch("project-create");
  const std::string parent = (scratch.path() / "p").string();
  // The parent doesn't exist yet, and the first free name is then the plain one, without a number.
  EXPECT_EQ(uniqueFolderPath(parent, "x"), parent + "/x");
  touch(scratch.path() / "p" / "x");  // a file blocks the name as much as a folder
  fs::create_directories(scratch.path() / "p" / "x_2");
  EXPECT_EQ(uniqueFolderPath(parent, "x"), parent + "/x_3");
  // Getting x_3 again shows that uniqueFolderPath merely proposes a name, while createUniqueFolder
  // makes the folder. Between the two calls another creator could take the name.
  EXPECT_EQ(createUniqueFolder(parent, "x"), parent + "/x_3");
  EXPECT_TRUE(fs::is_directory(parent + "/x_3"));

  // Many creators at once each get a folder of their own.
  std::vector<std::string> made(8);
  std::vector<std::thread> threads;
  // The vector has its full size beforehand, so each thread writes its own element and nothing is
  // reallocated. The index is captured by value because the loop goes on changing it.
  for (size_t i = 0; i < made.size(); ++i)
    threads.emplace_back([&, i] { made[i] = createUniqueFolder(parent, "race"); });
  for (std::thread& t : threads) t.join();
  // A folder handed out twice would collapse to one entry here and make the set smaller than the
  // vector.
  const std::set<std::string> distinct(made.begin(), made.end());
  EXPECT_EQ(distinct.size(), made.size());
  for (const std::string& folder : made) EXPECT_TRUE(fs::is_directory(folder)) << folder;
}

TEST(ImportDataset, MakesAProjectThatTrainsFromTheDataset) {
  ScratchFolder scratch("project-import");
  const fs::path dataset = scratch.path() / "data";
  makeDataset(dataset);
  for (int i = 0; i < 12; ++i) {
    touch(dataset / "depths" / ("d" + std::to_string(i) + ".png"));
    // Upper and lower case extensions alternate, and all twelve must count; the readme in the same
    // folder must not.
    touch(dataset / "normals" / ("n" + std::to_string(i) + (i % 2 ? ".PNG" : ".png")));
  }
  touch(dataset / "normals" / "readme.txt");
  // Starts with a stale note to show that the import replaces the list's contents instead of
  // adding to them.
  std::vector<ImportNote> notes = {{true, "left from before"}};
  const Project p = importDataset(dataset.string() + "/", "", &notes);
  EXPECT_EQ(p.folder, (scratch.path() / "data_quillane").string());
  EXPECT_EQ(p.name, "data");
  EXPECT_EQ(p.externalDataset, dataset.string() + "/");
  EXPECT_TRUE(p.inputs.empty());
  // An import makes no frames, colmap or dataset folders, unlike a project created from media,
  // since it trains from the external dataset.
  EXPECT_EQ(entriesOf(p.folder), (std::set<std::string>{"project.json", "output"}));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_FALSE(notes[0].warning);
  // The twelve depth PNGs are reported as 0: this dataset has no depth_params.json in sparse/0.
  // The Nimbrel capture test below has that file, and its single depth map is counted.
  EXPECT_EQ(notes[0].text,
            "Came with 0 depth and 12 normal maps \xE2\x80\x94 depth and normal guidance train "
            "from them rather than estimating their own.");
  EXPECT_EQ(loadProject(p.folder).externalDataset, dataset.string() + "/");
}

TEST(ImportDataset, NimbrelCaptureSuggestions) {
  ScratchFolder scratch("project-import");
  const fs::path dataset = scratch.path() / "phone";
  makeDataset(dataset);
  touch(dataset / "sparse" / "0" / "depth_params.json");
  touch(dataset / "depths" / "a.png");
  // The stream is a temporary, so it is closed and the JSON written out before the import reads
  // it.
  std::ofstream(dataset / "capture.json") << R"({"format": "nimbrel.capture", "recommendation": {
      "iterations": 30000, "technique": "mcmc", "focus": "wide", "depthGuidance": true,
      "solve": "colmap", "notes": ["short", "Tracking slipped: use New from Media instead."]}})";
  std::vector<ImportNote> notes;
  const Project p = importDataset(dataset.string(), (scratch.path() / "out").string(), &notes);
  EXPECT_EQ(p.folder, (scratch.path() / "out" / "phone_quillane").string());
  EXPECT_EQ(p.training.iterations, 30000);
  EXPECT_EQ(p.training.technique, gs::Technique::MCMC);
  EXPECT_TRUE(p.training.focusRegion);
  EXPECT_TRUE(p.training.depthGuidance);
  EXPECT_FALSE(p.training.normalGuidance);
  // The notes come in order: map counts, accepted suggestions, then the warning. The capture's own
  // note "short" produces no entry.
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].text,
            "Came with 1 depth and 0 normal maps \xE2\x80\x94 depth and normal guidance train "
            "from them rather than estimating their own.");
  EXPECT_EQ(notes[1].text,
            "A Nimbrel capture, trained from the phone's camera poses. Its suggestions: 30,000 "
            "iterations, MCMC, focus region (wide), depth guidance from the LiDAR.");
  EXPECT_TRUE(notes[2].warning);
  EXPECT_EQ(notes[2].text,
            "Tracking slipped: use New from Media instead. Here, choose New from Media and pick "
            "the capture's images to solve the cameras with COLMAP.");
}

TEST(ImportDataset, RefusesAFolderWithoutAModel) {
  ScratchFolder scratch("project-import");
  const fs::path dataset = scratch.path() / "data";
  touch(dataset / "images" / "a.jpg");
  try {
    importDataset(dataset.string(), "", nullptr);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "No COLMAP model in " + dataset.string() +
                  ". Choose the folder holding images/ and sparse/0 (not sparse/0 itself).");
  }
  // The model is checked before the project folder is made, so a wrong choice leaves no empty
  // project beside the dataset.
  EXPECT_FALSE(fs::exists(scratch.path() / "data_quillane"));
}

TEST(CaptureSuggestions, ChangesAndTheirDescriptions) {
  struct Case {
    const char* what;
    NimbrelCapture::Recommendation advice;
    bool depthMaps, normalMaps;
    std::vector<std::string> changes;
  };
  // Builds a recommendation with one field set and the rest at their defaults, so each case tests
  // a single suggestion.
  const auto with = [](auto set) {
    NimbrelCapture::Recommendation r;
    set(r);
    return r;
  };
  // An empty list means there is nothing to tell the user: the value equals the default (7000,
  // "vanilla"), is unusable (−5, "magic"), or lacks its maps. Two billion iterations are cut to
  // 100,000, the largest choice offered. Normal guidance comes along only when depth guidance is
  // accepted too, so normal maps without depth maps change nothing.
  const Case cases[] = {
      {"longer", with([](auto& r) { r.iterations = 30000; }), false, false, {"30,000 iterations"}},
      {"same length", with([](auto& r) { r.iterations = 7000; }), false, false, {}},
      {"more than offered", with([](auto& r) { r.iterations = 2000000000; }), false, false,
       {"100,000 iterations"}},
      {"no steps", with([](auto& r) { r.iterations = -5; }), false, false, {}},
      {"same technique", with([](auto& r) { r.technique = "vanilla"; }), false, false, {}},
      {"unknown technique", with([](auto& r) { r.technique = "magic"; }), false, false, {}},
      {"focus", with([](auto& r) { r.focus = "tight"; }), false, false, {"focus region (tight)"}},
      {"focus off", with([](auto& r) { r.focus = "off"; }), false, false, {}},
      {"depth without maps", with([](auto& r) { r.depthGuidance = true; }), false, true, {}},
      {"depth and normals", with([](auto& r) { r.depthGuidance = true; }), true, true,
       {"depth guidance from the LiDAR", "normal guidance"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NimbrelCapture::Info info;
    info.recommendation = c.advice;
    TrainingSettings training;
    // Switched on beforehand so that "off" has something to turn off. That change is made in the
    // settings but gets no entry in the returned list.
    training.focusRegion = true;
    EXPECT_EQ(applyCaptureSuggestions(info, training, c.depthMaps, c.normalMaps), c.changes);
    if (c.advice.focus == "off") {
      EXPECT_FALSE(training.focusRegion);
    }
  }
  // The focus entry is added each time, also when nothing changed.
  NimbrelCapture::Info wide;
  wide.recommendation = with([](auto& r) { r.focus = "wide"; });
  TrainingSettings training;
  EXPECT_EQ(applyCaptureSuggestions(wide, training, false, false),
            std::vector<std::string>{"focus region (wide)"});
  EXPECT_EQ(applyCaptureSuggestions(wide, training, false, false),
            std::vector<std::string>{"focus region (wide)"});
  // Maps alone are no suggestion: with an empty recommendation, nothing is listed even though both
  // kinds are present.
  EXPECT_TRUE(applyCaptureSuggestions(NimbrelCapture::Info{}, training, true, true).empty());
}

TEST(TrainingAdvice, HintAndChoices) {
  struct Case {
    size_t views;
    int iterations;
    std::string hint;
  };
  // Passes per view are iterations divided by views, rounded: 15,000 / 1400 is 10.7, shown as 11,
  // and 30,000 / 1400 is 21.4, shown as 21. The extra time is the ratio of iterations, so 30,000 /
  // 7000 reads "about 4 times" and 30,000 / 20,000 "about 50% longer". No hint appears at 70
  // passes per view, nor at 100,000 iterations, where no higher choice is left.
  const Case cases[] = {
      {100, 7000, ""},
      {10000, 100000, ""},
      {1000, 7000,
       "1000 views at 7,000 iterations: each is trained about 7 times. For a sharper scene, raise "
       "Iterations to 30,000 \xE2\x80\x94 each trained about 30 times, about 4 times as long."},
      {1400, 15000,
       "1400 views at 15,000 iterations: each is trained about 11 times. For a sharper scene, "
       "raise Iterations to 30,000 \xE2\x80\x94 each trained about 21 times, about twice as long."},
      {1400, 20000,
       "1400 views at 20,000 iterations: each is trained about 14 times. For a sharper scene, "
       "raise Iterations to 30,000 \xE2\x80\x94 each trained about 21 times, about 50% longer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.views);
    EXPECT_EQ(trainingTimeHint(c.views, c.iterations), c.hint);
  }
  EXPECT_EQ(iterationChoices(), (std::vector<int>{2000, 7000, 15000, 30000, 50000, 100000}));
  // Equal addresses mean that both calls refer to one shared list rather than building a new one.
  EXPECT_EQ(&iterationChoices(), &iterationChoices());
}

TEST(TrainingAdvice, CountsPngFiles) {
  ScratchFolder scratch("project-create");
  // A missing folder counts as zero instead of raising an error, so callers needn't check for it
  // first.
  EXPECT_EQ(countPngFiles((scratch.path() / "missing").string()), 0u);
  // The file named just "png" has no extension and must not count, while the upper case .PNG must.
  for (const char* name : {"a.png", "b.PNG", "c.jpg", "png"}) touch(scratch.path() / name);
  EXPECT_EQ(countPngFiles(scratch.path().string()), 2u);
}

}  // namespace
}  // namespace vesk
