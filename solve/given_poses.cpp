/*
 * Gives an imported reconstruction that has camera poses but few, untracked points a denser cloud
 * without solving the poses again. triangulateGivenPoses() checks that the case applies, extracts
 * and matches features into a fresh database, and writes the given poses as a text model under
 * that database's ids. COLMAP's point_triangulator then builds points from it, and the result is
 * assembled as the project's dataset together with the points that came along. On the way
 * checkPoseFit() uses medianEpipolarAngle() to report how well poses and matches agree; it changes
 * nothing. The old dataset is replaced only after the triangulated model has passed its checks.
 */
#include "solve/given_poses.h"

#include "core/log_store.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "core/tool_discovery.h"
#include "files/colmap_binary.h"
#include "files/colmap_database.h"
#include "files/colmap_model.h"
#include "platform/error.h"
#include "solve/colmap_progress.h"
#include "solve/colmap_runner.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr double kPi = 3.141592653589793;

// The error code keeps a path that cannot be read from throwing; it simply counts as no file.
bool isRegularFile(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// An image name from the model becomes a path in the dataset: it must not leave it.
bool staysInside(const std::string& name) {
  const fs::path path = pathFromUtf8(name);
  if (name.empty() || path.is_absolute() || path.has_root_name() || path.has_root_directory())
    return false;
  // By parts: "IMG..0001.jpg" is an ordinary name.
  for (const fs::path& part : path)
    if (part == "..") return false;
  return true;
}

// 17 significant digits are enough for a double to survive the way through text unchanged, so
// COLMAP reads the very poses that were given.
std::string precise(double value) {
  std::ostringstream out;
  out << std::setprecision(17) << value;
  return out.str();
}

// Keypoints read from the database once per image.
class KeypointCache {
 public:
  explicit KeypointCache(ColmapDatabase& database) : database_(database) {}
  // The reference stays valid when further images are loaded, since a std::map does not move its
  // entries. checkPoseFit() relies on this: it holds the keypoints of two images at once.
  const std::vector<depth::D2>& get(std::uint32_t imageId) {
    auto found = cache_.find(imageId);
    if (found == cache_.end()) found = cache_.emplace(imageId, database_.keypoints(imageId)).first;
    return found->second;
  }

 private:
  ColmapDatabase& database_;
  std::map<std::uint32_t, std::vector<depth::D2>> cache_;
};

// Only reports: how well the given poses explain the verified matches.
void checkPoseFit(ColmapDatabase& database, const std::vector<model::Image>& images,
                  const model::Cameras& cameras, LogStore* log) {
  std::map<std::string, GivenPose> poses;
  for (const model::Image& image : images) {
    const auto camera = cameras.find(image.cameraId);
    // The first four parameters are read below as fx, fy, cx and cy, which is PINHOLE's order. The
    // caller has already turned away other camera models.
    if (camera == cameras.end() || camera->second.params.size() < 4) continue;
    GivenPose pose;
    pose.rotation = model::toMat3(image.rotation);
    pose.translation = {image.translation[0], image.translation[1], image.translation[2]};
    const std::vector<double>& p = camera->second.params;
    pose.fx = p[0], pose.fy = p[1], pose.cx = p[2], pose.cy = p[3];
    poses[image.name] = pose;
  }
  std::map<std::string, int> place;
  // Ranks the images by name, as the map is sorted. Capture order is thus taken from the names,
  // and photos with ranks 4 and 5 count as taken one after another.
  for (const auto& [name, pose] : poses) place.emplace(name, static_cast<int>(place.size()));

  std::map<std::uint32_t, std::string> names;
  // The database has its own image ids, so names are the link between its pairs and the given
  // poses.
  for (const ColmapDatabase::Image& image : database.images()) names[image.id] = image.name;
  KeypointCache keypoints(database);
  std::vector<double> all, neighbouring;
  for (const ColmapDatabase::VerifiedPair& pair : database.verifiedPairs(30)) {
    const auto nameA = names.find(pair.image1), nameB = names.find(pair.image2);
    if (nameA == names.end() || nameB == names.end()) continue;
    const auto poseA = poses.find(nameA->second), poseB = poses.find(nameB->second);
    if (poseA == poses.end() || poseB == poses.end()) continue;
    const std::vector<depth::D2>& a = keypoints.get(pair.image1);
    const std::vector<depth::D2>& b = keypoints.get(pair.image2);
    std::vector<std::array<double, 4>> matches;
    // pair.matches is a flat list of index pairs: {5, 9, 6, 12} joins keypoint 5 to 9 and 6 to 12.
    // Indices beyond the stored keypoints are dropped.
    for (std::size_t i = 0; i + 1 < pair.matches.size(); i += 2) {
      const std::uint32_t ia = pair.matches[i], ib = pair.matches[i + 1];
      if (ia < a.size() && ib < b.size()) matches.push_back({a[ia].x, a[ia].y, b[ib].x, b[ib].y});
    }
    const std::optional<double> angle = medianEpipolarAngle(poseA->second, poseB->second, matches);
    if (!angle) continue;
    all.push_back(*angle);
    if (std::abs(place[nameA->second] - place[nameB->second]) == 1) neighbouring.push_back(*angle);
  }
  if (all.empty() || !log) return;
  std::string text = "The given cameras fit the photos' matches to ";
  if (!neighbouring.empty()) {
    text += fixedDecimals(upperMedian(neighbouring), 2) + "\xC2\xB0 between photos taken one after another, ";
  }
  const double overall = upperMedian(all);
  text += fixedDecimals(overall, 2) + "\xC2\xB0 across all " + std::to_string(all.size()) +
          " matched pairs";
  // The limit is in degrees and chooses only the wording and level of the log entry; triangulation
  // goes on either way.
  if (overall > 0.5) {
    log->add(2, text +
                    ". The tracker that posed them drifted as the capture went on, and its poses "
                    "are kept as given, so expect a soft or broken result. If COLMAP can solve "
                    "these photos, New from Media will do better; otherwise capture again more "
                    "slowly, in more light, or with a LiDAR device.");
  } else {
    log->add(0, text);
  }
}

}  // namespace

