/*
 * Checks a project's defaults and the answers derived from its fields: the scene's up direction,
 * the set of scan images, whether the inputs hold scan footage, the stored names of enumerations
 * and the camera parameters. Most tests fill a few fields of a fresh value and read one result, so
 * they do not depend on each other. Only the scan input test writes to disk, because the answer
 * for a .las file depends on what lies beside it.
 */
#include "core/project.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

namespace vesk {
namespace {

TEST(Project, DefaultsAreTheDocumentedOnes) {
  const Project p;
  EXPECT_TRUE(p.name.empty());
  EXPECT_TRUE(p.inputs.empty());
  EXPECT_TRUE(p.groups.empty());
  EXPECT_EQ(p.lensSize, 0);
  EXPECT_FALSE(p.knownIntrinsics);
  EXPECT_FALSE(p.solveExcludedFrames);
  EXPECT_EQ(p.training.technique, gs::Technique::Vanilla);
  EXPECT_TRUE(p.training.sharperGrowth);
  EXPECT_TRUE(p.training.cleanup);
  EXPECT_FALSE(p.training.fineGrowth || p.training.occlusionGrowth || p.training.pacedGrowth || p.training.antialiasing);
  EXPECT_EQ(p.sparse.cameraModel, "OPENCV");
  EXPECT_EQ(p.sparse.matcher, Matcher::Sequential);
  EXPECT_EQ(p.training.ssimWeight, 0.2f);
  EXPECT_EQ(p.training.textureSize, 4096);
}

TEST(Project, SceneUpNeedsThreeFiniteValuesOfSomeLength) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case { std::vector<float> viewUp; std::optional<gs::Vec3> up; };
  // The result is scaled to length one: (0, -3, 4) has length 5 and gives (0, -0.6, 0.8). A length
  // of 1e-7 counts as no direction, and so do two or four values, a NaN or an infinity.
  for (const Case& c : {Case{{0, 0, 2}, gs::Vec3{0, 0, 1}}, Case{{0, -3, 4}, gs::Vec3{0, -0.6f, 0.8f}},
                        Case{{0, 0, 1e-7f}, std::nullopt}, Case{{0, 1}, std::nullopt},
                        Case{{0, 1, 0, 0}, std::nullopt}, Case{{nan, 0, 1}, std::nullopt},
                        Case{{0, inf, 1}, std::nullopt}}) {
    Project p;
    p.viewUp = c.viewUp;
    SCOPED_TRACE(::testing::PrintToString(c.viewUp));
    EXPECT_EQ(p.sceneUp(), c.up);
  }
}

TEST(Project, ScanImagesComeOnlyFromGroupsOfKindScan) {
  Project p;
  // The kind must match exactly, so "Scan" and "scans" add nothing. s1.jpg is listed by both a and
  // d and appears once in the set.
  p.groups = {CameraGroup{.name = "a", .kind = "scan", .images = {"s2.jpg", "s1.jpg"}},
              CameraGroup{.name = "b", .kind = "Scan", .images = {"x.jpg"}},
              CameraGroup{.name = "c", .kind = "scans", .images = {"y.jpg"}},
              CameraGroup{.name = "d", .kind = "scan", .images = {"s1.jpg", "s3.jpg"}}};
  EXPECT_EQ(p.scanImages(), (std::set<std::string>{"s1.jpg", "s2.jpg", "s3.jpg"}));
}

TEST(Project, HasScanInputForFisheyeFootageAndScannerCaptures) {
  const auto folder = std::filesystem::temp_directory_path() / ("vesk_scaninput_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // Empty files are enough, since presence decides: walk.las has a walk.fjdata beside it and
  // counts, alone.las has none and does not.
  std::ofstream(folder / "walk.las") << "";
  std::ofstream(folder / "walk.fjdata") << "";
  std::ofstream(folder / "alone.las") << "";
  struct Case { InputSource input; bool fisheye; };
  // The extension matches in any case, but the kind has to fit too: the same archive name counts
  // as Scan and not as Video. The bare names are not created here, so their answers come from name
  // and kind alone.
  for (const Case& c : {Case{{"clip.insv", InputKind::DualFisheye}, true},
                        Case{{"capture.LAS.TGZ", InputKind::Scan}, true},
                        Case{{(folder / "walk.las").string(), InputKind::Scan}, true},
                        Case{{(folder / "alone.las").string(), InputKind::Scan}, false},
                        Case{{"room.e57", InputKind::Scan}, false},
                        Case{{"capture.las.tgz", InputKind::Video}, false},
                        Case{{"pano.mp4", InputKind::Video360}, false}}) {
    SCOPED_TRACE(c.input.path);
    Project p;
    p.inputs = {c.input};
    EXPECT_EQ(p.hasScanInput(), c.fisheye);
  }
  std::filesystem::remove_all(folder);
}

TEST(EnumerationNames, NameAndParseByTheStoredTexts) {
  // A number that names no solver falls back to a fixed text instead of failing; the background
  // and scan training names below do the same with "black" and "yours".
  EXPECT_EQ(solverName(static_cast<SolverKind>(9)), "colmap");
  EXPECT_EQ(solverName(SolverKind::Speedmap), "speedmap");
  EXPECT_EQ(backgroundName(static_cast<TrainingSettings::Background>(-1)), "black");
  EXPECT_EQ(backgroundName(TrainingSettings::Background::Sky), "sky");
  EXPECT_EQ(scanTrainingName(ScanTraining::Both), "both");
  EXPECT_EQ(scanTrainingName(static_cast<ScanTraining>(4)), "yours");
  EXPECT_EQ(scanTrainingLabel(ScanTraining::Both), "Your photos and video, and the scanner's");

  SparseSettings sparse;
  struct MatcherCase { const char* text; bool ok; Matcher result; };
  // The cases share one settings value and run in order. The refused "Sequential" must leave the
  // matcher as the case before it set it, which is why Exhaustive is expected there.
  for (const MatcherCase& c : {MatcherCase{"vocab", true, Matcher::VocabTree}, MatcherCase{"vocabTree", true, Matcher::VocabTree},
                               MatcherCase{"exhaustive", true, Matcher::Exhaustive},
                               MatcherCase{"Sequential", false, Matcher::Exhaustive},
                               MatcherCase{"sequential", true, Matcher::Sequential}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseMatcher(c.text, sparse), c.ok);
    EXPECT_EQ(sparse.matcher, c.result);
  }
  // The start value differs from the one parsed later, so both a write on refusal and a missing
  // write on success would show.
  SolverKind solver = SolverKind::Depmap;
  EXPECT_FALSE(parseSolver("Colmap", solver));
  EXPECT_EQ(solver, SolverKind::Depmap);
  EXPECT_TRUE(parseSolver("speedmap", solver));
  EXPECT_EQ(solver, SolverKind::Speedmap);
  TrainingSettings::Background background = TrainingSettings::Background::Sky;
  EXPECT_FALSE(parseBackground("white", background));
  EXPECT_EQ(background, TrainingSettings::Background::Sky);
  EXPECT_TRUE(parseBackground("random", background));
  EXPECT_EQ(background, TrainingSettings::Background::Random);
}

TEST(KnownIntrinsics, FisheyeLensAndColmapParameters) {
  const KnownIntrinsics lens = fisheyeIntrinsics(1000, 190);
  // Half the image size over half the angle in radians: 500 / 1.658 (95 degrees) = 301.56.
  EXPECT_NEAR(lens.fx, 301.56, 0.01);
  EXPECT_EQ(lens.fy, lens.fx);
  EXPECT_EQ(lens.cx, 500);
  EXPECT_EQ(lens.cy, 500);
  EXPECT_EQ(lens.cameraModel, "OPENCV_FISHEYE");
  // An angle of 4 degrees is treated as 10, which keeps the focal length from growing without
  // bound as the angle nears zero.
  EXPECT_EQ(fisheyeIntrinsics(1000, 4).fx, fisheyeIntrinsics(1000, 10).fx);

  KnownIntrinsics pinhole{500, 500, 320, 240, "PINHOLE"};
  EXPECT_EQ(pinhole.colmapParams(), "500.000000,500.000000,320.000000,240.000000");
  // The model decides how many parameters are written: this one takes four distortion coefficients
  // after the focal lengths and centre, given as zeros.
  pinhole.cameraModel = "OPENCV_FISHEYE";
  EXPECT_EQ(pinhole.colmapParams(), "500.000000,500.000000,320.000000,240.000000,0,0,0,0");
}

}  // namespace
}  // namespace vesk
