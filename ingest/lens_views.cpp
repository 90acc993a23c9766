/*
 * Replaces a dataset's images of fisheye frames with perspective views cut from the original
 * frames, and rewrites the COLMAP model to match. replaceFisheyes first plans in memory: the
 * solved model tells which images are fisheye, and each becomes several entries with their own
 * poses plus the tasks that render them. The tasks run through parallelFor, one job per frame,
 * with failures and progress behind one mutex. Only when every view is written are the image list,
 * cameras and point tracks rebuilt, the replaced images removed and the model files written.
 */
#include "ingest/lens_views.h"

#include "core/log_store.h"
#include "core/parallel_for.h"
#include "core/text.h"
#include "depth/mask_kit.h"
#include "files/colmap_binary.h"
#include "files/colmap_model.h"
#include "files/image_io.h"
#include "files/image_resize.h"
#include "ingest/lens_view_geometry.h"
#include "platform/error.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

namespace vesk {

namespace {

namespace fs = std::filesystem;
using depth::D3;
using depth::Mat3;

constexpr int kViewJpegQuality = 92;

// One image of the model to be written, either carried over or a new view. Rotation and
// translation take world coordinates to camera coordinates. seen points into the seenBy map of
// replaceFisheyes or its static empty set, so that map must outlive the entries and stay
// unchanged.
struct Entry {
  std::string name;
  std::uint32_t cameraId = 0;
  Mat3 rotation;
  D3 translation;
  const std::set<std::size_t>* seen = nullptr;  // indices of the points its frame observed
};

struct LensViewTask {
  std::string source;
  gs::colmap::CameraModel camera;
  LensView view;
  std::string name;
};

// Row-major: m[3] to m[5] form the second row. arrayOf is the inverse.
Mat3 matrixOf(const std::array<double, 9>& m) {
  Mat3 r;
  for (int i = 0; i < 3; ++i) r.rows[i] = {m[3 * i], m[3 * i + 1], m[3 * i + 2]};
  return r;
}

std::array<double, 9> arrayOf(const Mat3& m) {
  std::array<double, 9> a{};
  for (int i = 0; i < 3; ++i) {
    a[3 * i] = m.rows[i].x;
    a[3 * i + 1] = m.rows[i].y;
    a[3 * i + 2] = m.rows[i].z;
  }
  return a;
}

std::string joined(const std::string& folder, const std::string& name) {
  return utf8FromPath(pathFromUtf8(folder) / pathFromUtf8(name));
}

// Commas go in from the right so that the positions still to come stay valid: 1234567 becomes
// 1234,567 and then 1,234,567.
std::string grouped(int value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
    digits.insert(static_cast<std::size_t>(at), ",");
  return value < 0 ? "-" + digits : digits;
}

}  // namespace

// More images than frames means that views were cut: 12 frames, 60 images and a total of 40 give
// "12/40 frames · 60 views". Otherwise the image count is left out, as in "12/40 images".
std::string lensViewsSummary(int frames, int images, std::optional<int> total) {
  std::string head = std::to_string(frames);
  if (total) head += "/" + std::to_string(*total);
  if (images > frames) return head + " frames \xC2\xB7 " + grouped(images) + " views";
  return head + " images";
}

std::map<std::string, std::string> LensViews::replaceFisheyes(const std::string& framesDir,
                                                              const std::string& datasetDir,
                                                              const std::string& solvedModelDir,
                                                              LogStore* log,
                                                              const Progress& progress) {
  const gs::colmap::Reconstruction solved = gs::colmap::readReconstruction(solvedModelDir, false);
  std::map<std::string, gs::colmap::CameraModel> fisheyes;
  // Keyed by image name, since the name is what links an image of the solved model to the
  // dataset's own model below.
  for (const gs::colmap::Image& image : solved.images) {
    const auto camera = solved.cameras.find(image.cameraId);
    if (camera != solved.cameras.end() && camera->second.modelId == 5)
      fisheyes.emplace(image.name, camera->second);
  }
  if (fisheyes.empty()) return {};

  const std::string modelDir = gs::colmap::findModel(datasetDir);
  if (modelDir.empty()) throw Error("The dataset " + datasetDir + " holds no model to rewrite.");
  const std::string imagesDir = gs::colmap::imagesFolder(datasetDir);
  const std::string masksDir = joined(datasetDir, "masks");
  model::Cameras cameras = gs::colmap::readCamerasBin(joined(modelDir, "cameras.bin"));
  const std::vector<model::Image> images = model::readImages(joined(modelDir, "images.bin"));
  std::vector<model::Point3D> points = model::readPoints(joined(modelDir, "points3D.bin"));
  // For each image id, the positions in points of the points whose tracks name it; positions, not
  // point ids, because they index the vector directly when tracks are rebuilt.
  std::map<std::uint32_t, std::set<std::size_t>> seenBy;
  for (std::size_t k = 0; k < points.size(); ++k)
    for (const auto& [imageId, index] : points[k].track) seenBy[imageId].insert(k);
  static const std::set<std::size_t> kNone;

  std::uint32_t largestCamera = cameras.empty() ? 0 : cameras.rbegin()->first;
  std::map<std::string, std::uint32_t> viewCameras;
  std::vector<Entry> entries;
  std::vector<LensViewTask> tasks;
  std::map<std::string, std::string> renames;
  for (const model::Image& image : images) {
    const auto seenIt = seenBy.find(image.id);
    const std::set<std::size_t>* seen = seenIt == seenBy.end() ? &kNone : &seenIt->second;
    const Mat3 rotation = matrixOf(image.rotation);
    const D3 translation{image.translation[0], image.translation[1], image.translation[2]};
    std::optional<std::vector<LensView>> views;
    const auto fisheye = fisheyes.find(image.name);
    if (fisheye != fisheyes.end()) views = fisheyeViewsFor(fisheye->second, true);
    std::error_code ignored;
    // An image that is not a fisheye, whose camera yields no views or whose original frame is
    // absent keeps its name, pose and camera.
    if (!views || views->empty() || !fs::is_regular_file(pathFromUtf8(joined(framesDir, image.name)), ignored)) {
      entries.push_back({image.name, image.cameraId, rotation, translation, seen});
      continue;
    }
    for (const LensView& view : *views) {
      // Frames with the same solved camera share view cameras: two frames from camera 1 need five
      // new cameras, under the keys 1_c, 1_l, 1_r, 1_u and 1_d, not ten.
      const std::string key = std::to_string(fisheye->second.id) + view.name;
      auto known = viewCameras.find(key);
      if (known == viewCameras.end()) {
        gs::colmap::CameraModel camera;
        camera.id = ++largestCamera;
        camera.modelId = 1;
        camera.width = static_cast<std::uint64_t>(view.width);
        camera.height = static_cast<std::uint64_t>(view.height);
        camera.params = {view.fx, view.fy, view.cx, view.cy};
        cameras[camera.id] = camera;
        known = viewCameras.emplace(key, camera.id).first;
      }
      const std::string name = stripExtension(image.name) + view.name + ".jpg";
      // view.rotation leads from the view to the fisheye camera, so its transpose leads back.
      // Applied to both parts of the pose it gives the world-to-view pose and leaves the camera
      // centre where it was.
      const Mat3 back = view.rotation.transposed();
      entries.push_back({name, known->second, back.compose(rotation), back.apply(translation), seen});
      tasks.push_back({image.name, fisheye->second, view, name});
      renames[name] = image.name;
    }
  }
  if (tasks.empty()) return {};

  std::error_code folderError;
  fs::create_directories(pathFromUtf8(masksDir), folderError);
  std::map<std::string, std::vector<const LensViewTask*>> bySource;
  // Grouping lets each frame be read once for all its views. The pointers reach into tasks and
  // bySource, so neither may change from here on.
  for (const LensViewTask& task : tasks) bySource[task.source].push_back(&task);
  std::vector<const std::vector<const LensViewTask*>*> jobs;
  for (const auto& [source, list] : bySource) jobs.push_back(&list);

  std::mutex mutex;
  std::set<std::string> failures;  // file paths, under mutex
  std::vector<std::string> cutFrames;  // undistorted copies whose views were all written, under mutex
  std::atomic<int> done{0};
  const int sourceCount = static_cast<int>(jobs.size());
  parallelFor(jobs.size(), [&](std::uint64_t j) {
    const std::vector<const LensViewTask*>& list = *jobs[j];
    const LensViewTask& first = *list.front();
    const std::string framePath = joined(framesDir, first.source);
    std::optional<gs::RGB8Image> frame = gs::readImage(framePath, false);
    if (!frame) {
      std::lock_guard lock(mutex);
      failures.insert("Could not read the fisheye frame " + framePath + ".");
      return;
    }
    const int width = static_cast<int>(first.camera.width);
    const int height = static_cast<int>(first.camera.height);
    // remapThroughLens returns an all-black view unless the frame has exactly the solved camera's
    // size, so a frame of another size is scaled first.
    if (frame->width != width || frame->height != height) *frame = gs::resizeImage(*frame, width, height);
    bool allWritten = true;
    for (const LensViewTask* task : list) {
      std::vector<std::uint8_t> invalid;
      const gs::RGB8Image view = remapThroughLens(*frame, task->camera, task->view, invalid);
      const std::string path = joined(imagesDir, task->name);
      std::error_code ignored;
      fs::create_directories(pathFromUtf8(path).parent_path(), ignored);
      if (!gs::writeJpeg(path, view, kViewJpegQuality)) {
        allWritten = false;
        std::lock_guard lock(mutex);
        failures.insert("Could not write the lens view " + path + ".");
        continue;
      }
      if (std::find(invalid.begin(), invalid.end(), 1) != invalid.end()) {
        try {
          writeMask(invalid, view.width, view.height,
                    joined(masksDir, stripExtension(task->name) + ".png"));
        } catch (const std::exception&) {
          // The view trains without a mask.
        }
      }
    }
    // The dataset's copy has the source frame's name. It is only listed here; the removal waits
    // until every job has succeeded.
    if (allWritten) {
      std::lock_guard lock(mutex);
      cutFrames.push_back(joined(imagesDir, first.source));
    }
    const int finished = ++done;
    if (progress) {
      std::lock_guard lock(mutex);
      progress("Making views of the fisheye frames " + std::to_string(finished) + "/" +
                   std::to_string(sourceCount),
               static_cast<double>(finished) / sourceCount);
    }
  });
  // A dataset quietly short of views would train on less than the solve placed.
  if (!failures.empty()) {
    // The set is sorted, so for the same failures the message names the same file whichever thread
    // failed first.
    std::string text = *failures.begin();
    if (failures.size() > 1)
      text += " " + std::to_string(failures.size() - 1) + " more lens view files failed as well.";
    throw Error(text);
  }

  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  // Image ids are renumbered below in name order and the keypoint lists start empty, so the old
  // track entries would point to the wrong places.
  for (model::Point3D& point : points) point.track.clear();
  std::vector<model::Image> written;
  written.reserve(entries.size());
  std::set<std::uint32_t> used;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const Entry& entry = entries[e];
    const gs::colmap::CameraModel& camera = cameras.at(entry.cameraId);
    double fx = 0, fy = 0, cx = 0, cy = 0;
    camera.intrinsics(fx, fy, cx, cy);
    model::Image image;
    image.id = static_cast<std::uint32_t>(e + 1);
    image.name = entry.name;
    image.cameraId = entry.cameraId;
    image.rotation = arrayOf(entry.rotation);
    image.translation = {entry.translation.x, entry.translation.y, entry.translation.z};
    // Each point the source frame observed is projected into this image, so overlapping views can
    // each gain an observation of it. With fx = 500 and cx = 500, a point at (1, 0, 2) lands at u
    // = 500 × 1 / 2 + 500 = 750. A point behind the camera or outside the image gets no track
    // entry here.
    for (const std::size_t k : *entry.seen) {
      model::Point3D& point = points[k];
      const D3 xc = entry.rotation.apply({point.xyz[0], point.xyz[1], point.xyz[2]});
      const D3 c{xc.x + entry.translation.x, xc.y + entry.translation.y, xc.z + entry.translation.z};
      if (!(c.z > 1e-9)) continue;
      const double u = fx * c.x / c.z + cx;
      const double v = fy * c.y / c.z + cy;
      if (!(u >= 0 && u < static_cast<double>(camera.width) && v >= 0 &&
            v < static_cast<double>(camera.height)))
        continue;
      // The track stores the index that the keypoint is about to get, so this must run before the
      // push_back.
      point.track.emplace_back(image.id, static_cast<std::uint32_t>(image.points2D.size()));
      image.points2D.push_back({u, v, static_cast<std::int64_t>(point.id)});
    }
    used.insert(entry.cameraId);
    written.push_back(std::move(image));
  }
  // Cameras that no written image refers to are dropped, such as one used only by replaced images.
  for (auto it = cameras.begin(); it != cameras.end();) it = used.count(it->first) ? std::next(it) : cameras.erase(it);

  // Only now: a failed step must leave every image the old model names in place.
  for (const std::string& path : cutFrames) removeFile(path);
  model::writeCameras(joined(modelDir, "cameras.bin"), cameras);
  model::writeImages(joined(modelDir, "images.bin"), written);
  model::writePoints(joined(modelDir, "points3D.bin"), points);
  // These would still describe the cameras and image ids from before the rewrite.
  for (const char* stale : {"rigs.bin", "frames.bin", "cameras.txt", "images.txt", "points3D.txt"})
    removeFile(joined(modelDir, stale));
  if (log)
    log->add(0, "Fisheye lens edges: " + std::to_string(sourceCount) + " fisheye frames made " +
                    std::to_string(renames.size()) +
                    " views, toward the edges of each lens as well as down it \xE2\x80\x94 up and "
                    "down among them");
  // Maps each view's image name to the frame it was cut from; the early returns give an empty map
  // and leave the dataset as it was.
  return renames;
}

}  // namespace vesk
