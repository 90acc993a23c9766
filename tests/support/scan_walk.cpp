/*
 * Builds one ray-traced room in two forms: an E57 laser scan with a panorama per station, and a
 * video of a camera walking past the table. The shape list feeds both, since roomScene draws it
 * and surfacePoints samples it, so scan and video show the same geometry. makeScanWalk renders
 * panoramas and frames first, then colours the points from the panoramas and packs the scan, then
 * encodes the frames. Positions stay in POV-Ray's axes until inScan turns them for output. Files
 * already on disk are reused, while the returned centres, bounds and point count are computed
 * anew.
 */
#include "tests/support/scan_walk.h"

#include "files/image_io.h"
#include "selfcheck/e57_writer.h"
#include "tests/support/tool_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace vesk::testsupport {
namespace {

namespace fs = std::filesystem;

using Vec = std::array<double, 3>;  // POV-Ray's axes: x right, y up, z ahead

// The room's things, each a shape the scan samples and POV-Ray draws with its texture.
struct Shape {
  enum Kind { Box, Sphere, Cylinder, Cone } kind;
  Vec a;         // box: low corner; others: centre of the base (sphere: centre)
  Vec b;         // box: high corner; others: {radius, height, 0}
  const char* texture;
};

// The scene text below repeats these sizes as 3.5, 3 and 2.8. Change both together, or the sampled
// walls leave the drawn ones.
constexpr double kHalfX = 3.5, kHalfZ = 3.0, kCeiling = 2.8;

// The high ambient share keeps shaded surfaces from going black, so their patterns remain visible.
constexpr const char* kFinish = " finish { ambient 0.45 diffuse 0.6 } ";

// The walls, floor and ceiling carry patterns of their own so that every view finds features.
constexpr const char* kRoom =
    "plane { y, 0 texture { pigment { granite color_map { [0 rgb <0.45,0.3,0.2>] [0.5 rgb <0.85,0.7,0.5>] "
    "[1 rgb <0.2,0.12,0.08>] } scale 0.9 }%s } }\n"
    "plane { -y, -2.8 texture { pigment { bozo color_map { [0 rgb <0.95,0.95,0.9>] [1 rgb <0.55,0.6,0.7>] } "
    "scale 0.35 }%s } }\n"
    "plane { x, -3.5 texture { pigment { agate color_map { [0 rgb <0.15,0.25,0.7>] [0.5 rgb <0.95,0.95,1>] "
    "[1 rgb <0.1,0.1,0.3>] } scale 0.8 }%s } }\n"
    "plane { -x, -3.5 texture { pigment { bozo turbulence 0.6 color_map { [0 rgb <0.8,0.15,0.1>] "
    "[0.5 rgb <1,0.85,0.3>] [1 rgb <0.25,0.05,0.05>] } scale 0.3 }%s } }\n"
    "plane { z, -3 texture { pigment { marble turbulence 1.2 color_map { [0 rgb <0.1,0.5,0.2>] "
    "[0.6 rgb <0.9,1,0.9>] [1 rgb <0.05,0.2,0.1>] } scale 0.6 }%s } }\n"
    "plane { -z, -3 texture { pigment { spotted color_map { [0 rgb <0.5,0.1,0.6>] [0.5 rgb <1,0.6,0.2>] "
    "[1 rgb <0.2,0.05,0.3>] } scale 0.25 }%s } }\n"
    "light_source { <0.5, 2.6, -0.5> color rgb 0.8 }\n"
    "light_source { <-1, 2.5, 1> color rgb 0.35 shadowless }\n";

// Heights build on each other: the legs end at 0.7 where the table top begins, and things on the
// table start at its upper side, 0.76. The sphere is given by its centre, so it sits at 0.76 +
// 0.22 = 0.98.
const std::vector<Shape>& shapes() {
  static const std::vector<Shape> list = {
      // the table, its legs and what stands on it
      {Shape::Box, {-0.8, 0.7, -0.5}, {0.8, 0.76, 0.5},
       "pigment { wood turbulence 0.1 color_map { [0 rgb <0.6,0.35,0.15>] [1 rgb <0.35,0.2,0.08>] } scale 0.08 }"},
      {Shape::Cylinder, {-0.72, 0, -0.42}, {0.04, 0.7, 0}, "pigment { rgb <0.3,0.2,0.1> }"},
      {Shape::Cylinder, {0.72, 0, -0.42}, {0.04, 0.7, 0}, "pigment { rgb <0.3,0.2,0.1> }"},
      {Shape::Cylinder, {-0.72, 0, 0.42}, {0.04, 0.7, 0}, "pigment { rgb <0.3,0.2,0.1> }"},
      {Shape::Cylinder, {0.72, 0, 0.42}, {0.04, 0.7, 0}, "pigment { rgb <0.3,0.2,0.1> }"},
      {Shape::Sphere, {0.3, 0.98, 0.1}, {0.22, 0, 0},
       "pigment { granite color_map { [0 rgb <0.9,0.2,0.15>] [0.5 rgb <0.95,0.85,0.3>] [1 rgb <0.2,0.3,0.8>] } "
       "scale 0.25 }"},
      {Shape::Box, {-0.6, 0.76, -0.2}, {-0.2, 1.1, 0.2},
       "pigment { bozo color_map { [0 rgb <0.1,0.5,0.2>] [0.5 rgb <0.9,0.9,0.8>] [1 rgb <0.1,0.2,0.5>] } "
       "scale 0.05 }"},
      {Shape::Cylinder, {0.0, 0.76, -0.32}, {0.1, 0.44, 0},
       "pigment { agate color_map { [0 rgb <0.95,0.6,0.2>] [1 rgb <0.3,0.1,0.4>] } scale 0.3 }"},
      {Shape::Cone, {0.55, 0.76, -0.25}, {0.12, 0.36, 0},
       "pigment { checker rgb <0.9,0.9,0.2> rgb <0.2,0.6,0.9> scale 0.05 }"},
      // crates and a pillar near the walls, for parallax
      {Shape::Box, {2.2, 0, 1.8}, {2.8, 0.6, 2.4},
       "pigment { brick rgb <0.85,0.85,0.8> rgb <0.6,0.25,0.15> brick_size <0.15,0.08,0.15> mortar 0.015 }"},
      {Shape::Box, {-2.8, 0, -2.4}, {-2.0, 0.9, -1.8},
       "pigment { crackle color_map { [0 rgb <0.1,0.1,0.1>] [0.1 rgb <0.7,0.75,0.3>] [1 rgb <0.4,0.5,0.1>] } "
       "scale 0.15 }"},
      {Shape::Cylinder, {-2.5, 0, 2.1}, {0.25, 2.8, 0},
       "pigment { gradient y color_map { [0 rgb <0.9,0.88,0.82>] [0.5 rgb <0.3,0.5,0.7>] [1 rgb <0.9,0.88,0.82>] } "
       "scale 0.3 }"},
  };
  return list;
}

// Scanner positions, used from the front of the list: two stations means the first two. The length
// of this list is the upper limit that makeScanWalk accepts.
const std::vector<Vec>& stations() {
  static const std::vector<Vec> list = {
      {1.9, 1.35, -1.7}, {-1.9, 1.35, -1.6}, {-1.8, 1.35, 1.7}, {2.0, 1.35, 1.6}};
  return list;
}

// The walk: an arc past the table's near side, looking at the table.
Vec walkEye(int i, int frames) {
  // The angle runs evenly from -70 to 70 degrees over the frames, and the max avoids dividing by
  // zero for a single frame. Frame 0 puts the eye at about (-2.26, 1.54, -0.82), the middle of the
  // walk at (0, 1.5, -2.4).
  const double a = (-70.0 + 140.0 * i / std::max(1, frames - 1)) * std::numbers::pi / 180.0;
  return {2.4 * std::sin(a), 1.5 + 0.08 * std::sin(3 * a), -2.4 * std::cos(a)};
}
Vec walkTarget(int i, int frames) {
  // The same angle as in walkEye, so eye and target move in step. The target sways a little around
  // the table's middle, which turns the camera slightly differently from a plain circle.
  const double a = (-70.0 + 140.0 * i / std::max(1, frames - 1)) * std::numbers::pi / 180.0;
  return {0.25 * std::sin(2 * a), 0.9, 0.1 * std::cos(a)};
}

// POV-Ray's axes are left-handed with y up, the scan's right-handed with z up. Swapping y and z
// changes both at once, so nothing comes out mirrored: (1.9, 1.35, -1.7) becomes (1.9, -1.7,
// 1.35).
Vec inScan(const Vec& p) { return {p[0], p[2], p[1]}; }

std::string pov(const Vec& v) {
  char text[96];
  std::snprintf(text, sizeof text, "<%.6f, %.6f, %.6f>", v[0], v[1], v[2]);
  return text;
}

}  // namespace

