#include "solve/solved_model_check.h"

#include "core/child_process.h"
#include "tests/solve/solve_fixture.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using colmaptest::Args;
using colmaptest::contains;
using colmaptest::frameName;
using colmaptest::ModelImage;
using colmaptest::pinholeCamera;
using colmaptest::readLines;
using colmaptest::writeFrame;

TEST(NamesList, ShowsFiveNamesAtMost) {
  struct Case { int count; const char* text; };
  for (const Case& c : {Case{1, "a1"}, Case{5, "a1, a2, a3, a4, a5"},
                        Case{6, "a1, a2, a3, a4, a5, ..."}, Case{7, "a1, a2, a3, a4, a5, ..."}}) {
    std::vector<std::string> names;
    for (int i = 1; i <= c.count; ++i) names.push_back("a" + std::to_string(i));
    EXPECT_EQ(namesList(names), c.text);
  }
}

TEST(FarOutWarning, SpeaksOfOneImageOrSeveral) {
  EXPECT_EQ(farOutWarning({"x.jpg"}, 40),
            "Left out 1 of 40 images (x.jpg): the solve placed it far out from the rest of the "
            "capture with little to hold it there \xE2\x80\x94 misregistered, most likely. Left in, "
            "it would set the scene's scale.");
  EXPECT_EQ(farOutWarning({"x.jpg", "y.jpg"}, 40),
            "Left out 2 of 40 images (x.jpg, y.jpg): the solve placed them far out from the rest "
            "of the capture with little to hold them there \xE2\x80\x94 misregistered, most likely. "
            "Left in, they would set the scene's scale.");
}

// Twelve cameras on a line, two more whose shared lens has a focal length no real lens has,
// and one placed far out that sees little.
std::vector<ModelImage> checkedImages() {
  std::vector<ModelImage> images = colmaptest::imagesOnALine(12);
  images.push_back({frameName(14), 2, {3.0, 0.0, 0.0}, 100});
  images.push_back({frameName(13), 2, {4.0, 0.0, 0.0}, 100});
  images.push_back({frameName(15), 1, {1000.0, 0.0, 0.0}, 5});
  return images;
}

TEST(CheckSolvedModel, FindsImplausibleLensesAndFarOutCameras) {
  colmaptest::ScratchFolder scratch("model-check");
  colmaptest::writeModel(scratch.path(), {pinholeCamera(1), pinholeCamera(2, 1e6)}, checkedImages());
  const ModelCheck check = checkSolvedModel(scratch.path().string());
  ASSERT_EQ(check.implausible.size(), 2u);
  EXPECT_EQ(check.implausible[0].name, frameName(13));
  EXPECT_EQ(check.implausible[0].id, 14u);
  EXPECT_EQ(check.implausible[1].name, frameName(14));
  ASSERT_EQ(check.farOut.size(), 1u);
  EXPECT_EQ(check.farOut[0].name, frameName(15));
  EXPECT_EQ(check.registered, 15);
  EXPECT_EQ(check.remaining(), 12);
  EXPECT_TRUE(check.multiCamera);
  EXPECT_THROW(checkSolvedModel((scratch.path() / "missing").string()), std::runtime_error);
}

class SolvedModel : public colmaptest::SolveFixture {
 protected:
  void frames(int count) {
    for (int i = 1; i <= count; ++i) writeFrame(fs::path(framesDir(project_.folder)) / frameName(i), 8, 6);
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> texts;
    for (const LogLine& line : log_.recentLines()) {
      if (line.level == 2) texts.push_back(line.text);
    }
    return texts;
  }
};

