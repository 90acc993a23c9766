/*
 * Maps the pixels of perspective views back to the source camera they are cut from, and paints the
 * mask for a round lens image. fisheyeViewsFor chooses the views; remapThroughLens turns each view
 * pixel into a ray, rotates it into the source camera and asks projectRay or projectThrough where
 * it lands. Rays the camera does not see are flagged instead of sampled. writeFisheyeCircleMask
 * stands apart and uses an ideal equidistant lens rather than a camera's coefficients. No state is
 * shared between calls.
 */
#include "ingest/lens_view_geometry.h"

#include "core/project.h"
#include "core/text.h"
#include "files/image_io.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <system_error>

namespace vesk {

namespace {

constexpr int kFisheyeModel = 5;              // OPENCV_FISHEYE
constexpr double kWidestSeenAngle = 1.7453292519943295;  // 100°, radians
constexpr double kSeenCircleShare = 0.98;     // the outer 2 % of the lens circle is dropped
// A 90° view centred at 62° spans 17° to 107° off the axis: it overlaps the centre view by 28° and
// reaches past the 100° limit, where its pixels come out invalid.
constexpr double kSideViewAngle = 62.0;       // degrees off the lens axis

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

// Normalised image coordinates to pixels through the distortion of the pinhole family
// (SIMPLE_PINHOLE, PINHOLE, SIMPLE_RADIAL, RADIAL, OPENCV); empty for every other camera.
using Distortion = std::function<depth::D2(double x, double y)>;

// Each lambda copies the parameters it needs, so the result does not depend on the camera's
// lifetime. Too short a parameter list gives an empty function, which projectThrough treats as a
// ray not seen.
Distortion distortionOf(const gs::colmap::CameraModel& camera) {
  const std::vector<double>& p = camera.params;
  switch (camera.modelId) {
    case 0:
      if (p.size() < 3) return {};
      return [f = p[0], cx = p[1], cy = p[2]](double x, double y) {
        return depth::D2{f * x + cx, f * y + cy};
      };
    case 1:
      if (p.size() < 4) return {};
      return [fx = p[0], fy = p[1], cx = p[2], cy = p[3]](double x, double y) {
        return depth::D2{fx * x + cx, fy * y + cy};
      };
    case 2:
      if (p.size() < 4) return {};
      return [f = p[0], cx = p[1], cy = p[2], k = p[3]](double x, double y) {
        const double radial = 1.0 + k * (x * x + y * y);
        return depth::D2{f * x * radial + cx, f * y * radial + cy};
      };
    case 3:
      if (p.size() < 5) return {};
      return [f = p[0], cx = p[1], cy = p[2], k1 = p[3], k2 = p[4]](double x, double y) {
        const double r2 = x * x + y * y;
        const double radial = 1.0 + k1 * r2 + k2 * r2 * r2;
        return depth::D2{f * x * radial + cx, f * y * radial + cy};
      };
    case 4:
      if (p.size() < 8) return {};
      return [fx = p[0], fy = p[1], cx = p[2], cy = p[3], k1 = p[4], k2 = p[5], p1 = p[6],
              p2 = p[7]](double x, double y) {
        const double r2 = x * x + y * y;
        const double radial = k1 * r2 + k2 * r2 * r2;
        const double dx = x * radial + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x);
        const double dy = y * radial + 2.0 * p2 * x * y + p1 * (r2 + 2.0 * y * y);
        return depth::D2{fx * (x + dx) + cx, fy * (y + dy) + cy};
      };
    default: return {};
  }
}

bool insideImage(const depth::D2& pixel, const gs::colmap::CameraModel& camera) {
  return pixel.x >= 0.0 && pixel.x < static_cast<double>(camera.width) && pixel.y >= 0.0 &&
         pixel.y < static_cast<double>(camera.height);
}

// The pinhole family's pixel for a ray, without the fisheye limits.
std::optional<depth::D2> projectThrough(const Distortion& distortion, const depth::D3& ray,
                                        const gs::colmap::CameraModel& camera) {
  // Dividing by z would mirror a ray from behind the camera into the image, and a z near zero
  // would blow up, so both are turned away first.
  if (!distortion || ray.z <= 1e-9) return std::nullopt;
  const depth::D2 pixel = distortion(ray.x / ray.z, ray.y / ray.z);
  if (!insideImage(pixel, camera)) return std::nullopt;
  return pixel;
}

// An even side from a length in pixels, clamped.
int evenSide(double length, int smallest, int largest) {
  // Rounding comes before the parity step: 1401.4 becomes 1401 and then 1400. The bounds are
  // applied last, so they must be even themselves for the result to stay even.
  long side = std::lround(length);
  side -= side % 2;
  return static_cast<int>(std::clamp<long>(side, smallest, largest));
}

LensView squareView(const char* name, int side, double focal, double yaw, double pitch) {
  LensView view;
  view.name = name;
  view.rotation = lensViewRotation(yaw, pitch);
  view.width = side;
  view.height = side;
  view.fx = focal;
  view.fy = focal;
  view.cx = side * 0.5;
  view.cy = side * 0.5;
  view.yaw = yaw;
  view.pitch = pitch;
  return view;
}

}  // namespace