std::string roomScene() {
  std::string text = "#version 3.7;\nglobal_settings { assumed_gamma 1.0 max_trace_level 5 }\n";
  char room[4096];
  // The room text is a format string with six places for the finish, one per plane. A plane added
  // or removed needs its argument here too, a literal percent sign would have to be doubled, and
  // text beyond the buffer is cut off.
  std::snprintf(room, sizeof room, kRoom, kFinish, kFinish, kFinish, kFinish, kFinish, kFinish);
  text += room;
  for (const Shape& s : shapes()) {
    std::string object;
    // Each case leaves its object's brace open; the line after the switch adds the texture and
    // closes it.
    switch (s.kind) {
      case Shape::Box: object = "box { " + pov(s.a) + ", " + pov(s.b); break;
      case Shape::Sphere: object = "sphere { " + pov(s.a) + ", " + std::to_string(s.b[0]); break;
      case Shape::Cylinder:
        object = "cylinder { " + pov(s.a) + ", " + pov({s.a[0], s.a[1] + s.b[1], s.a[2]}) + ", " +
                 std::to_string(s.b[0]);
        break;
      case Shape::Cone:
        // The top radius of 0 makes a pointed cone, matching the end radius that surfacePoints
        // samples.
        object = "cone { " + pov(s.a) + ", " + std::to_string(s.b[0]) + ", " +
                 pov({s.a[0], s.a[1] + s.b[1], s.a[2]}) + ", 0";
        break;
    }
    text += object + " texture { " + s.texture + kFinish + "} }\n";
  }
  return text;
}

