#pragma once

// A slanted plane (z = 6 + 0.3 x + 0.1 y) seen by cameras on the x axis that look along +z:
// frames with the inverse depth in blue (R 200, G 60: the stand-in's normal) and a binary COLMAP
// model whose points lie on the plane. The stand-in depth model reads such frames exactly.

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::testsupport {

inline constexpr int kPlaneWidth = 320;
inline constexpr int kPlaneHeight = 240;

struct PlaneCameras {
  int width = kPlaneWidth;
  int height = kPlaneHeight;
  double focal = 300.0;   // pixels
  double spacing = 0.5;   // between neighbouring cameras along x
  std::int32_t modelId = 1;  // 5 makes them fisheyes
  bool textured = false;     // R and G carry a pattern fixed on the plane, for feature matching
  double bumps = 0.0;        // height of waves on the plane: a solve then has relief to measure
};

double planeZ(double x, double y, const PlaneCameras& cameras = {});
// The true depth along the viewing axis at a pixel of the camera centred at (centreX, 0, 0).
double planeDepthAt(double centreX, double u, double v, const PlaneCameras& cameras = {});
// The canvas-relative focal that makes the stand-in depth model's points fit these cameras.
double planeStandInFocal(const PlaneCameras& cameras = {});

// Cameras at x = -1, -1 + spacing, … for the names in order; names that would leave the folder
// get no frame. Returns the cameras' x positions.
std::vector<double> writePlaneScene(const std::string& imagesFolder, const std::string& modelFolder,
                                    const std::vector<std::string>& names,
                                    const PlaneCameras& cameras = {});

}  // namespace vesk::testsupport
