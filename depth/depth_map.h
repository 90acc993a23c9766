#pragma once

#include "files/geometry_kit.h"
#include "platform/error.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace vesk::depth {

// The cancellation of depth work; its text is "Cancelled".
class Cancelled : public vesk::Cancelled {};

// One image's relative inverse depth, normalised so that the nearest valid pixel holds 1, with 0
// where there is no value; the model's normals where there is a value.
struct DepthMap {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<float> depth;            // width * height, row by row
  std::vector<float> normals;          // three per pixel; may be empty
  std::optional<double> focal;         // pixels of the input picture, when found from the model
};

// The depth model's raw result for one picture, as placed on its canvas.
struct DepthEstimate {
  std::int32_t width = 0;              // the picture's size on the canvas, its own orientation
  std::int32_t height = 0;
  std::vector<float> depth;            // the model's z, NaN where its mask says invalid
  std::vector<float> normals;          // three per pixel, zero where invalid
  std::vector<D2> uv;                  // canvas coordinates of the kept samples (64 × 64 at most)
  std::vector<D3> points;              // the model's point at each sample
  double scale = 1.0;                  // canvas pixels per pixel of the input picture
};

// Half the canvas diagonal, in canvas pixels: focal lengths relative to the canvas use it.
inline constexpr double kCanvasHalfDiagonal = 555.2548964214543;

struct ShiftAndFocal {
  double offset = 0.0;
  std::optional<double> focal;         // canvas-relative
};

// The depth offset (and the canvas-relative focal, unless given) that best projects the
// samples' points onto their canvas coordinates.
ShiftAndFocal recoverShift(const std::vector<D2>& uv, const std::vector<D3>& points,
                           std::optional<double> focal);

// The estimate as a depth map; a known focal (pixels of the input picture) steers the offset
// and leaves the map's focal empty.
DepthMap toDepthMap(const DepthEstimate& estimate, std::optional<double> knownFocal);

// The map's depth at a point of an image of width × height pixels that the map spans; 0 when
// any of the four values around it is missing.
float sampleBilinear(const DepthMap& map, double x, double y, std::int32_t width,
                     std::int32_t height);

}  // namespace vesk::depth