TEST_F(SolvedModel, LeavesOutImplausibleAndFarOutCamerasBeforeUndistorting) {
  frames(15);
  colmaptest::writeModel(models() / "0", {pinholeCamera(1), pinholeCamera(2, 1e6)}, checkedImages());
  const ColmapRunner::Result result = solve();
  EXPECT_EQ(result.imagesRegistered, 12);
  EXPECT_EQ(result.summary, "12/15 images registered");
  const std::string checked = project_.colmapDir() + "/checked";
  const std::string list = project_.colmapDir() + "/lists/implausible_cameras.txt";
  EXPECT_EQ(readLines(list), (std::vector<std::string>{"14", "13", "15"}));
  EXPECT_EQ(run("image_deleter"),
            (Args{"image_deleter", "--input_path", project_.colmapDir() + "/sparse/0",
                  "--output_path", checked, "--image_ids_path", list}));
  EXPECT_TRUE(contains(run("image_undistorter"), {"--input_path", checked}));
  const std::vector<std::string> warned = warnings();
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].rfind("Left out 2 of 15 images (f00013.png, f00014.png): the solve gave "
                            "their camera a lens that makes no sense",
                            0),
            0u);
  EXPECT_NE(warned[0].find("With Single camera off"), std::string::npos);
  EXPECT_EQ(warned[1], farOutWarning({frameName(15)}, 15));
}

TEST_F(SolvedModel, TooFewLeftToTrainEndsTheSolve) {
  frames(4);
  std::vector<ModelImage> images = colmaptest::imagesOnALine(4);
  images[0].camera = images[1].camera = 2;
  colmaptest::writeModel(models() / "0", {pinholeCamera(1), pinholeCamera(2, 1.0)}, images);
  EXPECT_EQ(failure(fake_.location()), tooFewToTrainText(2, 2, true));
  EXPECT_TRUE(run("image_undistorter").empty());
  images[0].camera = images[1].camera = 1;
  colmaptest::writeModel(models() / "0", {pinholeCamera(1, 1.0)}, images);
  EXPECT_EQ(failure(fake_.location()),
            "The camera solve gave the lens all 4 image(s) share values no real lens has, leaving "
            "0 \xE2\x80\x94 too few to train. Too few photos were placed to pin the lens down: for "
            "photos rather than video, the Exhaustive matcher, which compares every pair, finds "
            "more of the matches that place them.");
}

TEST_F(SolvedModel, ACheckThatFailsKeepsTheModelAsItWas) {
  frames(15);
  colmaptest::writeModel(models() / "0", {pinholeCamera(1), pinholeCamera(2, 1e6)}, checkedImages());
  fake_.behave("image_deleter", "echo 'no such image'\nexit 2");
  const ColmapRunner::Result result = solve();
  EXPECT_EQ(result.imagesRegistered, 15);
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "Could not check the solved lenses: Leaving out implausible cameras "
                            "failed (COLMAP exit code 2)\nno such image"});
  EXPECT_TRUE(contains(run("image_undistorter"), {"--input_path", project_.colmapDir() + "/sparse/0"}));
}

TEST_F(SolvedModel, TheCaptureRoadGetsTheModelFolderAndNoDataset) {
  frames(4);
  colmaptest::writeModel(models() / "0", {pinholeCamera(1)}, colmaptest::imagesOnALine(4));
  ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
  std::string folder;
  runner.solveProject(project_, {}, {}, false, &folder);
  EXPECT_EQ(folder, project_.colmapDir() + "/sparse/0");
  EXPECT_TRUE(run("image_undistorter").empty());
}

TEST_F(SolvedModel, CropsAreNamedAndAnUndistorterWithoutModelFails) {
  frames(4);
  colmaptest::writeModel(models() / "0", {pinholeCamera(1)}, colmaptest::imagesOnALine(4));
  project_.ingest.fisheyeCropEdges = 0.4;
  project_.ingest.fisheyeCropBottom = 0.5;
  solve();
  EXPECT_TRUE(logHas("Edge crop reduced from 35% to 13% \xE2\x80\x94 with the bottom crop it would "
                     "have left too little of the frame to train on.",
                     2));
  EXPECT_TRUE(logHas("Cropping 13% off every side of each undistorted frame", 0));
  EXPECT_TRUE(logHas("Cropping the lower 50% of each undistorted frame", 0));
  EXPECT_TRUE(contains(run("image_undistorter"), {"--roi_min_x", "0.1250"}));

  fake_.behave("image_undistorter", "exit 0");
  EXPECT_EQ(failure(fake_.location()),
            "image_undistorter produced no model in " + datasetDir(project_.folder));
}