// Pitch is applied first, then yaw. With y down, a positive yaw turns the view to the right and a
// positive pitch lifts it: at pitch 62 the forward ray (0, 0, 1) becomes about (0, -0.88, 0.47).
depth::Mat3 lensViewRotation(double yaw, double pitch) {
  const double a = radians(yaw);
  const double b = radians(pitch);
  depth::Mat3 ry;
  ry.rows[0] = {std::cos(a), 0.0, std::sin(a)};
  ry.rows[1] = {0.0, 1.0, 0.0};
  ry.rows[2] = {-std::sin(a), 0.0, std::cos(a)};
  depth::Mat3 rx;
  rx.rows[0] = {1.0, 0.0, 0.0};
  rx.rows[1] = {0.0, std::cos(b), -std::sin(b)};
  rx.rows[2] = {0.0, std::sin(b), std::cos(b)};
  return ry.compose(rx);
}

std::optional<std::vector<LensView>> fisheyeViewsFor(const gs::colmap::CameraModel& camera,
                                                     bool edges) {
  if (camera.modelId >= 0 && camera.modelId <= 4) {
    LensView view;
    if (!camera.intrinsics(view.fx, view.fy, view.cx, view.cy)) return std::nullopt;
    view.width = static_cast<std::int32_t>(camera.width);
    view.height = static_cast<std::int32_t>(camera.height);
    return std::vector<LensView>{view};
  }
  if (camera.modelId != kFisheyeModel || camera.params.size() < 8) return std::nullopt;
  const double f = camera.params[0];
  if (edges) {
    // A side of 2f across 90° keeps the fisheye's pixel scale at the centre: f = 500 gives side
    // 1000 and focal 500. When the side is clamped the focal follows it, so the angle stays 90°
    // and only the detail changes.
    const int side = evenSide(2.0 * f, 512, 1600);
    const double focal = side / 2.0;  // (s/2) / tan 45°: 90° views
    return std::vector<LensView>{
        squareView("_c", side, focal, 0.0, 0.0),
        squareView("_l", side, focal, -kSideViewAngle, 0.0),
        squareView("_r", side, focal, kSideViewAngle, 0.0),
        squareView("_u", side, focal, 0.0, kSideViewAngle),
        squareView("_d", side, focal, 0.0, -kSideViewAngle),
    };
  }
  const double tan60 = std::tan(radians(60.0));
  // The same centre scale for 120°: f = 500 gives 1732 pixels, and half of that divided by tan 60°
  // brings the focal back to about 500.
  const int side = evenSide(2.0 * f * tan60, 512, 2400);
  return std::vector<LensView>{squareView("_c", side, (side / 2.0) / tan60, 0.0, 0.0)};
}

std::optional<depth::D2> projectRay(const depth::D3& ray, const gs::colmap::CameraModel& camera) {
  if (camera.modelId != kFisheyeModel) return projectThrough(distortionOf(camera), ray, camera);
  if (camera.params.size() < 8) return std::nullopt;
  const std::vector<double>& p = camera.params;
  const double r = std::sqrt(ray.x * ray.x + ray.y * ray.y);
  // atan2 keeps the angle right past 90°, where z is negative; a division by z could not, and the
  // limit lies at 100°.
  const double theta = std::atan2(r, ray.z);
  if (theta > kWidestSeenAngle) return std::nullopt;
  const double t2 = theta * theta;
  const double thetaD = theta * (1.0 + t2 * (p[4] + t2 * (p[5] + t2 * (p[6] + t2 * p[7]))));
  const double dx = r > 1e-12 ? ray.x / r : 0.0;
  const double dy = r > 1e-12 ? ray.y / r : 0.0;
  const depth::D2 pixel{p[0] * thetaD * dx + p[2], p[1] * thetaD * dy + p[3]};
  // The lens circle is taken to span the shorter side of the image: a 3840 × 3840 frame gives a
  // limit of 1881.6 pixels around the principal point.
  const double limit =
      static_cast<double>(std::min(camera.width, camera.height)) * kSeenCircleShare * 0.5;
  if (std::hypot(pixel.x - p[2], pixel.y - p[3]) > limit) return std::nullopt;
  if (!insideImage(pixel, camera)) return std::nullopt;
  return pixel;
}