// True for a model with more than two images, fewer than 500 points per image on average and not
// one point with a track. Ten images with 4999 such points qualify, with 5000 they do not. A
// single tracked point shows that the cloud was already built from matches. A missing or
// unreadable file means false, so the import goes on without this step.
bool needsTriangulation(const std::string& modelFolder) {
  try {
    const fs::path folder = pathFromUtf8(modelFolder);
    if (!isRegularFile(folder / "images.bin") || !isRegularFile(folder / "points3D.bin")) return false;
    const std::vector<model::Image> images = model::readImages(utf8FromPath(folder / "images.bin"));
    if (images.size() <= 2) return false;
    const std::vector<model::Point3D> points = model::readPoints(utf8FromPath(folder / "points3D.bin"));
    for (const model::Point3D& point : points) {
      if (!point.track.empty()) return false;
    }
    return points.size() < 500 * images.size();
  } catch (...) {
    return false;
  }
}

// For each match, takes the point in a as a ray and measures how far the point in b lies from the
// line where that ray should appear. The distance is on the plane at depth 1, so its arctangent is
// an angle that does not depend on image size: 0.01 gives about 0.57 degrees. The focal lengths
// must not be zero.
std::optional<double> medianEpipolarAngle(const GivenPose& a, const GivenPose& b,
                                          const std::vector<std::array<double, 4>>& matches) {
  // The pose of b relative to a: rr turns directions from a's frame into b's, and tr is b's
  // translation less a's translation turned the same way.
  const depth::Mat3 rr = b.rotation.compose(a.rotation.transposed());
  const depth::D3 ra = rr.apply(a.translation);
  const depth::D3 tr = {b.translation.x - ra.x, b.translation.y - ra.y, b.translation.z - ra.z};
  // Two cameras in the same place define no epipolar line, so there is nothing to measure.
  if (std::sqrt(tr.x * tr.x + tr.y * tr.y + tr.z * tr.z) <= 1e-9 || matches.empty()) return std::nullopt;
  // The matrix form of the cross product with tr. Multiplied by rr it gives the essential matrix,
  // which maps a point in a to its line in b.
  depth::Mat3 cross;
  cross.rows[0] = {0, -tr.z, tr.y};
  cross.rows[1] = {tr.z, 0, -tr.x};
  cross.rows[2] = {-tr.y, tr.x, 0};
  const depth::Mat3 e = cross.compose(rr);
  std::vector<double> angles;
  angles.reserve(matches.size());
  for (const auto& m : matches) {
    const depth::D3 pa = {(m[0] - a.cx) / a.fx, (m[1] - a.cy) / a.fy, 1.0};
    const depth::D3 pb = {(m[2] - b.cx) / b.fx, (m[3] - b.cy) / b.fy, 1.0};
    const depth::D3 l = e.apply(pa);
    const double along = std::abs(pb.x * l.x + pb.y * l.y + pb.z * l.z);
    // The lower bound avoids a division by zero where the line has no direction in the image.
    angles.push_back(std::atan(along / std::max(1e-12, std::sqrt(l.x * l.x + l.y * l.y))) * 180.0 / kPi);
  }
  std::nth_element(angles.begin(), angles.begin() + angles.size() / 2, angles.end());
  return angles[angles.size() / 2];
}

