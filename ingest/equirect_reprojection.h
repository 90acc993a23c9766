#pragma once

#include "core/project.h"
#include "files/geometry_kit.h"
#include "files/image.h"

#include <cstdint>

// Cuts square pinhole views out of an equirectangular panorama on the CPU. View space: x right,
// y up, looking along -z; panorama space has y up, its centre column looking along -z and its
// columns advancing toward +x.
namespace vesk {

// The view's rotation (view to panorama space): a positive yaw looks right of the panorama's
// centre, a positive pitch looks up. Degrees.
depth::Mat3 yawPitchRotation(double yaw, double pitch);

// The pinhole camera of a square view: fx = fy = (size / 2) / tan(fov / 2), centred.
KnownIntrinsics pinholeForFov(std::int32_t size, double fieldOfView);

// The panorama position (pixels, not shifted by half a pixel) that view pixel position (x, y)
// of a size × size view of that field of view (degrees) looks at.
depth::D2 equirectPixel(const depth::Mat3& rotation, std::int32_t size, double fieldOfView,
                        double x, double y, std::int32_t panoramaWidth,
                        std::int32_t panoramaHeight);

// A size × size view, bilinear with the left and right edges joined; black when the panorama
// or the size is empty. Renders bands of at least 32 rows on threads of its own. With
// panoramaRows above the panorama's own height, the panorama is taken as that tall, the rows
// below its own black (a partial panorama padded to a sphere, without a padded copy).
gs::RGB8Image reprojectEquirect(const gs::RGB8Image& panorama, const depth::Mat3& rotation,
                                std::int32_t size, double fieldOfView, std::int32_t panoramaRows = 0);

// How many threads reprojectEquirect uses for a view of that size.
unsigned reprojectionThreads(std::int32_t size);

}  // namespace vesk
