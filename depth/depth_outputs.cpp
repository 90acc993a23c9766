/*
 * Writes a 16-bit depth PNG and a normal PNG for each usable image of a COLMAP reconstruction, and
 * depth_params.json with the scale and offset that turn stored depth into inverse depth in the
 * reconstruction's units. writeDatasetMaps prepares poses and neighbours for the whole model, then
 * takes each image through its map, resampling, fit, correction and files. Two versions of the
 * depth run side by side: the float map kept for dense points and the 16-bit samples written to
 * disk, each with its own pair. writeDepthOutputs passes the collected views on to addDensePoints
 * when dense points are wanted.
 */
#include "depth/depth_outputs.h"

#include "core/file_replace.h"
#include "core/text.h"
#include "depth/dense_points.h"
#include "depth/depth_correction.h"
#include "depth/depth_model.h"
#include "files/colmap_model.h"
#include "files/colmap_observations.h"
#include "files/image_io.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace vesk::depth {

namespace {

namespace fs = std::filesystem;

// The name as the JSON writer would store it: what is not UTF-8 becomes U+FFFD.
std::string shownName(const std::string& name) {
  // The replace handler keeps dump from throwing on invalid UTF-8; the quotes it adds are cut off
  // below.
  const std::string quoted = nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

// A name from an outside model may only lead into its own folder.
bool staysInside(const std::string& name) {
  const fs::path path = pathFromUtf8(name);
  if (name.empty() || path.is_absolute() || path.has_root_name() || path.has_root_directory())
    return false;
  // Refuses ".." anywhere in the name, even in "a/../b.jpg", which would end up inside.
  for (const fs::path& part : path)
    if (part == "..") return false;
  return true;
}

void writeFileOrThrow(const std::string& path, bool written) {
  if (!written) throw std::runtime_error("Could not write " + path);
}

void makeParent(const std::string& path) { fs::create_directories(pathFromUtf8(path).parent_path()); }

}  // namespace

std::uint16_t depthSample(float value) {
  // The negated test also sends NaN to 0, the mark for no value.
  if (!(value > 0.0f)) return 0;
  // Capped at 1 so the cast cannot overflow, then cut down, not rounded: 1 gives 65535 and 0.5
  // gives 32767.
  return static_cast<std::uint16_t>(std::min(value, 1.0f) * 65535.0f);
}

std::vector<std::uint8_t> normalImage(const DepthMap& map) {
  const std::size_t pixels = static_cast<std::size_t>(std::max(0, map.width)) * std::max(0, map.height);
  std::vector<std::uint8_t> rgba(pixels * 4, 0);
  // Without a full set of normals the picture stays wholly transparent.
  if (map.normals.size() != pixels * 3) return rgba;
  for (std::size_t i = 0; i < pixels; ++i) {
    if (!(map.depth[i] > 0.0f)) continue;
    for (int c = 0; c < 3; ++c) {
      const float n = std::clamp(map.normals[i * 3 + c], -1.0f, 1.0f);
      // Maps -1..1 to 0..255 with rounding, so a component of 0 becomes 128. Alpha 255 marks
      // pixels with depth.
      rgba[i * 4 + c] = static_cast<std::uint8_t>(std::floor((n + 1.0f) * 0.5f * 255.0f + 0.5f));
    }
    rgba[i * 4 + 3] = 255;
  }
  return rgba;
}

std::vector<DenseView> writeDatasetMaps(
    const DepthOutputPaths& paths, bool dense,
    const std::function<std::optional<DepthMap>(const std::string& imageName)>& reuse,
    const std::function<void(const std::string& text, double fraction)>& progress,
    const std::function<bool()>& cancelled, const std::function<void(const std::string&)>& log) {
  fs::create_directories(pathFromUtf8(paths.depthFolder));
  fs::create_directories(pathFromUtf8(paths.normalFolder));
  const gs::colmap::Reconstruction model = gs::colmap::readReconstruction(paths.modelFolder, false);
  const gs::colmap::Observations observations = gs::colmap::readImages(paths.modelFolder);
  const gs::colmap::PointPositions points = gs::colmap::readPoints(paths.modelFolder);
  nlohmann::json parameters = nlohmann::json::object();

  const std::size_t n = model.images.size();
  // These three lists share their index with model.images, and the neighbour search needs them
  // complete before the first image is handled.
  std::vector<std::vector<std::uint64_t>> pointIds(n);
  std::vector<Pose> poses(n);
  std::vector<D3> centres(n);
  for (std::size_t i = 0; i < n; ++i) {
    const gs::colmap::Image& image = model.images[i];
    if (const auto found = observations.find(image.id); found != observations.end())
      for (const gs::colmap::Observation& o : found->second) pointIds[i].push_back(static_cast<std::uint64_t>(o.point3DId));
    poses[i] = {rotationFromQuaternion({image.qw, image.qx, image.qy, image.qz}), {image.tx, image.ty, image.tz}};
    centres[i] = poses[i].centre();
  }
  const std::vector<std::vector<std::size_t>> neighbours = viewNeighbours(pointIds, centres, 2);

  // Made at the first image that reuse does not supply, so a run with every map reused never loads
  // the network.
  std::unique_ptr<DepthModel> depthModel;
  std::vector<DenseView> records;
  for (std::size_t i = 0; i < n; ++i) {
    // Checked between images, so an image's two files are not split by a cancellation. Maps
    // already written stay, but depth_params.json is not reached.
    if (cancelled && cancelled()) throw Cancelled();
    if (progress)
      progress("Depth maps " + std::to_string(i + 1) + "/" + std::to_string(n),
               static_cast<double>(i) / static_cast<double>(n));
    const gs::colmap::Image& image = model.images[i];
    const auto camera = model.cameras.find(image.cameraId);
    double fx = 0, fy = 0, cx = 0, cy = 0;
    // The projection further down is a plain pinhole one, so cameras that do not fit it get
    // neither maps nor parameters.
    if (camera == model.cameras.end() || camera->second.isFisheye() ||
        !camera->second.intrinsics(fx, fy, cx, cy))
      continue;
    // A name that is not UTF-8 cannot become one of our paths (nor a key of depth_params.json).
    if (!isValidUtf8(image.name)) {
      if (log) log("Depth maps leave out " + shownName(image.name) + ": its name is not UTF-8.");
      continue;
    }
    if (!staysInside(image.name)) {
      if (log) log("Depth maps leave out " + image.name + ": its name leads outside the dataset.");
      continue;
    }
    const int W = static_cast<int>(camera->second.width);
    const int H = static_cast<int>(camera->second.height);
    const std::string imagePath = utf8FromPath(pathFromUtf8(paths.imagesFolder) / pathFromUtf8(image.name));

    std::optional<DepthMap> reused = reuse ? reuse(image.name) : std::nullopt;
    DepthMap map;
    if (reused) {
      map = std::move(*reused);
    } else {
      if (!depthModel) {
        depthModel = makeDepthModel();
        if (log) log("Depmap runs on the " + depthModel->deviceName());
      }
      // The camera's focal is given, so only the depth offset is left to fit.
      map = depthModel->depthMapFile(imagePath, fx);
    }
    if (depthModel && log) {
      // The move to the CPU can happen at any picture, so the notice is asked for each time.
      if (const std::string notice = depthModel->takeNotice(); !notice.empty()) log(notice);
    }

    std::vector<std::uint16_t> samples(static_cast<std::size_t>(std::max(0, W)) * std::max(0, H));
    // The map usually has the canvas's resolution; the file gets the camera's. The added 0.5
    // samples at pixel centres.
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        samples[static_cast<std::size_t>(y) * W + x] = depthSample(sampleBilinear(map, x + 0.5, y + 0.5, W, H));

    // The image's own points, and its neighbours' where it sees too few.
    struct Entry {
      double x, y;
      std::uint64_t id;
    };
    std::vector<Entry> entries;
    const auto own = observations.find(image.id);
    if (own != observations.end())
      for (const gs::colmap::Observation& o : own->second) entries.push_back({o.x, o.y, static_cast<std::uint64_t>(o.point3DId)});
    // With fewer than 300 points of its own, the image borrows points its neighbours see and
    // projects them into its own view.
    if (entries.size() < 300) {
      const std::vector<std::uint64_t>& ownIds = pointIds[i];
      for (std::size_t other : neighbours[i]) {
        for (std::uint64_t id : pointIds[other]) {
          // Points the image observes itself are already entered at their measured positions.
          if (std::find(ownIds.begin(), ownIds.end(), id) != ownIds.end()) continue;
          const auto point = points.find(id);
          if (point == points.end()) continue;
          const D3 p = poses[i].apply({point->second[0], point->second[1], point->second[2]});
          // A point behind the camera would still project to a pixel, mirrored, so it is dropped
          // before the division.
          if (!(p.z > 0.0)) continue;
          const double u = fx * p.x / p.z + cx;
          const double v = fy * p.y / p.z + cy;
          if (u < 0 || v < 0 || u >= W || v >= H) continue;
          entries.push_back({u, v, id});
        }
      }
    }
    std::vector<double> xs, ys, sampleDepths;
    std::vector<D2> pixels;
    for (const Entry& e : entries) {
      // Clamping leaves NaN as it is, and casting that to int is undefined.
      if (!std::isfinite(e.x) || !std::isfinite(e.y)) continue;
      const auto point = points.find(e.id);
      if (point == points.end()) continue;
      const double z = poses[i].apply({point->second[0], point->second[1], point->second[2]}).z;
      if (!(z > 0.0)) continue;
      // Observed positions may lie slightly outside the picture; they read the nearest edge pixel.
      const int column = static_cast<int>(std::clamp(e.x, 0.0, W - 1.0));
      const int row = static_cast<int>(std::clamp(e.y, 0.0, H - 1.0));
      // Divided by 65536, not 65535, to match the convention apply16 uses for stored values. A
      // sample of 32768 at a point 4 units deep gives the pair x = 0.5, y = 0.25. The four lists
      // must grow together, as they are matched by index.
      xs.push_back(samples[static_cast<std::size_t>(row) * W + column] / 65536.0);
      ys.push_back(1.0 / z);
      sampleDepths.push_back(z);
      pixels.push_back({e.x, e.y});
    }
    const std::optional<ScaleOffset> fit = fitScaleOffset(xs, ys, 0.1);
    FitPair mapPair;
    FitPair filePair;
    if (fit) {
      // The pairs start equal but part once the two versions are corrected separately. mapPair
      // belongs with the float map and filePair with the PNG; swapping them would give wrong
      // depths.
      mapPair = filePair = {fit->scale, fit->offset};
      if (const auto correction = DepthCorrection::build(pixels, xs, ys, mapPair, W, H)) {
        mapPair = correction->applyFloat(map, W, H, mapPair);
        filePair = correction->apply16(samples, W, H, filePair);
      }
    }

    const std::string stem = stripExtension(image.name);
    const std::string depthPath = utf8FromPath(pathFromUtf8(paths.depthFolder) / pathFromUtf8(stem + ".png"));
    const std::string normalPath = utf8FromPath(pathFromUtf8(paths.normalFolder) / pathFromUtf8(stem + ".png"));
    // Image names may contain subfolders, which are repeated under both output folders.
    makeParent(depthPath);
    writeFileOrThrow(depthPath, gs::writePng16(depthPath, gs::Gray16Image{W, H, samples}));
    makeParent(normalPath);
    writeFileOrThrow(normalPath, gs::writePngRgba(normalPath, map.width, map.height, normalImage(map).data()));
    // Without a fit the two pictures are still written, but the image gets no parameters and no
    // dense view.
    if (!fit) continue;

    parameters[stem] = {{"offset", filePair.offset}, {"scale", filePair.scale}};
    if (!dense) continue;
    DenseView record;
    record.pose = poses[i];
    record.fx = fx;
    record.fy = fy;
    record.cx = cx;
    record.cy = cy;
    record.width = W;
    record.height = H;
    // The normals are on disk by now. The records hold a map for each view until the end, so the
    // memory is given back; clear alone would keep the capacity.
    map.normals.clear();
    map.normals.shrink_to_fit();
    record.depth = std::move(map);
    record.scale = mapPair.scale;
    record.offset = mapPair.offset;
    std::sort(sampleDepths.begin(), sampleDepths.end());
    // Three times the depth at the 95% position, so a few stray far points do not set the limit.
    // With 100 samples it reads index 95; a depth of 10 there gives 30.
    record.maxDepth = 3.0 * sampleDepths[sampleDepths.size() * 95 / 100];
    record.imagePath = imagePath;
    record.pointIds = pointIds[i];
    // Only the image's own measured observations are passed on, not the points borrowed for the
    // fit.
    if (own != observations.end())
      for (const gs::colmap::Observation& o : own->second)
        record.observations.push_back({o.x, o.y, static_cast<std::uint64_t>(o.point3DId)});
    records.push_back(std::move(record));
  }

  const std::string target = utf8FromPath(pathFromUtf8(paths.modelFolder) / "depth_params.json");
  // Written after the loop, so a run that throws midway leaves an earlier parameter file as it
  // was.
  replaceFile(target, parameters.dump(2, ' ', false, nlohmann::json::error_handler_t::replace),
              {.suffix = ".part", .keepFailedWrite = true, .openFailed = "Could not write {path}",
               .writeFailed = "Could not write {path}", .renameOperation = "rename"});
  return records;
}

std::int32_t writeDepthOutputs(const DepthOutputPaths& paths, bool densePoints,
                               const std::function<void(const std::string&, double)>& progress,
                               const std::function<bool()>& cancelled, std::int32_t pointBudget,
                               std::optional<float> focusScale,
                               const std::function<void(const std::string&)>& log,
                               const std::function<std::optional<DepthMap>(const std::string&)>& reuse) {
  std::vector<DenseView> records = writeDatasetMaps(paths, densePoints, reuse, progress, cancelled, log);
  // The maps and parameters are already written at this point; 0 only says that no points were
  // added.
  if (!densePoints || records.size() < 2) return 0;
  return addDensePoints(records, progress, cancelled, pointBudget, focusScale, log, paths.modelFolder);
}

}  // namespace vesk::depth
