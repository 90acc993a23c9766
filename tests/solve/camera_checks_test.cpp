/*
 * Feeds hand-made folders, lens parameters and camera positions to the checks made around a camera
 * solve, and compares the answers with tables. The stray camera tests start from a ring or a line
 * of well-connected cameras, then add outliers whose indices are known because they are appended
 * last.
 */
#include "solve/camera_checks.h"

#include "tests/support/colmap_cli.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

namespace vesk {
namespace {

namespace fs = std::filesystem;

TEST(HasSubfolder, LooksAtDirectEntriesOnly) {
  colmaptest::ScratchFolder scratch("subfolder");
  const fs::path frames = scratch.path() / "frames";
  fs::create_directories(frames);
  std::ofstream(frames / "f00001.jpg") << "x";
  EXPECT_FALSE(hasSubfolder(frames.string()));
  fs::create_directories(frames / "lens0");
  EXPECT_TRUE(hasSubfolder(frames.string()));
  EXPECT_FALSE(hasSubfolder((scratch.path() / "missing").string()));
}

TEST(LensIsPlausible, ChecksFocalsAndDistortion) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int model, width, height;
    std::vector<double> params;
    bool plausible;
  };
  // Parameters follow COLMAP's order: one focal for model 2, two for models 1 and 4, then the
  // centre and any distortion. Focals are judged against the image size: 150 / 1920 = 0.078 is too
  // short and 20000 / 1920 = 10.4 too long. A NaN, an empty list or a zero width gives false.
  const Case cases[] = {
      {2, 1920, 1080, {1500, 960, 540, 0.05}, true},
      {2, 1920, 1080, {150, 960, 540, 0.05}, false},   // focal ratio 0.078
      {2, 1920, 1080, {20000, 960, 540, 0.05}, false}, // ratio above 10
      {4, 1920, 1080, {1500, 1500, 960, 540, 0.1, 1.2, 0, 0}, false},
      {4, 1920, 1080, {1500, 100, 960, 540, 0, 0, 0, 0}, false},  // second focal checked
      {4, 1920, 1080, {1500, 1500, -5000, 9000, 0, 0, 0, 0}, true},  // centre not checked
      {1, 1920, 1080, {1500, nan, 960, 540}, false},
      {2, 1920, 1080, {}, false},
      {2, 0, 1080, {1500, 960, 540, 0.05}, false},
      {1, 1920, 1080, {1500}, false},  // fewer parameters than focals
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lensIsPlausible(c.model, c.width, c.height, c.params), c.plausible)
        << "model " << c.model << " first " << (c.params.empty() ? 0 : c.params[0]);
  }
}

// Cameras evenly spaced on a unit circle. With 50 of them neighbours are about 0.126 apart, which
// makes a camera at distance 15 or 20 stand out clearly.
std::vector<CameraSample> circle(int count, std::int64_t weight) {
  std::vector<CameraSample> samples;
  for (int i = 0; i < count; ++i) {
    const double a = 2.0 * M_PI * i / count;
    samples.push_back({static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)), 0.0f,
                       weight});
  }
  return samples;
}

TEST(StrayCameras, FindsFarCamerasThatSeeLittleOrStandAlone) {
  struct Extra {
    float distance;
    std::int64_t weight;
  };
  struct Case {
    const char* what;
    std::vector<Extra> extras;
    std::vector<std::size_t> strays;
  };
  // The ring holds indices 0 to 49, so extras start at 50. The camera at 15 has more weight than
  // the ring's 1000 and is still a stray, being alone. Five far cameras with weight 900 support
  // each other and stay, while three with weight 80 are all reported.
  const Case cases[] = {
      {"far and seeing little", {{20, 100}}, {50}},
      {"far and alone", {{15, 1200}}, {50}},
      {"near but seeing little", {{1.5f, 20}}, {}},
      {"a far group that sees plenty",
       {{20, 900}, {20.3f, 900}, {20.6f, 900}, {20.9f, 900}, {21.2f, 900}},
       {}},
      {"a far group that sees little", {{20, 80}, {20.3f, 80}, {20.6f, 80}}, {50, 51, 52}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<CameraSample> samples = circle(50, 1000);
    for (const Extra& e : c.extras) samples.push_back({e.distance, 0.0f, 0.0f, e.weight});
    EXPECT_EQ(strayCameras(samples), c.strays);
  }
}

TEST(StrayCameras, KeepsWalksSmallSetsAndIdenticalCentres) {
  std::vector<CameraSample> line;
  // The ends are far from the middle of the walk, but each camera has a neighbour 0.1 away, so
  // none is a stray.
  for (int i = 0; i < 100; ++i) line.push_back({0.1f * i, 0.0f, 0.0f, 1000});
  EXPECT_TRUE(strayCameras(line).empty());

  // Seven cameras are too few to judge by: even one at distance 50 with weight 1 is kept.
  std::vector<CameraSample> few = circle(6, 1000);
  few.push_back({50.0f, 0.0f, 0.0f, 1});
  EXPECT_TRUE(strayCameras(few).empty());

  // With all centres equal every distance is zero, and a spread of zero must not turn cameras into
  // strays.
  EXPECT_TRUE(strayCameras(std::vector<CameraSample>(20, CameraSample{1, 2, 3, 10})).empty());
}

TEST(SizeLabel, UsesTheMultiplicationSign) {
  // The literal is split because a hex escape takes all hex digits that follow, so "1080" would be
  // read as part of \x97. C3 97 is the multiplication sign in UTF-8.
  EXPECT_EQ(sizeLabel(1920, 1080), "1920\xC3\x97" "1080");
}

}  // namespace
}  // namespace vesk