gs::RGB8Image remapThroughLens(const gs::RGB8Image& source, const gs::colmap::CameraModel& camera,
                               const LensView& view, std::vector<std::uint8_t>& invalid) {
  gs::RGB8Image out;
  out.width = std::max(0, view.width);
  out.height = std::max(0, view.height);
  const std::size_t count = static_cast<std::size_t>(out.width) * out.height;
  out.pixels.assign(count * 3, 0);
  invalid.assign(count, 0);

  const bool fisheye = camera.modelId == kFisheyeModel;
  const Distortion distortion = fisheye ? Distortion{} : distortionOf(camera);
  const int width = static_cast<int>(camera.width);
  const int height = static_cast<int>(camera.height);
  // A source of another size, or with too few pixels, would be read out of bounds; the whole view
  // then stays black and marked invalid.
  const bool sourceFits = source.width == width && source.height == height &&
                          source.pixels.size() >= static_cast<std::size_t>(width) * height * 3;

  for (int j = 0; j < out.height; ++j) {
    for (int i = 0; i < out.width; ++i) {
      const std::size_t index = static_cast<std::size_t>(j) * out.width + i;
      const depth::D3 ray = view.rotation.apply(
          {(i + 0.5 - view.cx) / view.fx, (j + 0.5 - view.cy) / view.fy, 1.0});
      const std::optional<depth::D2> seen =
          fisheye ? projectRay(ray, camera) : projectThrough(distortion, ray, camera);
      if (!seen || !sourceFits) {
        invalid[index] = 1;
        continue;
      }
      // From coordinates with pixel centres at one half to array indices: 10.75 becomes 10.25, a
      // blend of 0.75 of column 10 and 0.25 of column 11. Positions within half a pixel of the
      // border repeat the edge pixel.
      const double sx = std::max(0.0, seen->x - 0.5);
      const double sy = std::max(0.0, seen->y - 0.5);
      const int x0 = std::min(width - 1, static_cast<int>(std::floor(sx)));
      const int y0 = std::min(height - 1, static_cast<int>(std::floor(sy)));
      const int x1 = std::min(width - 1, x0 + 1);
      const int y1 = std::min(height - 1, y0 + 1);
      const double ax = sx - std::floor(sx);
      const double ay = sy - std::floor(sy);
      const auto at = [&](int x, int y, int c) {
        return static_cast<double>(source.pixels[(static_cast<std::size_t>(y) * width + x) * 3 + c]);
      };
      for (int c = 0; c < 3; ++c) {
        const double top = at(x0, y0, c) * (1.0 - ax) + at(x1, y0, c) * ax;
        const double bottom = at(x0, y1, c) * (1.0 - ax) + at(x1, y1, c) * ax;
        const long value = std::lround(top * (1.0 - ay) + bottom * ay);
        out.pixels[index * 3 + c] = static_cast<std::uint8_t>(std::clamp<long>(value, 0, 255));
      }
    }
  }
  return out;
}

bool writeFisheyeCircleMask(const std::string& path, int size, double fieldOfView,
                            double maskBelow, double edgeMargin) {
  if (size <= 0) return false;
  const double f = fisheyeIntrinsics(size, fieldOfView).fx;
  // The cap keeps the rim margin from hiding the whole circle. With size 1000 and margin 0.1,
  // pixels more than 450 from the centre are hidden.
  const double margin = std::clamp(edgeMargin, 0.0, 0.95);
  const double half = size * 0.5;
  const double below = radians(maskBelow);

  gs::RGB8Image mask;
  mask.width = size;
  mask.height = size;
  mask.pixels.assign(static_cast<std::size_t>(size) * size * 3, 255);
  for (int row = 0; row < size; ++row) {
    for (int column = 0; column < size; ++column) {
      const double x = column + 0.5 - half;
      const double y = row + 0.5 - half;
      const double r = std::sqrt(x * x + y * y);
      bool hidden = r > (1.0 - margin) * half;
      if (!hidden && maskBelow > 0.0 && r > 0.0) {
        // How far the ray points below the horizon under the equidistant model r = f θ.
        const double s = std::clamp(std::sin(std::atan2(y, x)) * std::sin(r / f), -1.0, 1.0);
        // s is the downward part of the unit ray, with the lens axis taken as level. Straight
        // below the centre at 60° off the axis it is sin 60°, so asin gives 60° back and a
        // maskBelow of 50 hides the pixel.
        hidden = std::asin(s) > below;
      }
      if (hidden) {
        std::uint8_t* pixel = &mask.pixels[(static_cast<std::size_t>(row) * size + column) * 3];
        pixel[0] = pixel[1] = pixel[2] = 0;
      }
    }
  }
  try {
    std::error_code ignored;
    std::filesystem::create_directories(pathFromUtf8(path).parent_path(), ignored);
  } catch (const std::system_error&) {
    return false;
  }
  return gs::writePng(path, mask);
}

}  // namespace vesk