namespace {

// Points on a rectangle spanned from origin by two edges, one per cell of the given size.
void sampleRectangle(const Vec& origin, const Vec& u, const Vec& v, double spacing, std::vector<Vec>& out) {
  const double lu = std::hypot(u[0], u[1], u[2]), lv = std::hypot(v[0], v[1], v[2]);
  // Rounding up makes cells no larger than the spacing: an edge of 0.6 at 0.25 gets three cells of
  // 0.2. Even a very short edge gets one.
  const int nu = std::max(1, static_cast<int>(std::ceil(lu / spacing)));
  const int nv = std::max(1, static_cast<int>(std::ceil(lv / spacing)));
  for (int i = 0; i < nu; ++i) {
    for (int j = 0; j < nv; ++j) {
      // Points sit in the middle of their cells, so rectangles that share an edge do not both put
      // points on it.
      const double s = (i + 0.5) / nu, t = (j + 0.5) / nv;
      out.push_back({origin[0] + s * u[0] + t * v[0], origin[1] + s * u[1] + t * v[1], origin[2] + s * u[2] + t * v[2]});
    }
  }
}

// For each axis the two faces across it are sampled, spanned by the other two axes. All six faces
// are covered, including an underside that rests on the floor or table. The low corner must be
// below the high one on each axis.
void sampleBox(const Vec& lo, const Vec& hi, double spacing, std::vector<Vec>& out) {
  const Vec d = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
  for (int axis = 0; axis < 3; ++axis) {
    const int p = (axis + 1) % 3, q = (axis + 2) % 3;
    Vec u{}, v{};
    u[p] = d[p];
    v[q] = d[q];
    for (const double at : {lo[axis], hi[axis]}) {
      Vec origin = lo;
      origin[axis] = at;
      sampleRectangle(origin, u, v, spacing, out);
    }
  }
}

// A vertical surface of revolution whose radius runs from r0 at the base to r1 at the top.
void sampleRevolution(const Vec& base, double r0, double r1, double height, double spacing, std::vector<Vec>& out) {
  // Rings are counted along the slope, not the height, so a cone is as dense as a cylinder. A cone
  // of radius 0.12 and height 0.36 has a slope of about 0.38, which gives 19 rings at 0.02.
  const int rings = std::max(1, static_cast<int>(std::ceil(std::hypot(height, r0 - r1) / spacing)));
  for (int k = 0; k < rings; ++k) {
    const double t = (k + 0.5) / rings;
    const double r = r0 + (r1 - r0) * t;
    // The number of points follows the ring's own radius to keep the density even. Near a cone's
    // tip the radius goes towards zero, and three is the least that still goes round.
    const int around = std::max(3, static_cast<int>(std::ceil(2 * std::numbers::pi * r / spacing)));
    for (int j = 0; j < around; ++j) {
      // Odd rings are turned by half a step, so points of neighbouring rings are staggered instead
      // of forming columns.
      const double a = 2 * std::numbers::pi * (j + 0.5 * (k % 2)) / around;
      out.push_back({base[0] + r * std::cos(a), base[1] + height * t, base[2] + r * std::sin(a)});
    }
  }
}

// Rings start half a spacing from the centre and lie one spacing apart: radius 0.1 at 0.03 gives
// rings at 0.015, 0.045 and 0.075. A disc no wider than half a spacing gets no points.
void sampleDisc(const Vec& centre, double radius, double spacing, std::vector<Vec>& out) {
  for (double r = spacing * 0.5; r < radius; r += spacing) {
    const int around = std::max(3, static_cast<int>(std::ceil(2 * std::numbers::pi * r / spacing)));
    for (int j = 0; j < around; ++j) {
      const double a = 2 * std::numbers::pi * j / around;
      out.push_back({centre[0] + r * std::cos(a), centre[1], centre[2] + r * std::sin(a)});
    }
  }
}

std::vector<Vec> surfacePoints(double spacing) {
  std::vector<Vec> out;
  sampleRectangle({-kHalfX, 0, -kHalfZ}, {2 * kHalfX, 0, 0}, {0, 0, 2 * kHalfZ}, spacing, out);
  sampleRectangle({-kHalfX, kCeiling, -kHalfZ}, {2 * kHalfX, 0, 0}, {0, 0, 2 * kHalfZ}, spacing, out);
  for (const double x : {-kHalfX, kHalfX})
    sampleRectangle({x, 0, -kHalfZ}, {0, kCeiling, 0}, {0, 0, 2 * kHalfZ}, spacing, out);
  for (const double z : {-kHalfZ, kHalfZ})
    sampleRectangle({-kHalfX, 0, z}, {0, kCeiling, 0}, {2 * kHalfX, 0, 0}, spacing, out);
  // The furniture is small beside the walls, so it is sampled three times finer along each
  // direction, about nine times as many points per area.
  const double fine = spacing / 3;
  for (const Shape& s : shapes()) {
    switch (s.kind) {
      case Shape::Box: sampleBox(s.a, s.b, fine, out); break;
      case Shape::Sphere: {
        // The sphere's area divided by the area of one cell. Radius 0.22 at 0.02 gives 1521
        // points.
        const int n = static_cast<int>(4 * std::numbers::pi * s.b[0] * s.b[0] / (fine * fine)) + 1;
        // The golden angle, about 137.5 degrees. Turning by it from point to point spreads them
        // into a spiral without visible rows.
        const double golden = std::numbers::pi * (3 - std::sqrt(5.0));
        for (int i = 0; i < n; ++i) {
          // Slices of equal height cut equal areas from a sphere, so even steps in y give an even
          // density. The half step keeps y strictly between -1 and 1, so the root stays real.
          const double y = 1 - 2 * (i + 0.5) / n, r = std::sqrt(1 - y * y);
          out.push_back({s.a[0] + s.b[0] * r * std::cos(golden * i), s.a[1] + s.b[0] * y,
                         s.a[2] + s.b[0] * r * std::sin(golden * i)});
        }
        break;
      }
      case Shape::Cylinder:
        // Side and top only: cylinders stand on the floor or the table, which hides their base.
        // The same goes for the cone.
        sampleRevolution(s.a, s.b[0], s.b[0], s.b[1], fine, out);
        sampleDisc({s.a[0], s.a[1] + s.b[1], s.a[2]}, s.b[0], fine, out);
        break;
      case Shape::Cone: sampleRevolution(s.a, s.b[0], 0, s.b[1], fine, out); break;
    }
  }
  return out;
}

void run(const std::string& program, const std::vector<std::string>& arguments, const fs::path& folder) {
  ProcessOptions options;
  // The tools run inside the given folder, which is why the callers can pass bare file names for
  // scenes and pictures.
  options.workingDirectory = folder.string();
  runTool(program, arguments, options);
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing before the test brings out errors of the last buffered bytes, such as a full disk;
  // the destructor would swallow them.
  out.flush();
  if (!out) throw std::runtime_error("Could not write " + path.string());
}

std::vector<std::string> povOptions(const ScanWalkOptions& o) {
  // Antialiasing keeps fine patterns from flickering between views. The switches with a minus stop
  // POV-Ray from opening a window and from filling the console.
  return {"+A0.05", "+AM2", "+R2", "-D", "-V", "-GA", "+WT" + std::to_string(o.threads)};
}

void renderPanoramas(const ScanWalkOptions& o, const fs::path& renders) {
  for (int k = 0; k < o.stations; ++k) {
    const fs::path picture = renders / ("station" + std::to_string(k) + ".png");
    // An existing picture is taken as it is, whatever its width or the room it shows. After a
    // change to the room, the stations or the panorama width, the renders folder has to be
    // emptied.
    if (fs::exists(picture)) continue;
    const Vec& s = stations()[k];
    // Looking along +x with the sky up, POV-Ray's spherical picture is the scan's panorama
    // convention with the pose unturned.
    const std::string scene = "station" + std::to_string(k) + ".pov";
    writeText(renders / scene, roomScene() + "camera { spherical angle 360 180 location " + pov(s) +
                                   " look_at " + pov({s[0] + 1, s[1], s[2]}) + " }\n");
    // The height is half the width because the picture spans 360 by 180 degrees, which gives
    // square steps of angle.
    std::vector<std::string> args = {"+I" + scene, "+O" + picture.filename().string(),
                                     "+W" + std::to_string(o.panoramaWidth), "+H" + std::to_string(o.panoramaWidth / 2)};
    for (const std::string& option : povOptions(o)) args.push_back(option);
    run("povray", args, renders);
  }
}

std::string framePattern(int frames) {
  // The number of digits comes from the last frame's index, matching how POV-Ray pads its numbered
  // files: 60 and 100 frames both give %02d, 101 frames give %03d. ffmpeg reads the frames back by
  // this same pattern.
  return "%0" + std::to_string(std::to_string(std::max(1, frames - 1)).size()) + "d";
}

std::string framePicture(const fs::path& renders, int i, int frames) {
  char name[64];
  std::snprintf(name, sizeof name, ("frame" + framePattern(frames) + ".png").c_str(), i);
  return (renders / name).string();
}

void renderWalk(const ScanWalkOptions& o, const fs::path& renders) {
  // Frames are rendered in rising order, so the last one stands for the whole set. As with the
  // panoramas, its presence says nothing about the settings it was made with.
  if (fs::exists(framePicture(renders, o.frames - 1, o.frames))) return;
  // All poses go into the scene as two arrays, so that a single POV-Ray run renders the whole walk
  // and picks each pose by frame number.
  std::string eyes = "#declare Eyes = array[" + std::to_string(o.frames) + "] {";
  std::string targets = "#declare Targets = array[" + std::to_string(o.frames) + "] {";
  for (int i = 0; i < o.frames; ++i) {
    eyes += (i ? ", " : " ") + pov(walkEye(i, o.frames));
    targets += (i ? ", " : " ") + pov(walkTarget(i, o.frames));
  }
  // Must agree with the 4/3 in the camera line, or the picture is stretched. Both sides also have
  // to be even for the yuv420p video, which a width that is a multiple of 8 ensures: 640 gives
  // 480.
  const int height = o.frameWidth * 3 / 4;
  writeText(renders / "walk.pov", roomScene() + eyes + " }\n" + targets + " }\n" +
                                      "camera { perspective location Eyes[frame_number] look_at Targets[frame_number] "
                                      "right x*4/3 up y angle 62 }\n");
  // Frame numbers start at 0 to match the array indices; POV-Ray's default start of 1 would skip
  // the first pose and run past the end.
  std::vector<std::string> args = {"+Iwalk.pov", "+Oframe.png", "+W" + std::to_string(o.frameWidth),
                                   "+H" + std::to_string(height), "+KFI0", "+KFF" + std::to_string(o.frames - 1),
                                   "+KI0", "+KF" + std::to_string(o.frames - 1)};
  for (const std::string& option : povOptions(o)) args.push_back(option);
  run("povray", args, renders);
}

// Each point takes its colour from the nearest station's panorama, as a scanner colours its
// cloud from its own camera (what hides the point from there aside).
std::vector<std::uint8_t> colours(const std::vector<Vec>& points, const std::vector<gs::RGB8Image>& panoramas) {
  std::vector<std::uint8_t> out;
  for (const Vec& p : points) {
    const Vec s = inScan(p);
    std::size_t nearest = 0;
    double best = 1e30;
    for (std::size_t k = 0; k < panoramas.size(); ++k) {
      const Vec c = inScan(stations()[k]);
      const double d = std::hypot(s[0] - c[0], s[1] - c[1], s[2] - c[2]);
      // Strictly less, so a point equally far from two stations goes to the earlier one.
      if (d < best) best = d, nearest = k;
    }
    const Vec c = inScan(stations()[nearest]);
    const double d[3] = {s[0] - c[0], s[1] - c[1], s[2] - c[2]};
    const gs::RGB8Image& picture = panoramas[nearest];
    // The panorama's middle column looks along +x and its columns run clockwise seen from above. A
    // point straight along +x gives 0.5, one along +y, to the left, gives 0.25, and one along -y
    // gives 0.75.
    const double u = 0.5 + std::atan2(-d[1], d[0]) / (2 * std::numbers::pi);
    // Straight up gives 0, the horizon 0.5, straight down 1. The lower bound on the distance
    // avoids dividing by zero for a point at the station itself, and the clamp keeps rounding from
    // pushing asin out of its range.
    const double v = 0.5 - std::asin(std::clamp(d[2] / std::max(best, 1e-9), -1.0, 1.0)) / std::numbers::pi;
    // Directly behind, u can reach exactly 1, which would be one column past the end; the clamp
    // brings it back to the last. The row has the same case straight down.
    const int column = std::clamp(static_cast<int>(u * picture.width), 0, picture.width - 1);
    const int row = std::clamp(static_cast<int>(v * picture.height), 0, picture.height - 1);
    const std::uint8_t* rgb = picture.pixels.data() + (static_cast<std::size_t>(row) * picture.width + column) * 3;
    out.insert(out.end(), rgb, rgb + 3);
  }
  return out;
}

void writeScan(const ScanWalkOptions& o, const fs::path& renders, const std::vector<Vec>& points, const fs::path& path) {
  std::vector<gs::RGB8Image> panoramas;
  for (int k = 0; k < o.stations; ++k) {
    const std::string png = (renders / ("station" + std::to_string(k) + ".png")).string();
    std::optional<gs::RGB8Image> image = gs::readImage(png, false);
    if (!image) throw std::runtime_error("Could not read " + png);
    // Index k here must remain station k, because the colouring looks stations up by their place
    // in this list.
    panoramas.push_back(std::move(*image));
  }
  std::vector<double> axis[3];
  for (const Vec& p : points) {
    const Vec s = inScan(p);
    for (int k = 0; k < 3; ++k) axis[k].push_back(s[k]);
  }
  // The order of the streams, x, y, z, red, green, blue, has to match the prototype in the XML
  // below, and entry i of each stream belongs to the same point.
  std::vector<std::vector<std::uint8_t>> streams = {doubleBytes(axis[0]), doubleBytes(axis[1]), doubleBytes(axis[2]), {}, {}, {}};
  const std::vector<std::uint8_t> rgb = colours(points, panoramas);
  // Colours arrive interleaved, three bytes per point: byte 7 is the green of point 2 and goes to
  // stream 4.
  for (std::size_t i = 0; i < rgb.size(); ++i) streams[3 + i % 3].push_back(rgb[i]);
  E57Writer writer;
  const std::uint64_t section = writer.appendPoints(streams);
  std::string pictures;
  for (int k = 0; k < o.stations; ++k) {
    const std::string jpeg = (renders / ("station" + std::to_string(k) + ".jpg")).string();
    const gs::RGB8Image& image = panoramas[k];
    if (!gs::writeJpeg(jpeg, image, 92)) throw std::runtime_error("Could not write " + jpeg);
    // The blob holds the JPEG file exactly as written, so its bytes are read back; their number is
    // also the length stated in the XML.
    const std::vector<std::uint8_t> bytes = gs::readFileBytes(jpeg);
    const std::uint64_t blob = writer.appendBlob(bytes);
    const Vec c = inScan(stations()[k]);
    char pose[512];
    // The rotation is the identity because the panoramas were rendered facing +x with the sky up.
    // Only the station's position differs from picture to picture.
    std::snprintf(pose, sizeof pose,
                  "<pose><rotation><w>1</w><x>0</x><y>0</y><z>0</z></rotation><translation><x>%.9g</x><y>%.9g</y>"
                  "<z>%.9g</z></translation></pose>",
                  c[0], c[1], c[2]);
    pictures += "<vectorChild type=\"Structure\"><name type=\"String\"><![CDATA[station " + std::to_string(k + 1) +
                "]]></name>" + pose + "<sphericalRepresentation type=\"Structure\"><jpegImage type=\"Blob\" fileOffset=\"" +
                std::to_string(blob) + "\" length=\"" + std::to_string(bytes.size()) + "\"/><imageWidth>" +
                std::to_string(image.width) + "</imageWidth><imageHeight>" + std::to_string(image.height) +
                "</imageHeight></sphericalRepresentation></vectorChild>";
  }
  // Built after the points and blobs are appended, since it names their offsets. The record count
  // must equal the length of each stream.
  const std::string xml =
      "<?xml version=\"1.0\"?><e57Root type=\"Structure\"><data3D type=\"Vector\"><vectorChild type=\"Structure\">"
      "<name type=\"String\"><![CDATA[room]]></name><points type=\"CompressedVector\" fileOffset=\"" +
      std::to_string(section) + "\" recordCount=\"" + std::to_string(points.size()) +
      "\"><prototype type=\"Structure\"><cartesianX type=\"Float\"/><cartesianY type=\"Float\"/><cartesianZ "
      "type=\"Float\"/><colorRed type=\"Integer\" minimum=\"0\" maximum=\"255\"/><colorGreen type=\"Integer\" "
      "minimum=\"0\" maximum=\"255\"/><colorBlue type=\"Integer\" minimum=\"0\" maximum=\"255\"/></prototype></points></vectorChild></data3D><images2D type=\"Vector\">" +
      pictures + "</images2D></e57Root>";
  if (!writeFileBytes(path.string(), writer.finish(xml, true))) throw std::runtime_error("Could not write " + path.string());
}

}  // namespace

