/*
 * Checks that a panorama stored with a wrong heading or a lean is matched to the coloured points
 * of its scan, and tests the helpers behind this. In the fixture one grey pattern colours the
 * points and is drawn as the panorama. The pose written to the file and the rotation used for
 * drawing are chosen apart, and their difference is what the alignment must find. The later tests
 * call the helpers directly on tiny images and hand-made poses.
 */
#include "scan/panorama_alignment.h"

#include "files/image_resize.h"
#include "ingest/equirect_reprojection.h"
#include "selfcheck/e57_checks.h"
#include "selfcheck/e57_writer.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace vesk {
namespace {

E57File::Pose poseOf(const depth::Mat3& r) {
  const depth::Quaternion q = depth::quaternionFromRotation(r);
  E57File::Pose pose;
  pose.w = q.w, pose.x = q.x, pose.y = q.y, pose.z = q.z;
  return pose;
}

depth::Mat3 about(const depth::D3& axis, double degrees) { return depth::rotationFromAxisAngle(axis, degrees * M_PI / 180); }

class PanoramaAlignmentTest : public testsupport::TempFolderTest {
 protected:
  // A shell of coloured points around the origin and one panorama of the same pattern.
  PanoramaAlignment align(const depth::Mat3& stored, const depth::Mat3& rendered, std::size_t count = 3000,
                          bool coloured = true) {
    std::mt19937 random(11);
    std::uniform_real_distribution<double> uniform(-1, 1);
    std::vector<double> points;
    std::vector<std::uint8_t> colours;
    // Points drawn in a cube are dropped outside the unit ball, so that directions do not crowd
    // towards the corners, and near the centre, where r is close to 0. The rest move out to radius
    // 4: (0.3, 0, 0.4) has r = 0.5 and becomes (2.4, 0, 3.2).
    while (points.size() < 3 * count) {
      const double x = uniform(random), y = uniform(random), z = uniform(random);
      const double r = std::sqrt(x * x + y * y + z * z);
      if (r < 0.2 || r > 1) continue;
      points.insert(points.end(), {4 * x / r, 4 * y / r, 4 * z / r});
      const std::uint8_t g = coloured ? testPanoramaGrey(x / r, y / r, z / r) : 0;
      colours.insert(colours.end(), {g, g, g});
    }
    const depth::Quaternion q = depth::quaternionFromRotation(stored);
    const double quaternion[4] = {q.w, q.x, q.y, q.z};
    writeTestE57(path("pano.e57"), points, colours, renderTestPanorama(rendered), 512, 256, quaternion, 0.0);
    const E57File file(path("pano.e57"));
    return alignPanoramaToScan(file, 0, file.panoramas(), {0, 0, 1});
  }
};

TEST_F(PanoramaAlignmentTest, AWrongHeadingIsFoundAndARightOneKept) {
  const PanoramaAlignment wrong = align(depth::Mat3{}, about({0, 0, 1}, 40));
  EXPECT_FALSE(wrong.level);
  EXPECT_NEAR(wrong.turn, 40.0, 0.25);
  EXPECT_GT(wrong.score, wrong.scoreAsGiven + 0.05);
  EXPECT_TRUE(wrong.changes());

  const PanoramaAlignment right = align(depth::Mat3{}, depth::Mat3{});
  // Compared exactly: a heading that is right must come back untouched, not merely close.
  EXPECT_EQ(right.turn, 0.0);
  EXPECT_FALSE(right.changes());
  EXPECT_EQ(right.score, right.scoreAsGiven);
  EXPECT_GT(right.score, 0.9);

  // Stored leaning 25 degrees though the picture is level: levelling it is what matches.
  const PanoramaAlignment leaning = align(about({1, 0, 0}, 25), depth::Mat3{});
  EXPECT_NEAR(leaning.tilt, 25.0, 1e-6);
  EXPECT_TRUE(leaning.level);
  EXPECT_EQ(leaning.turn, 0.0);

  // Too few points, or none coloured: nothing to match, the tilt is still measured.
  for (const PanoramaAlignment& neutral : {align(about({1, 0, 0}, 0.5), depth::Mat3{}, 999),
                                           align(about({1, 0, 0}, 0.5), depth::Mat3{}, 3000, false)}) {
    EXPECT_FALSE(neutral.changes());
    EXPECT_NEAR(neutral.tilt, 0.5, 1e-6);
  }
  EXPECT_EQ(align(depth::Mat3{}, depth::Mat3{}, 999).scoreAsGiven, 0.0);
}

TEST(PanoramaRoutines, UpCoveragePaddingAndCorrelation) {
  const Up3 z{0, 0, 1};
  // The mean of these two up directions would lean away from z, yet z itself is expected. The 90
  // degree turn below does change the answer, as it carries z onto x.
  EXPECT_EQ(panoramaUp({poseOf(about({1, 0, 0}, 30)), poseOf(about({0, 1, 0}, 30))}), z);
  const Up3 x = panoramaUp({poseOf(about({0, 1, 0}, 90))});
  EXPECT_NEAR(x[0], 1.0, 1e-9);
  EXPECT_EQ(panoramaUp({}), z);

  E57File::Image image;
  image.height = 900;
  EXPECT_EQ(panoramaCoverage(image), 1.0);
  // Coverage is the angle the rows span over half a turn: 900 rows of 0.9 * pi / 900 make 0.9.
  image.pixelHeight = 0.9 * M_PI / 900;
  EXPECT_NEAR(panoramaCoverage(image), 0.9, 1e-12);
  image.width = 2048;
  image.height = 1024;
  image.pixelHeight = 1e-7;
  EXPECT_EQ(panoramaCoverage(image), 1.0);  // a whole sphere's rows, whatever the pixel height says

  gs::RGB8Image picture;
  picture.width = 20;
  picture.height = 9;
  picture.pixels.assign(20 * 9 * 3, 7);
  // 9 rows at 0.9 coverage stand for 10, so one black row is added below. At 0.995 the height
  // comes to 9.05, and the 9 rows stay. The limit is half the width, here 10, and the picture of
  // 12 rows, already past it, keeps its height.
  const gs::RGB8Image padded = padPanoramaToSphere(picture, 0.9);
  EXPECT_EQ(padded.height, 10);
  EXPECT_EQ(padded.pixels[20 * 9 * 3 - 1], 7);
  EXPECT_EQ(padded.pixels[20 * 9 * 3], 0);
  EXPECT_EQ(padPanoramaToSphere(picture, 0.995).height, 9);
  EXPECT_EQ(padPanoramaToSphere(picture, 1e-300).height, 10);  // never past a whole sphere
  picture.height = 12;
  picture.pixels.assign(20 * 12 * 3, 7);
  EXPECT_EQ(padPanoramaToSphere(picture, 0.5).height, 12);

  // A series without variation has no correlation to measure, and two pairs lie on a line whatever
  // they hold, so both give 0.
  EXPECT_EQ(pearsonCorrelation({1, 1, 1, 1}, {1, 2, 3, 4}), 0.0);
  EXPECT_EQ(pearsonCorrelation({1, 2}, {2, 4}), 0.0);
  EXPECT_NEAR(pearsonCorrelation({1, 2, 3}, {2, 4, 6}), 1.0, 1e-12);

  // Levelling keeps the heading; the turn is about the panorama's own z axis.
  PanoramaAlignment alignment;
  alignment.level = true;
  alignment.turn = 90;
  // The lean is about x, so it leaves +x where it was, and levelling does not disturb that
  // heading. The turn of 90 degrees then takes +x to +y while z stays upright.
  const depth::Mat3 r = depth::rotationFromQuaternion([&] {
    const E57File::Pose p = alignment.apply(poseOf(about({1, 0, 0}, 10)), z);
    return depth::Quaternion{p.w, p.x, p.y, p.z};
  }());
  EXPECT_NEAR(r.apply({1, 0, 0}).y, 1.0, 1e-9);
  EXPECT_NEAR(r.apply({0, 0, 1}).z, 1.0, 1e-9);
  alignment.level = false;
  alignment.turn = std::nan("");
  EXPECT_TRUE(alignment.changes());
}

TEST(PaddedPanorama, ReadPastItsRowsItGivesWhatItsPaddedCopyGives) {
  gs::RGB8Image picture;
  picture.width = 64;
  picture.height = 20;
  std::mt19937 random(5);
  // Noise makes neighbouring pixels differ, so a read that is one row or column off shows up in
  // the comparison.
  for (int i = 0; i < 64 * 20 * 3; ++i) picture.pixels.push_back(static_cast<std::uint8_t>(random()));
  const gs::RGB8Image padded = padPanoramaToSphere(picture, 0.625);
  const std::int32_t rows = paddedPanoramaHeight(picture, 0.625);
  ASSERT_EQ(rows, 32);
  ASSERT_EQ(padded.height, 32);
  // The picture ends 22.5 degrees below the horizon: views above it, across it and below it.
  for (double pitch : {30.0, -30.0, -90.0}) {
    SCOPED_TRACE(pitch);
    const depth::Mat3 m = yawPitchRotation(20, pitch);
    // The row count says how tall the whole sphere is, so places past row 20 must give what the
    // black rows of the padded copy give, byte for byte.
    EXPECT_EQ(reprojectEquirect(picture, m, 24, 90, rows).pixels, reprojectEquirect(padded, m, 24, 90).pixels);
  }
  // The alignment's small copy: shrunk, at the padded size itself, grown.
  for (const auto& [width, height] : {std::pair{16, 8}, std::pair{64, 32}, std::pair{100, 70}}) {
    SCOPED_TRACE(height);
    EXPECT_EQ(gs::resizeImage(picture, width, height, rows).pixels, gs::resizeImage(padded, width, height).pixels);
  }
}

}  // namespace
}  // namespace vesk