// For an even count this is the upper of the two middle values: {1, 2, 3, 4} gives 3. The list
// must not be empty, since an element is read in any case. It is taken by value because
// nth_element reorders it.
double upperMedian(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Returns false when there is nothing to do or the import does not fit this path, and true once
// the new dataset is in place. Failures after the checks are thrown. The order matters: extraction
// fills the database, matching needs its features, and the text model needs the ids that
// extraction assigned.
bool ColmapRunner::triangulateGivenPoses(const Project& project, const Progress& progress) {
  if (project.externalDataset.empty()) return false;
  projectFolder_ = project.folder;
  const std::string dataset = datasetDir(project.folder);
  std::error_code ignored;
  // An earlier run is reused only if both its marker and a readable place for its model are there;
  // a marker alone does not stop a new run.
  if (fs::exists(pathFromUtf8(triangulatedMarkerPath(project.folder)), ignored) &&
      !gs::colmap::findModel(dataset).empty()) {
    return false;
  }
  const std::string givenFolder = gs::colmap::findModel(project.externalDataset);
  if (givenFolder.empty() || !needsTriangulation(givenFolder)) return false;
  const gs::colmap::Reconstruction given = gs::colmap::readReconstruction(givenFolder, false);
  for (const auto& [id, camera] : given.cameras) {
    // Model 1 is COLMAP's PINHOLE. The extraction, the text model and the fit report all assume
    // its four parameters, so one other camera rules out the whole import.
    if (camera.modelId != 1) return false;
  }
  if (colmapPath_.empty()) throw Error("COLMAP was not found, so no points can be triangulated.");

  const std::string photos = gs::colmap::imagesFolder(project.externalDataset);
  const fs::path givenPath = pathFromUtf8(givenFolder);
  const std::vector<model::Image> images = model::readImages(utf8FromPath(givenPath / "images.bin"));
  const std::vector<model::Point3D> givenPoints = model::readPoints(utf8FromPath(givenPath / "points3D.bin"));
  // Checked before any work starts, because these names are later joined to the dataset folder as
  // targets for links and copies.
  for (const model::Image& image : images) {
    if (!staysInside(image.name)) {
      throw Error("The imported reconstruction names the image \"" + image.name +
                  "\", which lies outside its photos folder, so no points are triangulated.");
    }
  }
  model::Cameras cameras;
  for (const auto& [id, camera] : given.cameras) cameras[id] = camera;

  const fs::path work = pathFromUtf8(project.colmapDir()) / "triangulated";
  const std::string database = databasePath(project);
  // Leftovers must go first: old features and ids in the database or an old output model would mix
  // with this run's.
  fs::remove_all(work, ignored);
  fs::remove(pathFromUtf8(database), ignored);
  fs::create_directories(work / "given", ignored);
  fs::create_directories(work / "output", ignored);
  logLine(0, "Triangulating points from the reconstruction's own cameras (" +
                 std::to_string(images.size()) + " images, " + std::to_string(givenPoints.size()) +
                 " points it came with)");

  const SparseSettings& settings = project.sparse;
  const std::string gpuValue = settings.useGPU ? "1" : "0";
  {
    // One camera per image lets each image carry its own given intrinsics. It also means that a
    // camera id appears only once in the cameras.txt written below.
    std::vector<std::string> args = {"feature_extractor", "--database_path", database,
                                      "--image_path", photos, "--ImageReader.camera_model",
                                      "PINHOLE", "--ImageReader.single_camera_per_image", "1"};
    args.push_back(option("feature_extractor", {"FeatureExtraction.use_gpu", "SiftExtraction.use_gpu"}));
    const std::size_t gpuIndex = args.size();
    args.push_back(gpuValue);
    args.push_back(option("feature_extractor", {"FeatureExtraction.max_image_size", "SiftExtraction.max_image_size"}));
    args.push_back(std::to_string(settings.maxImageSize));
    args.push_back(option("feature_extractor", {"SiftExtraction.max_num_features", "FeatureExtraction.max_num_features"}));
    args.push_back(std::to_string(settings.maxFeatures));
    runWithCpuFallback("Extracting features", args, gpuIndex, progress,
                       [](const std::string& line) { return bracketFraction(line); });
  }

  // Exhaustive matching grows with the square of the image count: 300 images already make 44,850
  // pairs.
  const bool sequential = images.size() > 300;
  // As the main solve resolves it: the installation's tree when the setting names no file.
  const std::string vocabTree = vocabTreePath(settings.vocabTreePath);
  bool matched = false;
  if (settings.gpuMatching && gpu_) {
    try {
      match(project, sequential ? Matcher::Sequential : Matcher::Exhaustive, vocabTree, progress);
      matched = true;
    } catch (const std::runtime_error& error) {
      if (std::string(error.what()) == "Cancelled") throw;
      // A failed GPU run may have stored part of its matches. They are cleared so that COLMAP's
      // matcher starts without them, while the extracted features stay.
      ColmapDatabase(database).clearMatches();
    }
  }
  if (!matched) {
    std::vector<std::string> args;
    const std::string command = sequential ? "sequential_matcher" : "exhaustive_matcher";
    args.push_back(command);
    if (sequential) {
      args.insert(args.end(), {"--SequentialMatching.overlap", std::to_string(settings.sequentialOverlap)});
      if (!vocabTree.empty()) {
        args.insert(args.end(), {"--SequentialMatching.loop_detection", "1",
                                 "--SequentialMatching.vocab_tree_path", vocabTree});
      }
    }
    args.insert(args.end(), {"--database_path", database});
    args.push_back(option(command, {"FeatureMatching.use_gpu", "SiftMatching.use_gpu"}));
    args.push_back(gpuValue);
    runWithCpuFallback("Matching features", args, args.size() - 1, progress, nullptr);
  }

  ColmapDatabase db(database);
  // The fit is only information, so a failure to measure it becomes a warning and does not stop
  // the triangulation.
  try {
    checkPoseFit(db, images, cameras, log_);
  } catch (const std::exception& error) {
    logLine(2, std::string("Could not measure how the given cameras fit: ") + error.what());
  }

  // The given poses as a text model, keyed by the database's own image and camera ids.
  std::int32_t written = 0;
  {
    // The three streams live in this block so that they are closed, and their contents written
    // out, before point_triangulator reads the files. points3D.txt gets only its header, because
    // the points are still to be made.
    std::ofstream camerasTxt(work / "given" / "cameras.txt", std::ios::binary | std::ios::trunc);
    std::ofstream imagesTxt(work / "given" / "images.txt", std::ios::binary | std::ios::trunc);
    std::ofstream pointsTxt(work / "given" / "points3D.txt", std::ios::binary | std::ios::trunc);
    camerasTxt << "# CAMERA_ID MODEL WIDTH HEIGHT PARAMS[]\n";
    imagesTxt << "# IMAGE_ID QW QX QY QZ TX TY TZ CAMERA_ID NAME, then POINTS2D[]\n";
    pointsTxt << "# POINT3D_ID X Y Z R G B ERROR TRACK[]\n";
    std::map<std::string, std::uint32_t> dbImages;
    for (const ColmapDatabase::Image& image : db.images()) dbImages[image.name] = image.id;
    const std::map<std::uint32_t, std::uint32_t> imageCameras = db.imageCameras();
    const std::map<std::uint32_t, ColmapDatabase::Camera> dbCameras = db.cameras();
    for (const model::Image& image : images) {
      const auto dbImage = dbImages.find(image.name);
      if (dbImage == dbImages.end()) continue;
      const auto cameraId = imageCameras.find(dbImage->second);
      if (cameraId == imageCameras.end()) continue;
      const auto dbCamera = dbCameras.find(cameraId->second);
      const auto camera = cameras.find(image.cameraId);
      if (dbCamera == dbCameras.end() || camera == cameras.end()) continue;
      // Focal length and centre are in pixels, so they hold only if the photo has the size the
      // given camera was made for. An image of another size is left out.
      if (static_cast<std::uint64_t>(dbCamera->second.width) != camera->second.width ||
          static_cast<std::uint64_t>(dbCamera->second.height) != camera->second.height) {
        continue;
      }
      camerasTxt << cameraId->second << " PINHOLE " << camera->second.width << ' ' << camera->second.height;
      for (double p : camera->second.params) camerasTxt << ' ' << precise(p);
      camerasTxt << '\n';
      const depth::Quaternion q = depth::quaternionFromRotation(model::toMat3(image.rotation));
      imagesTxt << dbImage->second;
      for (double v : {q.w, q.x, q.y, q.z, image.translation[0], image.translation[1], image.translation[2]}) {
        imagesTxt << ' ' << precise(v);
      }
      // The text format has two lines per image. The second one, for 2D points, is left empty but
      // must be there, or the next image's line would be read as points.
      imagesTxt << ' ' << cameraId->second << ' ' << image.name << "\n\n";
      ++written;
    }
  }
  if (written < 3) throw Error("only " + std::to_string(written) + " images could be matched to their lens");
  if (written < static_cast<std::int32_t>(images.size())) {
    logLine(2, std::to_string(images.size() - written) +
                   " images could not be matched to their lens \xE2\x80\x94 triangulating from the other " +
                   std::to_string(written));
  }

  std::vector<double> focals;
  for (const auto& [id, camera] : cameras) {
    if (!camera.params.empty()) focals.push_back(camera.params[0]);
  }
  std::sort(focals.begin(), focals.end());
  const double focal = focals.empty() ? 0.0 : focals[focals.size() / 2];
  // The limit in pixels grows with the focal length so that it stays near 0.3 degrees, but never
  // falls below 4. A focal length of 1000 gives 5.24, rounded to 5 px or 0.29 degrees; one of 500
  // gives 3, raised to 4 px or 0.46 degrees.
  const double tolerance = std::max(4.0, std::round(std::tan(0.005235987755982988) * focal));
  const double angle = focal > 0 ? std::atan(tolerance / focal) * 180.0 / kPi : 0.0;
  const std::string t = fixedDecimals(tolerance, 0);
  logLine(0, "Points kept within " + t + " px of every view (" + fixedDecimals(angle, 2) +
                 "\xC2\xB0 at this lens), allowing for how far the given poses can be trusted");

  // COLMAP 3.8's point_triangulator has no --refine_intrinsics: ask before passing an option.
  std::vector<std::string> args = {"point_triangulator", "--database_path", database,
                                   "--image_path", photos,
                                   "--input_path", utf8FromPath(work / "given"),
                                   "--output_path", utf8FromPath(work / "output")};
  // Each of these is passed only if the installed point_triangulator knows it, since COLMAP
  // refuses to start with an unknown option. The three error limits share the tolerance worked out
  // above.
  const std::vector<std::pair<std::string, std::string>> optional = {
      {"clear_points", "1"},
      {"refine_intrinsics", "0"},
      {"Mapper.filter_max_reproj_error", t},
      {"Mapper.tri_complete_max_reproj_error", t},
      {"Mapper.tri_merge_max_reproj_error", t}};
  for (const auto& [name, value] : optional) {
    if (hasOption("point_triangulator", name)) args.insert(args.end(), {"--" + name, value});
  }
  // Without that switch the bundle adjustment would still move the given lenses.
  if (!hasOption("point_triangulator", "refine_intrinsics")) {
    for (const char* name : {"Mapper.ba_refine_focal_length", "Mapper.ba_refine_principal_point",
                             "Mapper.ba_refine_extra_params"}) {
      if (hasOption("point_triangulator", name)) args.insert(args.end(), {std::string("--") + name, "0"});
    }
  }
  step("Triangulating", args, progress, nullptr, false, true);

  std::vector<model::Point3D> points = model::readPoints(utf8FromPath(work / "output" / "points3D.bin"));
  if (points.empty()) throw Error("COLMAP matched no features between the images");
  // COLMAP must return as many images as were written to the text model. With fewer, the dataset
  // would lose views without notice.
  if (model::readImages(utf8FromPath(work / "output" / "images.bin")).size() !=
      static_cast<std::size_t>(written)) {
    throw Error("COLMAP's model came back without every image");
  }
  const std::size_t triangulated = points.size();
  // The given points are added behind the new ones under fresh ids: if the highest triangulated id
  // is 1200, the first given point becomes 1201. Their tracks are cleared because they have no
  // observations in the new model.
  std::uint64_t nextId = 0;
  for (const model::Point3D& point : points) nextId = std::max(nextId, point.id);
  for (const model::Point3D& point : givenPoints) {
    model::Point3D added = point;
    added.id = ++nextId;
    added.track.clear();
    points.push_back(std::move(added));
  }

  // From here on the previous dataset is gone. Everything that can reject COLMAP's result has to
  // come before this line.
  const fs::path data = pathFromUtf8(dataset);
  fs::remove_all(data, ignored);
  fs::create_directories(data / "sparse" / "0", ignored);
  const fs::path photosPath = pathFromUtf8(photos);
  for (const model::Image& image : images) {
    const fs::path target = data / "images" / pathFromUtf8(image.name);
    fs::create_directories(target.parent_path(), ignored);
    std::error_code linkError;
    // A hard link takes no extra space, but it cannot cross file systems, so a failed link turns
    // into a copy.
    fs::create_hard_link(photosPath / pathFromUtf8(image.name), target, linkError);
    if (linkError) {
      fs::copy_file(photosPath / pathFromUtf8(image.name), target,
                    fs::copy_options::overwrite_existing, ignored);
    }
  }
  for (const auto& entry : fs::directory_iterator(work / "output", ignored)) {
    // The model files are taken over as COLMAP wrote them, except points3D.bin, which would lack
    // the given points. The merged list is written below instead.
    if (entry.path().extension() == ".bin" && entry.path().filename() != "points3D.bin") {
      fs::copy_file(entry.path(), data / "sparse" / "0" / entry.path().filename(),
                    fs::copy_options::overwrite_existing, ignored);
    }
  }
  model::writePoints(utf8FromPath(data / "sparse" / "0" / "points3D.bin"), points);
  // Depth and normal maps are optional and are looked for beside the photos folder, so they are
  // carried over only where that folder exists.
  for (const char* maps : {"depths", "normals"}) {
    const fs::path source = photosPath.parent_path() / maps;
    if (fs::is_directory(source, ignored)) {
      fs::copy(source, data / maps, fs::copy_options::recursive | fs::copy_options::overwrite_existing,
               ignored);
    }
  }
  if (isRegularFile(givenPath / "depth_params.json")) {
    fs::copy_file(givenPath / "depth_params.json", data / "sparse" / "0" / "depth_params.json",
                  fs::copy_options::overwrite_existing, ignored);
  }
  {
    // Written last, after the files of the dataset, because the check at the start takes marker
    // and model together as a finished run.
    std::ofstream marker(pathFromUtf8(triangulatedMarkerPath(project.folder)),
                         std::ios::binary | std::ios::trunc);
    marker << "Triangulated from " << project.externalDataset << ": its cameras kept, points added.\n";
  }
  logLine(0, "Triangulated " + std::to_string(triangulated) +
                 " points from the given cameras, which stay where they were; " +
                 std::to_string(points.size()) + " in all");
  return true;
}

}  // namespace vesk