ScanWalk makeScanWalk(const ScanWalkOptions& o) {
  // A walk needs two frames to have a start and an end, and the stations cannot exceed the fixed
  // list. This is checked before any folder is made.
  if (o.folder.empty() || o.renders.empty() || o.stations < 1 || o.stations > static_cast<int>(stations().size()) || o.frames < 2)
    throw std::runtime_error("A scan walk needs 1 to 4 stations and at least 2 frames.");
  // The tools run in other working folders, so a relative path would mean a different place to
  // them.
  const fs::path folder = fs::absolute(o.folder);
  const fs::path renders = fs::absolute(o.renders);
  fs::create_directories(folder);
  fs::create_directories(renders);
  ScanWalk walk;
  walk.scan = (folder / "room.e57").string();
  walk.video = (folder / "walk.mp4").string();
  // These come from the same formulas that the renderer uses, so they are the exact positions of
  // the video's frames, in the scan's axes.
  for (int i = 0; i < o.frames; ++i) {
    walk.frameCentres.push_back(inScan(walkEye(i, o.frames)));
    walk.framePictures.push_back(framePicture(renders, i, o.frames));
  }
  for (int k = 0; k < o.stations; ++k) walk.stationCentres.push_back(inScan(stations()[k]));
  const std::vector<Vec> points = surfacePoints(o.pointSpacing);
  walk.points = points.size();
  // Starting inside out lets the first point set both bounds.
  walk.low = {1e30, 1e30, 1e30};
  walk.high = {-1e30, -1e30, -1e30};
  for (const Vec& p : points) {
    const Vec s = inScan(p);
    for (int k = 0; k < 3; ++k) {
      walk.low[k] = std::min(walk.low[k], s[k]);
      walk.high[k] = std::max(walk.high[k], s[k]);
    }
  }

  // Both renders have to come before the files built from them: the scan reads the panoramas, the
  // video the frames.
  renderPanoramas(o, renders);
  renderWalk(o, renders);
  if (!fs::exists(walk.scan)) writeScan(o, renders, points, walk.scan);
  if (!fs::exists(walk.video)) {
    char rate[32];
    // Writes the rate without trailing zeros, so 30 becomes 30 and 12.5 stays 12.5.
    std::snprintf(rate, sizeof rate, "%g", o.framesPerSecond);
    // The -nostdin switch keeps ffmpeg from reading the test's own input, and -y lets it replace
    // an output file without asking.
    run("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-framerate", rate, "-i",
                   (renders / ("frame" + framePattern(o.frames) + ".png")).string(), "-c:v", "libx264", "-preset", "veryfast",
                   "-crf", "14", "-pix_fmt", "yuv420p", walk.video},
        folder);
  }
  return walk;
}

}  // namespace vesk::testsupport