TEST_F(SolvedModel, FisheyeFramesTrainAsLensViews) {
  frames(4);
  gs::colmap::CameraModel fisheye = pinholeCamera(1);
  fisheye.modelId = 5;  // OPENCV_FISHEYE
  fisheye.params = {300, 300, 160, 120, 0, 0, 0, 0};
  colmaptest::writeModel(models() / "0", {fisheye}, colmaptest::imagesOnALine(4));
  EXPECT_EQ(solve().summary, "4/4 frames \xC2\xB7 20 views registered");
  const std::string dataset = datasetDir(project_.folder);
  const gs::colmap::Reconstruction rewritten =
      gs::colmap::readReconstruction(gs::colmap::findModel(dataset), false);
  ASSERT_EQ(rewritten.images.size(), 20u);
  EXPECT_EQ(rewritten.images[0].name, "f00001_c.jpg");
  EXPECT_EQ(rewritten.cameras.size(), 5u);
  EXPECT_TRUE(fs::exists(fs::path(gs::colmap::imagesFolder(dataset)) / "f00004_d.jpg"));
  EXPECT_TRUE(logHas("Fisheye lens edges: 4 fisheye frames made 20 views, toward the edges of "
                     "each lens as well as down it \xE2\x80\x94 up and down among them", 0));
  // COLMAP itself reads the rewritten model.
  const fs::path text = fs::path(project_.folder) / "converted";
  fs::create_directories(text);
  ProcessOptions options;
  options.environment["QT_QPA_PLATFORM"] = "offscreen";
  const ProcessResult converted =
      runProcess("colmap", {"model_converter", "--input_path", gs::colmap::findModel(dataset),
                            "--output_path", text.string(), "--output_type", "TXT"},
                 {}, options);
  ASSERT_EQ(converted.exitCode, 0);
  const gs::colmap::Reconstruction asText = gs::colmap::readReconstruction(text.string(), false);
  ASSERT_EQ(asText.images.size(), rewritten.images.size());
  EXPECT_EQ(asText.images.back().name, "f00004_u.jpg");
  EXPECT_EQ(asText.cameras.size(), 5u);

  project_.sparse.lensEdges = false;
  EXPECT_EQ(solve().summary, "4/4 images registered");

  fs::create_directories(frameMasksDir(project_.folder));
  std::ofstream(frameMasksDir(project_.folder) + "/" + frameName(2) + ".png") << "mask";
  // Masks of the frames are carried over to the dataset now: the solve stands, with no warning.
  EXPECT_EQ(solve().summary, "4/4 images registered");
  for (const std::string& warning : warnings())
    EXPECT_NE(warning.rfind("The dataset's images get no masks: ", 0), 0u) << warning;
}

TEST_F(SolvedModel, AViewModelThatCannotBeReadBackOnlyCostsTheSummaryItsViews) {
  frames(4);
  gs::colmap::CameraModel fisheye = pinholeCamera(1);
  fisheye.modelId = 5;  // OPENCV_FISHEYE
  fisheye.params = {300, 300, 160, 120, 0, 0, 0, 0};
  colmaptest::writeModel(models() / "0", {fisheye}, colmaptest::imagesOnALine(4));
  fs::create_directories(frameMasksDir(project_.folder));
  std::ofstream(frameMasksDir(project_.folder) + "/" + frameName(2) + ".png") << "mask";
  bool cut = false;
  const auto progress = [&](const std::string& text, std::optional<double>) {
    // The views' masks come after the model was rewritten: damage it then.
    if (cut || text.rfind("Masking", 0) != 0) return;
    fs::resize_file(fs::path(gs::colmap::findModel(datasetDir(project_.folder))) / "images.bin", 10);
    cut = true;
  };
  ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
  const ColmapRunner::Result result = runner.solveProject(project_, progress, {}, false, nullptr);
  ASSERT_TRUE(cut);
  EXPECT_EQ(result.summary, "4/4 images registered");
  const std::vector<std::string> warned = warnings();
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned.back().rfind("Could not read the dataset's model back to count its views: ", 0), 0u)
      << warned.back();
}

