#pragma once

#include "files/geometry_kit.h"
#include "files/colmap_model.h"
#include "files/image.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Camera geometry that cuts ordinary perspective views out of a fisheye (or distorted pinhole)
// frame, and the camera mask that keeps features off a fisheye lens's rim. Camera coordinates
// follow COLMAP: x right, y down, z forward; pixel (u, v) has its centre at (u + 0.5, v + 0.5).
// Every function is pure and may run on any thread.
namespace vesk {

// One pinhole view cut from a camera.
struct LensView {
  std::string name;       // suffix added to an image's stem: "_c", "_l", "_r", "_u", "_d" or ""
  depth::Mat3 rotation;   // view coordinates to the source camera's coordinates
  std::int32_t width = 0;
  std::int32_t height = 0;
  double fx = 0.0, fy = 0.0, cx = 0.0, cy = 0.0;  // pixels
  double yaw = 0.0;    // degrees
  double pitch = 0.0;  // degrees
};

// The views that stand in for one camera: one for the pinhole family (models 0 to 4), five
// 90° views (edges) or one 120° view for OPENCV_FISHEYE; nothing for any other camera.
std::optional<std::vector<LensView>> fisheyeViewsFor(const gs::colmap::CameraModel& camera,
                                                     bool edges);

// Ry(yaw) × Rx(pitch), degrees.
depth::Mat3 lensViewRotation(double yaw, double pitch);

// Where a camera-space ray lands in the camera's image, or nothing when the camera does not see
// it (behind it, beyond 100° or the inner 98 % of a fisheye circle, or outside the image).
std::optional<depth::D2> projectRay(const depth::D3& ray, const gs::colmap::CameraModel& camera);

// Renders the view from a source image of the camera's size. invalid receives one byte per view
// pixel: 1 where the camera does not see the pixel's ray (left black), 0 elsewhere.
gs::RGB8Image remapThroughLens(const gs::RGB8Image& source, const gs::colmap::CameraModel& camera,
                               const LensView& view, std::vector<std::uint8_t>& invalid);

// Writes the camera mask PNG of a square fisheye lens frame of size × size: white where COLMAP
// may look, black beyond the rim margin and, when maskBelow > 0, more than maskBelow degrees
// below the horizon. False when nothing was written (size ≤ 0 or the write failed).
bool writeFisheyeCircleMask(const std::string& path, int size, double fieldOfView,
                            double maskBelow, double edgeMargin);

}  // namespace vesk
