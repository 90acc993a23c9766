#include "app/project_view.h"

#include "core/project.h"
#include "files/colmap_model.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

// A snapshot of a solve: cameras in a row above a floor of points, the whole scene shifted by
// `offset` (a live solve's snapshots are each in a frame of their own).
gs::colmap::Reconstruction snapshot(int cameras, float offset) {
  gs::colmap::Reconstruction model;
  gs::colmap::CameraModel camera;
  camera.id = 1;
  camera.width = 640, camera.height = 480;
  camera.params = {500, 500, 320, 240};
  model.cameras[1] = camera;
  for (int i = 0; i < cameras; ++i) {
    gs::colmap::Image image;
    image.id = static_cast<std::uint32_t>(i + 1);
    image.cameraId = 1;
    image.name = "f" + std::to_string(10 + i) + ".jpg";
    image.tx = -(offset + 0.3 * i), image.ty = -(offset + 2), image.tz = -offset;  // centre −t
    model.images.push_back(image);
  }
  for (int x = 0; x < 20; ++x)
    for (int z = 0; z < 20; ++z) {
      model.points.positions.insert(model.points.positions.end(),
                                    {offset + 0.2f * x - 2, offset, offset + 0.2f * z - 2});
      model.points.colours.insert(model.points.colours.end(), {128, 128, 128});
      model.points.views.push_back(3);
    }
  return model;
}

// Each snapshot of a live solve replaces the last one whole: Level to ground sees only the
// cameras of the solve on screen.
TEST(ProjectView, EachSolveShownReplacesTheLastOnesCamerasAndPoints) {
  ProjectView live, fresh;
  live.showSolve(snapshot(12, 5));
  const CameraSet shown = live.showSolve(snapshot(8, 0));
  fresh.showSolve(snapshot(8, 0));
  EXPECT_EQ(shown.cameras.size(), 8u);
  EXPECT_EQ(live.registeredImages, 8);
  EXPECT_EQ(live.sparsePoints, 400);
  EXPECT_EQ(live.cameraAxes, fresh.cameraAxes);
  EXPECT_EQ(live.samplePoints, fresh.samplePoints);
}

TEST(ProjectView, FramesTheSolveOnDiskUnlessTheUserMovedOverTheLiveOne) {
  struct Case {
    std::vector<InputKind> kinds;
    bool liveShown, userMoved, framed;
  };
  using K = InputKind;
  for (const Case& c : {Case{{K::Video}, false, false, true}, Case{{K::Video}, true, false, true},
                        Case{{K::Video}, false, true, true}, Case{{K::Video}, true, true, false},
                        Case{{K::Images, K::Video360}, true, true, false},
                        Case{{K::Scan}, true, true, true}, Case{{K::Images, K::Scan}, true, true, true}}) {
    Project project;
    std::string trace;
    for (InputKind kind : c.kinds) {
      project.inputs.push_back({"capture", kind});
      trace += inputKindId(kind) + " ";
    }
    SCOPED_TRACE(trace + "live " + std::to_string(c.liveShown) + " moved " + std::to_string(c.userMoved));
    ProjectView view;
    view.liveShown = c.liveShown;
    EXPECT_EQ(view.framesSolve(project, c.userMoved), c.framed);
  }
}

}  // namespace
}  // namespace vesk
