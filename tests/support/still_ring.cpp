/*
 * Renders a ring of 360 stills with POV-Ray and measures how closely a solved COLMAP model matches
 * it. makeStillRing works out the camera centres, writes them with the room into one scene,
 * renders a frame per still and moves the frames to their final names. The StillRing it returns is
 * the truth for fitRing, which pairs views with centres by the still number in the view's name.
 */
#include "tests/support/still_ring.h"

#include "files/colmap_model.h"
#include "files/geometry_kit.h"
#include "tests/support/scan_walk.h"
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

std::string pov(const std::array<double, 3>& v) {
  char text[96];
  std::snprintf(text, sizeof text, "<%.6f, %.6f, %.6f>", v[0], v[1], v[2]);
  return text;
}

}  // namespace

// The stills are reused only if all are there; one missing renders the whole ring again. The
// centres come from the options, not the pictures, so a reused folder must have been rendered with
// the same options.
StillRing makeStillRing(const StillRingOptions& o) {
  StillRing ring;
  ring.radius = o.radius;
  fs::create_directories(o.folder);
  fs::create_directories(o.renders);
  std::string centres = "#declare Centres = array[" + std::to_string(o.stills) + "] {";
  std::string aheads = "#declare Aheads = array[" + std::to_string(o.stills) + "] {";
  for (int k = 0; k < o.stills; ++k) {
    // Equal steps round the circle: 16 stills stand 22.5° apart.
    const double a = 2 * std::numbers::pi * k / o.stills;
    // Carried, not on a tripod: the height swings between 1.3 and 1.9 m.
    const std::array<double, 3> c = {o.radius * std::cos(a), 1.6 + 0.3 * std::sin(3 * a + 0.5),
                                     o.radius * std::sin(a)};
    // The camera faces the way the person walks.
    const std::array<double, 3> ahead = {c[0] - std::sin(a), c[1], c[2] + std::cos(a)};
    ring.centres.push_back(c);
    centres += (k ? ", " : " ") + pov(c);
    aheads += (k ? ", " : " ") + pov(ahead);
    char name[32];
    std::snprintf(name, sizeof name, "still%02d.png", k + 1);
    ring.stills.push_back((fs::path(o.folder) / name).string());
  }
  if (std::all_of(ring.stills.begin(), ring.stills.end(), [](const std::string& s) { return fs::exists(s); }))
    return ring;
  {
    // The block closes the file before POV-Ray opens it.
    std::ofstream out(fs::path(o.renders) / "ring.pov", std::ios::binary | std::ios::trunc);
    const std::string room = roomScene();
    // Splits the room after the line holding global_settings, which POV-Ray does not accept inside
    // an object. Without such a line, npos + 1 wraps to 0 and the whole room goes into the union.
    const std::size_t things = room.find('\n', room.find("global_settings")) + 1;
    // The scale applies to the union alone; the camera centres are declared outside it and keep
    // their metres.
    out << room.substr(0, things) << "union {\n" << room.substr(things) << "scale " << o.roomScale << "\n}\n"
        << centres << " }\n" << aheads << " }\n"
        << "camera { spherical angle 360 180 location Centres[frame_number] look_at Aheads[frame_number] }\n";
    if (!out.flush()) throw std::runtime_error("Could not write the ring's scene in " + o.renders);
  }
  // Frames run from 0 to stills - 1, so frame_number indexes both arrays directly.
  const std::string last = std::to_string(o.stills - 1);
  ProcessOptions options;
  options.workingDirectory = o.renders;
  runTool("povray", {"+Iring.pov", "+Ostill.png", "+W" + std::to_string(o.width), "+H" + std::to_string(o.width / 2),
                     "+KFI0", "+KFF" + last, "+KI0", "+KF" + last, "+A0.05", "+AM2", "+R2", "-D", "-V", "-GA",
                     "+WT" + std::to_string(o.threads)},
          options);
  // POV-Ray numbers its frames from 0 with as many digits as the last needs.
  for (int k = 0; k < o.stills; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "still%0*d.png", static_cast<int>(last.size()), k);
    // With 16 stills, frame 0 is still00.png and becomes still01.png. The two folders must differ,
    // or that rename would replace frame 1, and must share a filesystem, since a rename cannot
    // cross one.
    fs::rename(fs::path(o.renders) / name, ring.stills[static_cast<std::size_t>(k)]);
  }
  return ring;
}

RingFit fitRing(const std::string& modelFolder, const StillRing& ring) {
  const gs::colmap::Reconstruction model = gs::colmap::readReconstruction(modelFolder, false);
  std::vector<depth::D3> solved, truth;
  std::vector<std::string> names;
  for (const gs::colmap::Image& image : model.images) {
    int still = 0;
    // Still numbers start at 1: "f00003_a" gives 3 and takes centres[2].
    if (std::sscanf(image.name.c_str(), "f%5d_", &still) != 1 || still < 1 ||
        still > static_cast<int>(ring.centres.size()))
      continue;
    const depth::Pose pose{depth::rotationFromQuaternion({image.qw, image.qx, image.qy, image.qz}),
                           {image.tx, image.ty, image.tz}};
    // COLMAP stores world-to-camera poses, so the translation alone is not where the camera stood.
    solved.push_back(pose.centre());
    const auto& c = ring.centres[static_cast<std::size_t>(still - 1)];
    // Swapping y and z mirrors the points, which no rotation, scale and shift could do in the fit.
    truth.push_back({c[0], c[2], c[1]});  // POV-Ray's axes are left-handed; a solve's are not
    names.push_back(image.name);
  }
  RingFit fit;
  fit.views = static_cast<int>(solved.size());
  const std::optional<depth::Similarity> similarity = depth::fitSimilarity(solved, truth);
  if (!similarity) throw std::runtime_error("The solved views of " + modelFolder + " cannot be fitted to the ring");
  std::vector<double> errors;
  for (std::size_t v = 0; v < solved.size(); ++v) {
    const depth::D3 r = similarity->rotation.apply(solved[v]);
    // The distance left after the fit, as a share of the radius: 0.02 m on a 2 m ring is 0.01.
    const double e = std::hypot(similarity->scale * r.x + similarity->translation.x - truth[v].x,
                                similarity->scale * r.y + similarity->translation.y - truth[v].y,
                                similarity->scale * r.z + similarity->translation.z - truth[v].z) /
                     ring.radius;
    errors.push_back(e);
    // With >=, a perfect fit still names a view; on a tie the later one wins.
    if (e >= fit.worst) fit.worst = e, fit.worstView = names[v];
  }
  // This reorders the errors, which then no longer line up with names, so the worst view is found
  // before it. For an even count the median is the upper middle: the third smallest of four.
  std::nth_element(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(errors.size() / 2), errors.end());
  fit.median = errors[errors.size() / 2];
  return fit;
}

}  // namespace vesk::testsupport
