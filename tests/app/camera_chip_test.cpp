// The viewport's camera chip, used as a person would under Xvfb.
#include "tests/app/window_program.h"

#include "core/project.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_test;

bool cyan(Rgb p) { return near({51, 217, 242}, 30)(p); }

TEST_F(WindowProgram, TheCameraChipSetsTheViewAndKeepsAnUpSetByHand) {
  Project project = makeProject("yard");
  writeCircleModel(fs::path(project.folder) / "dataset" / "sparse" / "0");
  ASSERT_NO_FATAL_FAILURE(startProject(project));
  const Geometry g = geometry();
  fs::create_directories(buildDir() + "/screenshots");
  const std::string file = buildDir() + "/screenshots/camera_chip.png";
  // The scene above the chip, and the chip's corner at the viewport's bottom left.
  const int x0 = g.x + 410, x1 = g.x + 1430, y0 = g.y + 100, y1 = g.y + 520;
  const int cx0 = g.x + 405, cx1 = g.x + 620, cy0 = g.y + 520, cy1 = g.y + 670;
  auto shot = [&] {
    std::this_thread::sleep_for(1200ms);
    return Shot(file);
  };
  auto projectUp = [&] {
    return nlohmann::json::parse(readFile(fs::path(project.folder) / "project.json"))
        .value("viewUp", nlohmann::json::array());
  };
  // The camera path: a ring seen edge-on, so a line across the picture, level with the up.
  auto pathIsLevel = [&](const Shot& s) {
    const Box b = boxOf(s, x0, y0, x1, y1, cyan);
    return b.width() > 3 * b.height();
  };
  auto pathIsUpright = [&](const Shot& s) {
    const Box b = boxOf(s, x0, y0, x1, y1, cyan);
    return b.height() > 3 * b.width() && b.height() > 200;
  };
  // Up to 15 s for the picture to show it: a loaded machine reads and frames the model late.
  auto eventually = [&](const std::function<bool(const Shot&)>& test) {
    for (int tries = 0; tries < 12; ++tries)
      if (test(shot())) return true;
    return false;
  };

  const Shot closed = shot();
  ASSERT_TRUE(closed.valid());
  EXPECT_TRUE(pathIsLevel(closed));
  click(g.x + 456, g.y + 645);  // "Camera"
  const Shot open = shot();
  EXPECT_GT(changed(closed, open, cx0, cy0, cx1, cy1), 1200) << "the panel opens";
  EXPECT_LT(changed(closed, open, x0 + 300, y0, x1, y1), 100) << "the view stays";

  // The slider's left end is the narrowest field of view: the cameras spread apart.
  click(g.x + 424, g.y + 567);
  const Shot narrow = shot();
  EXPECT_GT(changed(open, narrow, x0, y0, x1, y1), 1000);
  click(g.x + 463, g.y + 588);  // "Capture lens"
  EXPECT_LT(changed(open, shot(), x0, y0, x1, y1), 200);

  // "Reset view" brings an orbited view back to its first framing.
  const int vx = g.x + 950, vy = g.y + 300;
  drag(vx, vy, 200, 80);
  EXPECT_GT(changed(open, shot(), x0, y0, x1, y1), 500);
  click(g.x + 548, g.y + 588);  // "Reset view"
  EXPECT_LT(changed(open, shot(), x0, y0, x1, y1), 200);
  EXPECT_TRUE(projectUp().empty());

  // A quarter turn stands the ring's line upright and is stored in project.json at once.
  click(g.x + 435, g.y + 646);
  const Shot turned = shot();
  EXPECT_TRUE(pathIsUpright(turned));
  const nlohmann::json stored = projectUp();
  ASSERT_EQ(stored.size(), 3u) << stored;
  const double length = std::hypot(stored[0].get<double>(), stored[1].get<double>(),
                                   stored[2].get<double>());
  EXPECT_NEAR(length, 1.0, 1e-4);
  EXPECT_NEAR(stored[1].get<double>(), 0.0, 0.05) << "the ring's plane holds the new up";
  EXPECT_EQ(close(), 0);

  // Reopened, the project's up frames the scene; "Auto" goes back to the cameras' up.
  ASSERT_NO_FATAL_FAILURE(startProject(project));
  EXPECT_TRUE(eventually(pathIsUpright));
  EXPECT_EQ(projectUp(), stored);
  click(g.x + 456, g.y + 645);
  std::this_thread::sleep_for(800ms);
  click(g.x + 546, g.y + 627);  // "Auto"
  EXPECT_TRUE(eventually(pathIsLevel));
  EXPECT_TRUE(projectUp().empty());
  EXPECT_EQ(close(), 0);
}

TEST_F(WindowProgram, LevelToGroundStandsTheSceneOnItsFloor) {
  Project project = makeProject("hall");
  const fs::path model = fs::path(project.folder) / "dataset" / "sparse" / "0";
  writeCircleModel(model);
  // The cameras' ring over a floor that falls away across the first camera's view:
  // y = 1.5 + 0.2 z (y points down).
  std::ofstream points(model / "points3D.txt");
  for (int i = 0; i < 40; ++i)
    for (int j = 0; j < 40; ++j) {
      const double x = -3 + 6.0 * i / 39, z = -3 + 6.0 * j / 39;
      points << i * 40 + j + 1 << " " << x << " " << 1.5 + 0.2 * z << " " << z << " 90 90 90 0.5\n";
    }
  points.close();
  ASSERT_NO_FATAL_FAILURE(startProject(project));
  const Geometry g = geometry();
  const int x0 = g.x + 410, x1 = g.x + 1430, y0 = g.y + 100, y1 = g.y + 520;
  click(g.x + 456, g.y + 645);  // "Camera"
  std::this_thread::sleep_for(1200ms);
  const Shot before(dir_ / "before.png");
  click(g.x + 471, g.y + 627);  // "Level to ground"
  std::this_thread::sleep_for(1200ms);
  const nlohmann::json up = nlohmann::json::parse(readFile(fs::path(project.folder) / "project.json"))
                                .value("viewUp", nlohmann::json::array());
  ASSERT_EQ(up.size(), 3u) << up;
  // The floor's normal, toward the cameras.
  const double n[3] = {0, -1 / std::sqrt(1.04), 0.2 / std::sqrt(1.04)};
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(up[k].get<double>(), n[k], 0.02) << k;
  EXPECT_GT(changed(before, Shot(dir_ / "after.png"), x0, y0, x1, y1), 300) << "the view turns";
  EXPECT_EQ(close(), 0);
}

}  // namespace
}  // namespace vesk
