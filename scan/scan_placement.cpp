/*
 * Builds the training dataset straight from the scan record: pictures and masks are linked into
 * place, and the recorded poses become a COLMAP model. The scan's points are read in full, thinned
 * for the sparse model, and used unthinned for the maps. Views are checked and the points read
 * before the old dataset is deleted, so a failure or cancel up to then leaves it as it was. Images
 * and map targets are built from the same pose in one loop, which keeps model and maps in line.
 */
#include "scan/scan_placement.h"

#include "core/log_store.h"
#include "core/project.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "scan/las_file.h"
#include "scan/scan_maps.h"
#include "scan/scan_surface.h"

#include <cmath>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace vesk::ScanPlacement {

namespace fs = std::filesystem;

// Refuses two dots anywhere in the name, not only as a folder step, so a name such as a..b.jpg is
// turned down as well.
bool staysInside(const std::string& name) {
  return !name.empty() && name[0] != '/' && name[0] != '\\' && name.find("..") == std::string::npos;
}

// Damaged records are passed over while reading, so a folder holding only such files ends in the
// first error.
ScanRecord projectScan(const std::string& projectFolder) {
  const std::vector<ScanRecord> records = readScanRecords(framesDir(projectFolder));
  if (records.empty()) throw std::runtime_error("The scan's views have no placement on record. Run Prepare frames again.");
  if (records.size() > 1) throw std::runtime_error("Only one lidar scan per project for now: each scan has its own coordinates.");
  return records.front();
}

// Replaces the points in each cube of a grid by their mean, after enlarging the cubes until few
// enough are occupied. The cubes never shrink, so a dense scan can end well below the target.
std::vector<ColouredPoint> thinnedPoints(const E57File::Points& points, std::size_t target) {
  const std::size_t n = points.positions.size() / 3;
  // Colours count only if there are exactly three per point; a list of another length is ignored
  // as a whole, so indexing it cannot run past its end.
  const bool coloured = points.colours.size() == 3 * n;
  const auto colourOf = [&](std::size_t i, int k) -> std::uint8_t { return coloured ? points.colours[3 * i + k] : 160; };
  std::vector<ColouredPoint> out;
  // Nothing to thin: the points are copied in their order, without averaging.
  if (target >= n) {
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      out.push_back({points.positions[3 * i], points.positions[3 * i + 1], points.positions[3 * i + 2], colourOf(i, 0),
                     colourOf(i, 1), colourOf(i, 2)});
    return out;
  }
  float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], points.positions[3 * i + k]);
      hi[k] = std::max(hi[k], points.positions[3 * i + k]);
    }
  // Starts with about 2000 cubes along the longest side: an extent of 100 gives cubes of 0.05. The
  // lower bound avoids dividing by zero when the points coincide.
  float cell = std::max(1e-4f, std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]}) / 2000.0f);
  // Packs three cube indices into one key, 21 bits each for the lower two. Indices start at lo and
  // reach about 2000, far below 2^21, so different cubes get different keys. Cube (1, 2, 3)
  // becomes 2^42 + 2 * 2^21 + 3.
  const auto keyOf = [&](std::size_t i) {
    std::int64_t c[3];
    for (int k = 0; k < 3; ++k) c[k] = static_cast<std::int64_t>(std::floor((points.positions[3 * i + k] - lo[k]) / cell));
    return (static_cast<std::uint64_t>(c[0]) << 42) + ((static_cast<std::uint64_t>(c[1]) & 0x1FFFFF) << 21) +
           (static_cast<std::uint64_t>(c[2]) & 0x1FFFFF);
  };
  std::size_t count = 0;
  // Counts occupied cubes and enlarges them while there are too many. After eight rounds the last
  // size is taken as it is, so the target is approximate.
  for (int round = 0; round < 8; ++round) {
    std::unordered_map<std::uint64_t, char> cells;
    cells.reserve(2 * target);
    for (std::size_t i = 0; i < n; ++i) cells.emplace(keyOf(i), 0);
    count = cells.size();
    if (count <= target) break;
    // Scanned points lie mostly on surfaces, where the number of cubes falls with the square of
    // their size, hence the root. Four million against a target of one million gives a factor of 2
    // * 1.02 = 2.04; the extra 2% helps to get below the target.
    cell *= static_cast<float>(std::sqrt(static_cast<double>(count) / static_cast<double>(target)) * 1.02);
  }
  // Sums are kept in double, since adding many coordinates in float would lose the small
  // differences between them.
  struct Sum {
    double x = 0, y = 0, z = 0, r = 0, g = 0, b = 0;
    std::uint64_t n = 0;
  };
  std::unordered_map<std::uint64_t, Sum> sums;
  sums.reserve(count);
  // keyOf refers to cell itself, so this pass uses the final size.
  for (std::size_t i = 0; i < n; ++i) {
    Sum& s = sums[keyOf(i)];
    s.x += points.positions[3 * i];
    s.y += points.positions[3 * i + 1];
    s.z += points.positions[3 * i + 2];
    s.r += colourOf(i, 0);
    s.g += colourOf(i, 1);
    s.b += colourOf(i, 2);
    ++s.n;
  }
  out.reserve(sums.size());
  // A cube exists here only if a point fell into it, so the count is at least 1. The map has no
  // fixed order, so the output does not follow the order of the scan.
  for (const auto& [key, s] : sums) {
    const double m = static_cast<double>(s.n);
    out.push_back({s.x / m, s.y / m, s.z / m, static_cast<std::uint8_t>(std::lround(s.r / m)),
                   static_cast<std::uint8_t>(std::lround(s.g / m)), static_cast<std::uint8_t>(std::lround(s.b / m))});
  }
  return out;
}

