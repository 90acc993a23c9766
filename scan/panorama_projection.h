#pragma once

#include "files/geometry_kit.h"
#include "files/image.h"

namespace vesk {

// Pinhole views cut from an equirectangular picture. A view pixel's ray (x right, y up, z
// backwards, through a square view of `size` pixels and `fov` degrees) is turned by m into the
// picture's sampling frame, where a unit direction d lies at u = 0.5 + atan2(d0, -d2) / 2pi,
// v = 0.5 - asin(d1) / pi.

// The view, sampled bilinearly (columns wrap, rows clamp); rows are spread over threads.
gs::RGB8Image panoramaViewImage(const gs::RGB8Image& picture, const depth::Mat3& m, int size, double fov);
// The picture position (u * width, v * height) the view position (x, y) sees; add 0.5 to a pixel
// index for its centre.
depth::D2 panoramaPixel(const depth::Mat3& m, int size, double fov, double x, double y, int width, int height);

}  // namespace vesk
