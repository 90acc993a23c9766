/*
 * Feeds fixed inputs to the helpers that name, count, summarise and project cut views, and
 * compares the answers with fixed numbers. The two groups share no state, so they can run in
 * either order. Each group folds its partial results into flags, so one reported line covers
 * several cases.
 */
#include "selfcheck/lens_view_checks.h"

#include "files/colmap_model.h"
#include "ingest/equirect_reprojection.h"
#include "ingest/lens_view_geometry.h"
#include "ingest/lens_views.h"
#include "scan/panorama_alignment.h"
#include "scan/scan_panorama_views.h"
#include "selfcheck/selfcheck_runner.h"
#include "solve/frames_of_views.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

void testLensViews() {
  struct Named { const char* file; std::optional<std::string> frame; };
  bool framesRight = true;
  // The last two names must give no frame: f00012_lens1.jpg lacks a view letter, and photo_u.jpg
  // has one but no frame number before it.
  for (const Named& n : {Named{"s02/f00012_lens1_u.jpg", "s02/f00012_lens1"},
                         Named{"f00012_c.jpg", "f00012"}, Named{"f00012_lens1.jpg", std::nullopt},
                         Named{"photo_u.jpg", std::nullopt}}) {
    if (frameOfView(n.file) != n.frame) {
      framesRight = false;
      break;
    }
  }
  reportCheck(framesRight, "lens views: a view's frame");

  const auto [frames, images] = countFramesAndViews(
      {"f00001_lens0_c.jpg", "f00001_lens0_l.jpg", "f00001_lens0_r.jpg", "f00001_lens0_u.jpg",
       "f00001_lens0_d.jpg", "f00002.jpg"});
  const std::string many = lensViewsSummary(224, 1120, 224);
  // The size is in bytes: the middle dot takes two in UTF-8, so 28 visible characters make 29.
  reportCheck(frames == 2 && images == 6 && many == "224/224 frames \xC2\xB7 1,120 views" &&
                  many.size() == 29 && lensViewsSummary(85, 85, 131) == "85/131 images",
              "lens views: views counted as their frames");

  gs::colmap::CameraModel camera;
  camera.id = 0;
  camera.modelId = 5;  // OPENCV_FISHEYE
  camera.width = 1000;
  camera.height = 1000;
  camera.params = {300, 300, 500, 500, 0, 0, 0, 0};
  const double a = 0.5235987755982984;  // 30 degrees
  const std::optional<std::vector<LensView>> views = fisheyeViewsFor(camera, true);
  bool lensRight = views && views->size() == 5 && (*views)[0].name == "_c" && (*views)[0].width == 600;
  if (lensRight) {
    const std::optional<depth::D2> axis = projectRay((*views)[0].rotation.apply({0, 0, 1}), camera);
    // With zero distortion the fisheye model puts a ray at focal length times its angle: 300 ·
    // 0.5236 = 157.08 pixels right of the centre 500, hence 657.08. A pinhole would give 300 · tan
    // 30° = 173.2.
    const std::optional<depth::D2> side = projectRay({std::sin(a), 0, std::cos(a)}, camera);
    const depth::Mat3& right = (*views)[2].rotation;
    // The third column of the rotation is the direction of the view's forward axis, so its x and z
    // components give the yaw.
    const double yaw = std::atan2(right.rows[0].z, right.rows[2].z) * 180.0 / 3.14159265358979;
    lensRight = axis && std::fabs(axis->x - 500) <= 1e-9 && side &&
                std::fabs(side->x - 657.0796326794896) <= 1e-6 && std::fabs(yaw - 62) <= 1e-9 &&
                !projectRay({0, 0, -1}, camera);
  }
  reportCheck(lensRight, "lens views: a fisheye's five views, projected by its lens");
}

void test360Views() {
  struct Look { double yaw, pitch; std::optional<double> x, y; };
  bool right = true;
  for (const Look& l : {Look{0, 0, 200, 100}, Look{90, 0, 300, std::nullopt},
                        Look{0, 60, std::nullopt, 33.333333333333336}}) {
    // In a 400 by 200 picture, yaw 90 lies 400 · 90/360 = 100 pixels right of the centre 200, and
    // pitch 60 lies 200 · 60/180 = 66.7 above the centre 100. A coordinate left unset is not
    // compared.
    const depth::D2 at = equirectPixel(yawPitchRotation(l.yaw, l.pitch), 100, 90, 50, 50, 400, 200);
    if ((l.x && std::fabs(at.x - *l.x) > 1) || (l.y && std::fabs(at.y - *l.y) > 1)) right = false;
  }
  reportCheck(right, "360: views look where ffmpeg's v360 would");

  // A level view at yaw 0 looks along the scan's +X axis, and one upright panorama says z is up.
  const E57File::Pose pose;
  const PanoramaViewCamera view = panoramaViewPose(pose, 0.0, 0.0, Up3{0.0, 0.0, 1.0});
  bool level = std::fabs(view.rotation.rows[2].x - 1.0) <= 1e-9;
  if (level) level = std::fabs(panoramaUp({pose})[2] - 1.0) <= 1e-12;
  reportCheck(level, "scan: a level view of the scan, and its up");
}

}  // namespace vesk
