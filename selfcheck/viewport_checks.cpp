/*
 * Drives the orbit camera, the choice of drawn camera frusta, the ground finder and the stored up
 * direction with small scenes whose answers can be worked out by hand. Checks sit in blocks of
 * their own with fresh cameras, so one cannot disturb the next. The exception is the random
 * sequence of the ground checks, which runs on from block to block, so adding or moving a draw
 * changes the points after it. A rig of 400 five-view shots is built here too, for the frusta
 * check.
 */
#include "selfcheck/viewport_checks.h"

#include "core/project.h"
#include "core/project_file.h"
#include "core/scene_up.h"
#include "files/camera_set.h"
#include "files/ground_plane.h"
#include "files/orbit_camera.h"
#include "selfcheck/selfcheck_runner.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <set>

namespace vesk {
namespace {

using gs::dot;
using gs::sub;
using gs::Vec3;

OrbitCamera lookingDownZ(float distance) {
  OrbitCamera camera;
  camera.lookAt({0, 0, 0}, distance, {0, -1, 0}, {0, 0, 1});
  return camera;
}

// Returns the second row of the rotation, which points down in the picture. Callers negate it to
// compare with an up vector, or compare two of them directly.
Vec3 pictureUp(const OrbitCamera& camera) {
  const gs::ViewCamera view = camera.viewProjection(100, 100);
  return {view.rotation[3], view.rotation[4], view.rotation[5]};  // the down axis
}

// The fixture's own MMIX draws: u in [0, 1) from the top 24 bits of each state.
struct Draws {
  std::uint64_t z = 7;
  float next() {
    // The product is meant to wrap modulo 2^64. The state starts at a fixed 7, so each new object
    // repeats the same sequence.
    z = z * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>(z >> 40) * (1.0f / 16777216.0f);
  }
};

}  // namespace

CameraSet rigShotCameras() {
  CameraSet set;
  const char* suffixes[] = {"_lens0_c", "_lens0_l", "_lens1_c", "_lens1_l", "_lens1_u"};
  // Gives 2000 cameras: the five views of a shot share one centre, and shots stand 0.1 apart along
  // x from 0 to 39.9.
  for (int v = 0; v < 400; ++v)
    for (const char* suffix : suffixes) {
      char name[64];
      std::snprintf(name, sizeof name, "f%05d%s.jpg", v + 1, suffix);
      SolvedCamera camera;
      camera.name = name;
      camera.centre = {0.1f * static_cast<float>(v), 0, 0};
      camera.fov = 1.57f;
      camera.aspect = 1;
      set.cameras.push_back(camera);
    }
  set.size = 20;
  return set;
}

void testViewport() {
  {
    OrbitCamera k1 = lookingDownZ(10);
    const Vec3 e0 = k1.eye();
    // Sixty steps are enough to bring the distance down to its floor of 0.2. The eye must then
    // have gone more than 10.5 from a start 10 away from the target, so the target has to move
    // ahead of it.
    for (int i = 0; i < 60; ++i) k1.zoom(1);
    reportCheck(std::abs(k1.distance - 0.2f) < 1e-4f && gs::length(sub(k1.eye(), e0)) > 10.5f &&
                    dot(gs::normalised(sub(k1.target, e0)), {0, 0, 1}) > 0.99f,
                "viewport: zooming in goes on through the target");
    for (int i = 0; i < 20; ++i) k1.zoom(-5);
    reportCheck(k1.distance <= 5000, "viewport: zooming out stops at 5000");
  }
  {
    OrbitCamera k2 = lookingDownZ(10);
    for (int i = 0; i < 30; ++i) k2.zoom(1);
    const Vec3 before = k2.target;
    k2.pan(100, 0, 1000);
    // A pan of 100 in 1000 is a tenth of a picture 2 · tan(fov / 2) high at distance 1, itself a
    // tenth of the starting 10. The factor 1.8 in place of 2 leaves a tenth of slack.
    reportCheck(gs::length(sub(k2.target, before)) > std::tan(k2.fov / 2) * 1.8f * 0.1f,
                "viewport: a pan close in still moves at a tenth of the scene's reach");
  }
  {
    // The last two names carry no view suffix and must give no key, even though IMG_0001 has an
    // underscore followed by digits.
    const std::pair<const char*, std::optional<std::string>> names[] = {
        {"s01/f00012_lens1_u.jpg", "s01/f00012"},
        {"s01_f00012_v03.jpg", "s01_f00012"},
        {"f00012_lens0.jpg", "f00012"},
        {"f00012.jpg", std::nullopt},
        {"IMG_0001.jpg", std::nullopt}};
    bool passed = true;
    for (const auto& [name, key] : names)
      if (splitImageName(name) != key) {
        passed = false;
        break;
      }
    reportCheck(passed, "viewport: a view's shot by its frame's name");
  }
  {
    const CameraSet set = rigShotCameras();
    float depth = 0;
    const std::vector<std::uint64_t> chosen = selectFrusta(set, depth);
    std::map<std::string, int> perShot;
    for (std::uint64_t i : chosen) ++perShot[splitImageName(set.cameras[i].name).value_or("")];
    bool whole = true;
    // A shot is drawn whole or not at all, so each one that appears must count exactly five.
    for (const auto& [key, count] : perShot) whole &= count == 5;
    char figure[32];
    std::snprintf(figure, sizeof figure, "%f", depth);
    reportCheck(whole && perShot.size() >= 40 && perShot.size() <= 50 &&
                    std::abs(depth - 0.45f) < 0.05f,
                "viewport: every view of a drawn shot, about 44 shots, as deep as they are "
                "apart (" + std::to_string(perShot.size()) + " shots, depth " + figure + ")");
  }
}

void testViewUp() {
  std::printf("which way is up, by hand:\n");
  Draws draws;
  {
    std::vector<Vec3> points;
    // The ground: a sheet 0.002 thick and 10 by 10 across, square to x. The two smaller patches
    // that follow are distractors, one parallel to it at x = -1 and one upright at y = 3.
    for (int i = 0; i < 6000; ++i) {
      const float u1 = draws.next(), u2 = draws.next(), u3 = draws.next();
      points.push_back({0.002f * u3, 10 * u2 - 5, 10 * u1 - 5});
    }
    for (int i = 0; i < 1500; ++i) {
      const float u1 = draws.next(), u2 = draws.next();
      points.push_back({-1, 2 * u2, 2 * u1});
    }
    for (int i = 0; i < 1500; ++i) {
      const float u1 = draws.next(), u2 = draws.next();
      points.push_back({-3 * u2, 3, 6 * u1 - 3});
    }
    std::vector<std::pair<Vec3, Vec3>> axes;
    for (int i = 0; i < 40; ++i) {
      const float u1 = draws.next(), u2 = draws.next();
      const float a = 0.4f * static_cast<float>(i);
      // Camera positions lie at x = -8, which makes -x the upward side of the sheet. The second
      // vectors turn within the sheet's plane, square to the expected up.
      axes.push_back({{-8, 6 * u2 - 3, 6 * u1 - 3}, {0, std::cos(a), std::sin(a)}});
    }
    const std::optional<Vec3> n = gs::groundUp(points, axes);
    reportCheck(n && dot(*n, {-1, 0, 0}) > 0.999f, "the ground is found from above");
  }
  {
    std::vector<Vec3> points;
    auto add = [&](int count, auto make) {
      for (int i = 0; i < count; ++i) {
        const float u1 = draws.next(), u2 = draws.next();
        points.push_back(make(u1, u2));
      }
    };
    // Floor and walls get 3000 points each, so the number of points cannot decide. The walls are
    // even denser, 8 by 3 against the floor's 8 by 8.
    add(3000, [](float u1, float u2) { return Vec3{8 * u2 - 4, 0, 8 * u1 - 4}; });
    add(3000, [](float u1, float u2) { return Vec3{-4, 3 * u2, 8 * u1 - 4}; });
    add(3000, [](float u1, float u2) { return Vec3{8 * u2 - 4, 3 * u1, 4}; });
    std::vector<std::pair<Vec3, Vec3>> axes;
    for (int i = 0; i < 36; ++i) {
      const float phi = static_cast<float>(i) * 10 * 3.1415927f / 180;
      // Level directions every 10 degrees around a full circle, from a camera 1.5 above the floor.
      axes.push_back({{0, 1.5f, 0}, {std::cos(phi), 0, std::sin(phi)}});
    }
    const std::optional<Vec3> n = gs::groundUp(points, axes);
    reportCheck(n && dot(*n, {0, 1, 0}) > 0.999f, "a room's floor beats its walls");
  }
  reportCheck(!gs::groundUp({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}),
              "too few points have no ground");
  {
    OrbitCamera k3 = lookingDownZ(3);
    k3.yaw = 0.3f;
    k3.pitch = 0.2f;
    const Vec3 q = k3.right();
    OrbitCamera k4 = k3;
    // Making the old right the new up is a quarter turn of the picture about the line of sight.
    k4.setUp(q);
    OrbitCamera k5 = k3;
    // The right axis is read again after each turn, so four quarter turns must bring the original
    // picture back.
    for (int i = 0; i < 4; ++i) k5.setUp(k5.right());
    const Vec3 down4 = pictureUp(k4);
    reportCheck(gs::length(sub(k4.eye(), k3.eye())) < 0.0003f &&
                    gs::length(sub(k4.target, k3.target)) < 1e-6f && dot(k4.up, q) > 0.9999f &&
                    -dot(down4, q) > 0.999f && dot(pictureUp(k3), pictureUp(k5)) > 0.999f &&
                    gs::length(sub(k5.eye(), k3.eye())) < 0.001f,
                "a quarter turn keeps the eye and turns the picture");
  }
  {
    const OrbitCamera k6 = lookingDownZ(3);
    OrbitCamera k7 = k6;
    // The new up lies along the line of sight, where a cross product of the two vanishes and could
    // yield NaN. The view must stay finite, and the eye may move by at most 5 percent of the
    // distance, here 0.15.
    k7.setUp(gs::normalised(sub(k6.eye(), k6.target)));
    bool finite = true;
    for (float v : k7.viewProjection(100, 100).rotation) finite &= std::isfinite(v);
    reportCheck(finite && gs::length(sub(k7.eye(), k6.eye())) < 0.05f * k6.distance,
                "levelling a view from overhead keeps the eye");
  }
  {
    // A folder of this run's own, so two runs at once keep apart; removed when it goes.
    const SelfTestFolder folder("vesk_selftest_viewup");
    Project project;
    project.name = "Town";
    project.folder = folder.path();
    const bool a0 = project.sceneUp().has_value();
    // Stored with length 2 but expected back with z exactly 1, so the direction is kept and the
    // length is not.
    storeSceneUp(project, Vec3{0, 0, 2});
    project.save();
    // Loaded before the up is cleared and saved again, so this copy still holds the stored
    // direction when it is examined below.
    const Project p1 = loadProject(folder.path());
    storeSceneUp(project, std::nullopt);
    project.save();
    bool cleared = false;
    const std::optional<Vec3> up1 = p1.sceneUp();
    if (!a0 && up1 && (*up1)[0] == 0 && (*up1)[2] == 1)
      cleared = !loadProject(folder.path()).sceneUp().has_value();
    // A zero vector stands for no up direction, so sceneUp must come back empty.
    project.viewUp = {0, 0, 0};
    reportCheck(cleared && !project.sceneUp(), "the project keeps the up set by hand");
  }
}

}  // namespace vesk