// A COLMAP database holding only the images table, with the named images.
void writeDatabase(const fs::path& path, const std::vector<std::string>& names) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql =
      "CREATE TABLE images (image_id INTEGER PRIMARY KEY, name TEXT, camera_id INTEGER);"
      "CREATE TABLE descriptors (image_id INTEGER PRIMARY KEY, rows INTEGER, cols INTEGER, "
      "data BLOB);";
  for (std::size_t i = 0; i < names.size(); ++i) {
    sql += "INSERT INTO images VALUES (" + std::to_string(i + 1) + ", '" + names[i] + "', 1);";
  }
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST_F(SolvedModel, SpeedmapReportsWhatItCouldNotPlaceAndKeepsAFullSolvesDataset) {
  frames(6);
  const fs::path prepared = fake_.root() / "prepared.db";
  writeDatabase(prepared, {frameName(1), frameName(2), frameName(3), frameName(4), frameName(5)});
  fake_.behave("feature_extractor",
               "prev=; for a in \"$@\"; do [ \"$prev\" = --database_path ] && cp '" +
                   prepared.string() + "' \"$a\"; prev=$a; done");
  std::vector<ModelImage> placed = colmaptest::imagesOnALine(2);
  colmaptest::writeModel(models() / "0", {pinholeCamera(1)}, placed);
  project_.sparse.solver = SolverKind::Speedmap;
  ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
  const ColmapRunner::Result result = runner.run(project_, {}, {});
  ASSERT_TRUE(result.speedmap);
  EXPECT_EQ(result.speedmap->placed, 2);
  EXPECT_EQ(result.speedmap->databaseImages, 5);
  EXPECT_EQ(result.speedmap->missing, 3);
  EXPECT_EQ(result.summary, "Speedmap \xC2\xB7 2/5 images placed \xC2\xB7 for checking coverage only");
  const std::vector<std::string> warned = warnings();
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_EQ(warned[0], "COLMAP read 5 of 6 frames: 1 frame was left out and cannot be placed.");
  EXPECT_EQ(warned[2],
            "Speedmap could not place 3 of 5 images: f00003.png \xE2\x80\x93 f00005.png (3 frames). "
            "Worth a look \xE2\x80\x94 a full solve may still place some, with larger images and "
            "more features.");
  EXPECT_TRUE(logHas("Speedmap: 2 of 5 images placed, 0 points \xE2\x80\x94 a check of coverage", 1));
  EXPECT_TRUE(fs::exists(speedmapTxtPath(project_.folder)));

  // A full solve's dataset stays, and training goes on using it.
  const std::string dataset = datasetDir(project_.folder);
  fs::remove(speedmapTxtPath(project_.folder));
  colmaptest::writeModel(fs::path(dataset) / "sparse" / "0", {pinholeCamera(1)},
                         colmaptest::imagesOnALine(6));
  const std::size_t before = fake_.runs().size();
  runner.run(project_, {}, {});
  EXPECT_TRUE(logHas("Speedmap: the project's full solve is kept, and training uses it", 0));
  EXPECT_EQ(gs::colmap::readReconstruction(dataset + "/sparse/0", false).images.size(), 6u);
  EXPECT_FALSE(fs::exists(speedmapTxtPath(project_.folder)));
  EXPECT_EQ(fake_.runs().size() - before, 3u);
}

}  // namespace
}  // namespace vesk
