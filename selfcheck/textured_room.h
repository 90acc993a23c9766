#pragma once

#include "files/geometry_kit.h"
#include "files/image.h"
#include "files/view_camera.h"

#include <vector>

// A noise-textured room with a block and a pillar in it, ray-cast from known pinhole cameras.
// Every surface has rich texture, so COLMAP solves its views reliably; the tests of the camera
// solve and the demo's video clip are made from it.
namespace vesk {

struct RoomCamera {
  depth::Pose pose;     // world to camera, COLMAP's axes (x right, y down, z forward)
  depth::D3 centre;     // world position of the camera
  int width = 320;      // pixels
  int height = 240;     // pixels
  double focal = 300.0; // pixels, both axes; principal point at the image centre

  gs::ViewCamera viewCamera() const;
};

// A camera at centre looking at target, with world +y pointing down in the image.
RoomCamera roomCameraLookingAt(const depth::D3& centre, const depth::D3& target);

// count cameras (at least 2) on an arc of that radius around the block, spread over
// spanRadians and rising along it, so that no tilt of the cameras can stand in for their lens.
std::vector<RoomCamera> roomArc(int count, double radius, double spanRadians);

// The room seen by the camera: 4 samples a pixel, the same image for the same camera.
gs::RGB8Image renderRoom(const RoomCamera& camera);

}  // namespace vesk
