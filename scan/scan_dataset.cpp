/*
 * Builds the training folder for a scan from the solved camera frames and, if chosen, the
 * scanner's own views. Frames are first split into pinhole views with poses in scan coordinates,
 * then rendered in parallel; views without a file are dropped before masks are made. The survivors
 * are sorted and numbered once, and that order feeds both the image list and the map targets.
 * Points are thinned, perhaps recoloured from the rendered views, and written before the maps. The
 * steps depend on each other through the files on disk, so their order matters.
 */
#include "scan/scan_dataset.h"

#include "core/log_store.h"
#include "core/parallel_for.h"
#include "core/project.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "depth/auto_masker.h"
#include "depth/mask_kit.h"
#include "files/image_io.h"
#include "files/image_resize.h"
#include "ingest/lens_view_geometry.h"
#include "scan/las_file.h"
#include "scan/look_rotation.h"
#include "scan/scan_maps.h"
#include "scan/scan_recolour.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

namespace vesk::ScanPlacement {
namespace {

namespace fs = std::filesystem;
constexpr double kPi = 3.141592653589793;

// One view to render: its source frame, the lens it was taken with, and the image path it is
// written to below images.
struct FrameView {
  std::string source;
  gs::colmap::CameraModel camera;
  LensView view;
  std::string output;
};

// A view's pose as world-to-camera, where the world is the scan's coordinates; translation is in
// the scan's units.
struct PlacedImage {
  std::string name;
  std::uint32_t cameraId = 0;
  depth::Mat3 rotation;
  depth::D3 translation;
};

depth::D3 column(const depth::Mat3& m, int c) {
  const auto pick = [c](const depth::D3& row) { return c == 0 ? row.x : c == 1 ? row.y : row.z; };
  return {pick(m.rows[0]), pick(m.rows[1]), pick(m.rows[2])};
}

// The view re-aimed from a levelled copy of the source camera, so its roll follows up.
LensView levelledView(LensView view, const depth::Mat3& r, const depth::D3& up) {
  // r takes scan coordinates to the camera, so its rows are the camera's axes seen in the scan:
  // row 2 is forward, and row 0, right, stands in when forward is parallel to up.
  const depth::Mat3 l = lookRotation(r.rows[2], up, r.rows[0]);
  const depth::D3 right = column(l, 0), down = column(l, 1), forward = column(l, 2);
  const double y = view.yaw * kPi / 180.0, p = view.pitch * kPi / 180.0;
  // Yaw swings from forward towards right and pitch lifts against down. Yaw 90 with pitch 0 looks
  // along right; pitch 90 looks along -down whatever the yaw.
  const depth::D3 d = {std::cos(p) * (std::cos(y) * forward.x + std::sin(y) * right.x) - std::sin(p) * down.x,
                       std::cos(p) * (std::cos(y) * forward.y + std::sin(y) * right.y) - std::sin(p) * down.y,
                       std::cos(p) * (std::cos(y) * forward.z + std::sin(y) * right.z) - std::sin(p) * down.z};
  // lookRotation gives view-to-scan, and r brings that into the source camera's frame, which is
  // what the renderer and the pose code below expect. A view straight along up takes the levelled
  // right axis as its own.
  view.rotation = r.compose(lookRotation(d, up, right));
  return view;
}

bool isRegularFile(const fs::path& path) {
  std::error_code ignored;
  // The error_code form returns false for a path that cannot be examined, where the other form
  // would throw.
  return fs::is_regular_file(path, ignored);
}

}  // namespace

Result dataset(const Project& project, const ScanRecord& scan, const E57File::Points& points,
               const depth::Similarity& similarity, const std::vector<model::Image>& images,
               const model::Cameras& cameras, LogStore* log, const ProgressCallback& progress,
               const std::function<bool()>& cancelled) {
  const auto say = [&](std::int32_t level, const std::string& text) {
    if (log) log->add(level, text);
  };
  for (const model::Image& image : images) {
    // Every name is checked before the old dataset is removed, because the names later become
    // paths for writing images and masks.
    if (!staysInside(image.name)) {
      throw std::runtime_error("The camera solve names an image outside the frames folder: " + image.name);
    }
  }
  const fs::path data = pathFromUtf8(datasetDir(project.folder));
  const fs::path frames = pathFromUtf8(framesDir(project.folder));
  std::error_code ignored;
  // Clears the previous run, so that its images and masks do not mix with the new ones. Failure to
  // remove is ignored here, but failure to create the folders throws.
  fs::remove_all(data, ignored);
  for (const char* folder : {"images", "sparse/0", "masks"}) fs::create_directories(data / folder);

  // Views and poses of the user's frames.
  model::Cameras datasetCameras;
  std::map<std::string, std::uint32_t> cameraKeys;
  std::vector<FrameView> frameViews;
  std::vector<PlacedImage> placed;
  std::size_t leftOut = 0;
  const depth::Mat3 rsT = similarity.rotation.transposed();
  for (const model::Image& image : images) {
    const auto camera = cameras.find(image.cameraId);
    std::optional<std::vector<LensView>> views;
    // A frame whose camera is absent from the solve is counted as left out too, just like one
    // whose lens gives no views.
    if (camera != cameras.end()) views = fisheyeViewsFor(camera->second, project.sparse.lensEdges);
    if (!views || views->empty()) {
      ++leftOut;
      continue;
    }
    const depth::Mat3 r = model::toMat3(image.rotation).compose(rsT);
    const depth::D3 rt = r.apply(similarity.translation);
    // The similarity takes a solved point X to s R X + T. Putting its inverse into the solved pose
    // and multiplying by s gives rotation r and translation s t - r T. With no rotation, s = 2, t
    // = 1 and T = 3, the result is -1: a point at 5 was at depth 5 + 1 = 6, and now 13 - 1 = 12,
    // twice that.
    const depth::D3 t = {similarity.scale * image.translation[0] - rt.x, similarity.scale * image.translation[1] - rt.y,
                         similarity.scale * image.translation[2] - rt.z};
    for (LensView view : *views) {
      if (camera->second.modelId == 5 && scan.up) view = levelledView(view, r, {(*scan.up)[0], (*scan.up)[1], (*scan.up)[2]});
      const std::string output = stripExtension(image.name) + view.name + ".jpg";
      // Frames from one camera share a pinhole for each view name. Levelling alters only the
      // view's rotation, not its size or focal length, so sharing still holds for levelled views.
      const std::string key = std::to_string(image.cameraId) + view.name;
      auto found = cameraKeys.find(key);
      if (found == cameraKeys.end()) {
        gs::colmap::CameraModel pinhole;
        // Ids count from 1, and nothing is erased from the map, so size + 1 is always free; the
        // scanner's camera below relies on this too.
        pinhole.id = static_cast<std::uint32_t>(datasetCameras.size() + 1);
        pinhole.modelId = 1;
        pinhole.width = static_cast<std::uint64_t>(view.width);
        pinhole.height = static_cast<std::uint64_t>(view.height);
        pinhole.params = {view.fx, view.fy, view.cx, view.cy};
        datasetCameras[pinhole.id] = pinhole;
        found = cameraKeys.emplace(key, pinhole.id).first;
      }
      frameViews.push_back({image.name, camera->second, view, output});
      // view.rotation goes from the view to the source camera, so its transpose carries the
      // frame's pose on into the view. The views of a frame share one centre and differ only in
      // direction.
      const depth::Mat3 vT = view.rotation.transposed();
      placed.push_back({output, found->second, vT.compose(r), vT.apply(t)});
    }
  }
  if (leftOut > 0) say(2, std::to_string(leftOut) + " frames have a lens model Quillane cannot take out \xE2\x80\x94 left out");

  // Rendering, one item per source frame.
  std::map<std::string, std::vector<const FrameView*>> bySource;
  // Holds pointers into frameViews, which must not grow or be reordered from here on, or they
  // would dangle.
  for (const FrameView& view : frameViews) bySource[view.source].push_back(&view);
  std::vector<const std::vector<const FrameView*>*> items;
  // Pointers to map values stay valid because bySource is not changed again. Grouping by frame
  // means each source is decoded once for all its views.
  for (const auto& [name, views] : bySource) items.push_back(&views);
  std::atomic<std::size_t> failures{0}, done{0};
  std::mutex progressMutex;
  std::mutex errorMutex;
  std::string maskError;
  parallelFor(items.size(), [&](std::uint64_t item) {
    const std::vector<const FrameView*>& views = *items[item];
    try {
      std::optional<gs::RGB8Image> source = gs::readImage(utf8FromPath(frames / pathFromUtf8(views.front()->source)), false);
      if (!source) {
        failures += views.size();
        return;
      }
      const gs::colmap::CameraModel& camera = views.front()->camera;
      // The lens parameters are in pixels of the solved size, so a frame stored at another size is
      // resized before it is remapped.
      if (static_cast<std::uint64_t>(source->width) != camera.width ||
          static_cast<std::uint64_t>(source->height) != camera.height) {
        *source = gs::resizeImage(*source, static_cast<int>(camera.width), static_cast<int>(camera.height));
      }
      for (const FrameView* view : views) {
        std::vector<std::uint8_t> outside;
        const gs::RGB8Image rendered = remapThroughLens(*source, camera, view->view, outside);
        const fs::path target = data / "images" / pathFromUtf8(view->output);
        fs::create_directories(target.parent_path(), ignored);
        if (!gs::writeJpeg(utf8FromPath(target), rendered, 92)) {
          ++failures;
          // The missing file is what later removes this view from the placed list.
          continue;
        }
        if (std::any_of(outside.begin(), outside.end(), [](std::uint8_t v) { return v != 0; })) {
          // A view without its lens mask would train on the black beyond the lens: fail instead.
          try {
            writeMask(outside, view->view.width, view->view.height,
                      utf8FromPath(data / "masks" / pathFromUtf8(stripExtension(view->output) + ".png")));
          } catch (const std::exception& error) {
            // Kept for after the loop instead of rethrown, since the outer catch would reduce it
            // to a failure count. Workers share the string, hence the lock, and the first message
            // stays.
            const std::lock_guard lock(errorMutex);
            if (maskError.empty()) maskError = error.what();
          }
        }
      }
    } catch (const std::exception&) {
      failures += views.size();
    }
    const std::size_t count = ++done;
    // Workers finish at the same time; the lock keeps calls to progress from overlapping.
    const std::lock_guard lock(progressMutex);
    progress("Making views of your frames " + std::to_string(count) + "/" + std::to_string(items.size()),
             static_cast<double>(count) / static_cast<double>(items.size()));
  });
  if (cancelled && cancelled()) throw std::runtime_error("Cancelled");
  // Rethrown on the calling thread once all items are done, so a lens mask that could not be
  // written stops the dataset.
  if (!maskError.empty()) throw std::runtime_error(maskError);
  if (failures > 0) say(2, std::to_string(failures.load()) + " views could not be written \xE2\x80\x94 left out");
  // The file on disk decides, whatever the reason a view was not written, so the image list names
  // no picture that is absent.
  placed.erase(std::remove_if(placed.begin(), placed.end(),
                              [&](const PlacedImage& p) { return !isRegularFile(data / "images" / pathFromUtf8(p.name)); }),
               placed.end());
  if (log) {
    std::string text = "Your " + std::to_string(images.size()) + " frames made " + std::to_string(placed.size()) + " views";
    // Whole-number average of views per frame: 10 frames with 50 planned views give 5 and add the
    // sentence, 10 with 19 give 1 and do not. The max avoids dividing by zero without frames.
    if (frameViews.size() / std::max<std::size_t>(1, images.size()) >= 2) {
      text += " \xE2\x80\x94 each fisheye frame cut into five, to keep all of its lens";
    }
    log->add(0, text);
  }

  // Masks of what is not the scene in the user's views.
  {
    // Names of views cut out of a wider lens. They are masked in a separate pass from whole
    // frames.
    std::set<std::string> lensCut;
    for (const FrameView& view : frameViews) {
      if (view.camera.modelId == 5 || !viewTagOf(view.output).empty()) lensCut.insert(view.output);
    }
    // Stays null when the masker cannot be opened; masking then still runs, without finding
    // people.
    std::unique_ptr<AutoMasker> masker;
    try {
      masker = std::make_unique<AutoMasker>(AutoMasker::open());
    } catch (const std::exception& error) {
      say(2, std::string("Masks find only what stays still, not people: ") + error.what());
    }
    std::int32_t written = 0;
    // The first pass takes the lens-cut views and the second the rest, with the flag handed on to
    // maskOperator.
    for (const bool still : {true, false}) {
      std::map<std::pair<std::uint32_t, std::string>, std::vector<std::string>> groups;
      for (const PlacedImage& image : placed) {
        // count is 0 or 1, so this keeps members on the first pass and non-members on the second.
        // Grouping by camera and view tag puts together pictures that look the same way through
        // the same lens.
        if (lensCut.count(image.name) == (still ? 1u : 0u)) groups[{image.cameraId, viewTagOf(image.name)}].push_back(image.name);
      }
      std::vector<std::vector<std::string>> ordered;
      for (auto& [key, names] : groups) {
        // placed follows the order of the solve, so each group is sorted to run in name order.
        std::sort(names.begin(), names.end());
        ordered.push_back(names);
      }
      if (ordered.empty()) continue;
      written += maskOperator(ordered, utf8FromPath(data / "images"), utf8FromPath(data / "masks"), true, masker.get(),
                              [&](const std::string& text, double fraction) { progress(text, fraction); }, cancelled,
                              still, 0.05);
    }
    if (written >= 1) {
      say(0, std::to_string(written) + " of your " + std::to_string(placed.size()) +
                 " views leave out what is not the scene \xE2\x80\x94 the scanner, its operator, and what lies outside the lens");
    }
  }

  // The scanner's own views.
  const fs::path scanMasks = pathFromUtf8(scanMasksFolder(utf8FromPath(frames)));
  if (project.sparse.scanTraining == ScanTraining::Both && !scan.views.empty()) {
    gs::colmap::CameraModel camera;
    camera.id = static_cast<std::uint32_t>(datasetCameras.size() + 1);
    camera.modelId = 1;
    camera.width = camera.height = static_cast<std::uint64_t>(scan.size);
    // These views are square with the optical centre in the middle: size 1000 gives 500, 500.
    camera.params = {scan.focal, scan.focal, scan.size * 0.5, scan.size * 0.5};
    datasetCameras[camera.id] = camera;
    for (const ScanRecord::View& view : scan.views) {
      // A view whose picture is gone is passed over, so it never reaches the image list.
      if (!isRegularFile(frames / pathFromUtf8(view.name))) continue;
      linkOrCopy(utf8FromPath(frames / pathFromUtf8(view.name)), utf8FromPath(data / "images" / pathFromUtf8(view.name)));
      const std::string stem = stripExtension(view.name);
      // A mask is optional, and is carried over under the same stem as its view.
      if (isRegularFile(scanMasks / pathFromUtf8(stem + ".png"))) {
        linkOrCopy(utf8FromPath(scanMasks / pathFromUtf8(stem + ".png")), utf8FromPath(data / "masks" / pathFromUtf8(stem + ".png")));
      }
      // The stored pose is used as it is: it is already in the scan's coordinates, so the
      // similarity is not applied.
      const depth::Mat3 r = depth::rotationFromQuaternion({view.rotation[0], view.rotation[1], view.rotation[2], view.rotation[3]});
      placed.push_back({view.name, camera.id, r, {view.translation[0], view.translation[1], view.translation[2]}});
    }
    say(0, "The scanner's " + std::to_string(scan.views.size()) + " views train too");
  } else if (!scan.views.empty()) {
    say(0, "The scanner's " + std::to_string(scan.views.size()) + " views placed yours, and are left out of training");
  }

  // Sorted only after both kinds of view are in, because the ids below come from the position in
  // this list.
  std::sort(placed.begin(), placed.end(), [](const PlacedImage& a, const PlacedImage& b) { return a.name < b.name; });
  const fs::path sparse = data / "sparse" / "0";
  model::writeCameras(utf8FromPath(sparse / "cameras.bin"), datasetCameras);
  std::vector<model::Image> modelImages;
  std::vector<MapTarget> targets;
  for (std::size_t j = 0; j < placed.size(); ++j) {
    model::Image image;
    image.id = static_cast<std::uint32_t>(j + 1);
    image.name = placed[j].name;
    image.cameraId = placed[j].cameraId;
    image.rotation = model::fromMat3(placed[j].rotation);
    image.translation = {placed[j].translation.x, placed[j].translation.y, placed[j].translation.z};
    modelImages.push_back(image);
    const gs::colmap::CameraModel& camera = datasetCameras.at(placed[j].cameraId);
    MapTarget target;
    // The name without its extension ties a view to its mask; the mask path is filled in whether
    // or not that file exists.
    target.name = stripExtension(placed[j].name);
    target.rotation = placed[j].rotation;
    target.translation = placed[j].translation;
    target.width = static_cast<std::int32_t>(camera.width);
    target.height = static_cast<std::int32_t>(camera.height);
    // Every camera in datasetCameras was made above with exactly these four parameters, so the
    // indices are in range.
    target.fx = camera.params[0], target.fy = camera.params[1], target.cx = camera.params[2], target.cy = camera.params[3];
    target.maskPath = utf8FromPath(data / "masks" / pathFromUtf8(target.name + ".png"));
    targets.push_back(target);
  }
  model::writeImages(utf8FromPath(sparse / "images.bin"), modelImages);

  std::vector<ColouredPoint> thinned = thinnedPoints(points, 1000000);
  say(0, "The scan's " + withThousands(points.positions.size() / 3) + " points, thinned evenly to " +
             withThousands(thinned.size()) + ", are what training starts from");
  // Only when your frames train alone. It follows the masks and images, which it needs through the
  // targets, and comes before points3D.bin is written so that the file gets the new colours. In
  // the other modes the scan's own colours stay.
  if (project.sparse.scanTraining == ScanTraining::Yours) {
    progress("Colouring the scan's points from your frames", std::nullopt);
    const std::uint64_t coloured = recoloured(thinned, targets, utf8FromPath(data / "images"));
    say(0, withThousands(coloured) + " of the scan's " + withThousands(thinned.size()) + " points coloured from your frames");
  }
  model::writePoints(utf8FromPath(sparse / "points3D.bin"), sparsePoints(thinned));
  // Takes the full cloud, not the thinned one, together with the same targets that gave the image
  // list.
  writeMaps(points, targets, utf8FromPath(data), log, progress);
  say(1, std::to_string(placed.size()) + " views in the scan's coordinates, " + withThousands(thinned.size()) + " points");
  Result result;
  result.views = static_cast<std::int32_t>(placed.size());
  result.points = thinned.size();
  return result;
}

}  // namespace vesk::ScanPlacement