std::vector<model::Point3D> sparsePoints(const std::vector<ColouredPoint>& points) {
  std::vector<model::Point3D> out;
  out.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    model::Point3D p;
    // Ids start at 1 and follow the position in the list.
    p.id = i + 1;
    p.xyz = {points[i].x, points[i].y, points[i].z};
    p.rgb = {points[i].r, points[i].g, points[i].b};
    out.push_back(std::move(p));
  }
  return out;
}

// With a hard link both names share one content, so editing the dataset's file in place would
// change the frame too.
void linkOrCopy(const std::string& source, const std::string& destination) {
  const fs::path from = pathFromUtf8(source), to = pathFromUtf8(destination);
  std::error_code ignored;
  fs::create_directories(to.parent_path(), ignored);
  // Creating a link fails if the destination exists. Removing it first also detaches an older
  // link, so the copy below cannot write through it into another file.
  fs::remove(to, ignored);
  std::error_code linkError;
  fs::create_hard_link(from, to, linkError);
  if (!linkError) return;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Rotates, then scales, then shifts: with no rotation, scale 2 and shift 1, a coordinate of 3
// becomes 7.
depth::D3 applySimilarity(const depth::Similarity& s, const depth::D3& p) {
  const depth::D3 r = s.rotation.apply(p);
  return {s.scale * r.x + s.translation.x, s.scale * r.y + s.translation.y, s.scale * r.z + s.translation.z};
}

// Cameras are paired by position in the lists, so both must be in the same order. Their rotations
// play no part in the fit.
std::optional<depth::Similarity> fitPoses(const std::vector<CameraPose>& from, const std::vector<CameraPose>& to) {
  if (from.size() < 3 || from.size() != to.size()) return std::nullopt;
  std::vector<depth::D3> a, b;
  for (std::size_t i = 0; i < from.size(); ++i) {
    a.push_back(from[i].centre);
    b.push_back(to[i].centre);
  }
  return depth::fitSimilarity(a, b);
}

Result place(const Project& project, LogStore* log, const ProgressCallback& given, const std::function<bool()>& cancelled) {
  // An empty callback is replaced by one that does nothing, so the calls below need no check.
  const ProgressCallback progress = given ? given : [](const std::string&, std::optional<double>) {};
  const auto say = [&](std::int32_t level, const std::string& text) {
    if (log) log->add(level, text);
  };
  const ScanRecord record = projectScan(project.folder);
  // Views outside the project's groups are left out. If the groups name no images at all, the
  // record's views are used in full.
  std::set<std::string> grouped;
  for (const CameraGroup& group : project.groups) grouped.insert(group.images.begin(), group.images.end());
  std::vector<ScanRecord::View> views;
  for (const ScanRecord::View& view : record.views)
    if (grouped.empty() || grouped.count(view.name)) views.push_back(view);
  if (views.size() < 3) throw std::runtime_error("COLMAP needs at least 3 images.");
  for (const ScanRecord::View& view : views)
    if (!staysInside(view.name)) throw std::runtime_error("The scan record names a view outside the frames folder: " + view.name);
  say(0, "Placing " + std::to_string(views.size()) + " views by the scan \xE2\x80\x94 no camera solve");

  progress("Reading the scan's points", std::nullopt);
  const E57File::Points points = scanPoints(record, [&](double f) { progress("Reading the scan's points", f); });
  // Cancelling is asked about here, just before the old dataset is removed, and not again in this
  // function.
  if (cancelled && cancelled()) throw std::runtime_error("Cancelled");

  const fs::path frames = pathFromUtf8(framesDir(project.folder));
  const fs::path dataset = pathFromUtf8(datasetDir(project.folder));
  std::error_code ignored;
  // A failed removal is ignored, but a failure to create the new folders throws.
  fs::remove_all(dataset, ignored);
  fs::create_directories(dataset / "sparse" / "0");
  const fs::path masks = pathFromUtf8(scanMasksFolder(utf8FromPath(frames)));
  for (const ScanRecord::View& view : views) {
    linkOrCopy(utf8FromPath(frames / pathFromUtf8(view.name)), utf8FromPath(dataset / "images" / pathFromUtf8(view.name)));
    const std::string stem = stripExtension(view.name);
    const fs::path mask = masks / pathFromUtf8(stem + ".png");
    std::error_code error;
    // A view without a mask file simply gets none in the dataset.
    if (fs::is_regular_file(mask, error))
      linkOrCopy(utf8FromPath(mask), utf8FromPath(dataset / "masks" / pathFromUtf8(stem + ".png")));
  }

  const double centre = record.size * 0.5;
  gs::colmap::CameraModel camera;
  camera.id = 1;
  // COLMAP's model 1 is PINHOLE, whose parameters are fx, fy, cx and cy in that order.
  camera.modelId = 1;
  // The size comes from a file and may be negative; cast to unsigned without the clamp, it would
  // become an enormous width.
  camera.width = camera.height = static_cast<std::uint64_t>(std::max(0, record.size));
  camera.params = {record.focal, record.focal, centre, centre};
  const std::string model = utf8FromPath(dataset / "sparse" / "0");
  model::writeCameras(model + "/cameras.bin", {{1, camera}});

  std::vector<model::Image> images;
  std::vector<MapTarget> targets;
  for (std::size_t i = 0; i < views.size(); ++i) {
    const ScanRecord::View& view = views[i];
    const depth::Mat3 r = depth::rotationFromQuaternion({view.rotation[0], view.rotation[1], view.rotation[2], view.rotation[3]});
    model::Image image;
    image.id = static_cast<std::uint32_t>(i + 1);
    image.name = view.name;
    image.cameraId = 1;
    // Nine numbers row by row, world to camera. The record's translation belongs to this same
    // rotation and is passed on unchanged.
    image.rotation = {r.rows[0].x, r.rows[0].y, r.rows[0].z, r.rows[1].x, r.rows[1].y,
                      r.rows[1].z, r.rows[2].x, r.rows[2].y, r.rows[2].z};
    image.translation = view.translation;
    images.push_back(std::move(image));
    MapTarget target;
    target.name = stripExtension(view.name);
    target.rotation = r;
    target.translation = {view.translation[0], view.translation[1], view.translation[2]};
    target.width = target.height = record.size;
    target.fx = target.fy = record.focal;
    target.cx = target.cy = centre;
    // Points at the mask in the frames folder, and is set even if no such file exists.
    target.maskPath = utf8FromPath(masks / pathFromUtf8(target.name + ".png"));
    targets.push_back(std::move(target));
  }
  model::writeImages(model + "/images.bin", images);

  progress("Thinning the scan's points", std::nullopt);
  const std::vector<ColouredPoint> thinned = thinnedPoints(points, 1000000);
  model::writePoints(model + "/points3D.bin", sparsePoints(thinned));
  say(0, "The scan's " + withThousands(points.positions.size() / 3) + " points, thinned evenly to " +
             withThousands(thinned.size()) + ", are what training starts from");

  // Gets the full point list, not the thinned one, so the maps keep the scan's density.
  writeMaps(points, targets, utf8FromPath(dataset), log, progress);
  say(1, std::to_string(views.size()) + " views placed by the scan, " + withThousands(thinned.size()) + " points");
  return {static_cast<std::int32_t>(views.size()), thinned.size()};
}

}  // namespace vesk::ScanPlacement
