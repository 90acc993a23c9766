/*
 * Places a project's frames among camera poses already known from a scan, by running COLMAP
 * commands one after another. It writes a text model of the scan's views without points,
 * triangulates points from those views, registers the remaining frames against them and finally
 * adjusts everything together. Each step reads the folder the step before it wrote, so their order
 * is fixed, and the last folder is the result. The database must already hold the features and
 * matches, as nothing here makes them.
 */
#include "solve/colmap_runner.h"

#include "core/log_store.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "files/colmap_model.h"
#include "platform/error.h"
#include "scan/scan_placement.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Seventeen significant digits bring a double back to exactly the same value. The longest results,
// such as -1.7976931348623157e+308, take 24 characters and fit the buffer.
std::string g17(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

void writeText(const fs::path& path, const std::string& text) {
  // Binary mode keeps "\n" a single byte on every platform.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushed before the test so that a failed write, such as on a full disk, shows here and not
  // unnoticed in the destructor. The same test catches a file that couldn't be opened.
  out.flush();
  if (!out) throw Error("Could not write " + utf8FromPath(path));
}

}  // namespace

std::string ColmapRunner::anchorOnScan(const Project& project, const Progress& progress) {
  const ScanRecord scan = ScanPlacement::projectScan(project.folder);
  const std::string database = databasePath(project);
  std::vector<ColmapDatabase::Image> images;
  std::map<std::uint32_t, ColmapDatabase::Camera> cameras;
  std::map<std::uint32_t, std::uint32_t> imageCameras;
  {
    // The block ends db's life before COLMAP's own processes work on the same database.
    ColmapDatabase db(database);
    images = db.images();
    cameras = db.cameras();
    imageCameras = db.imageCameras();
  }
  std::map<std::string, const ScanRecord::View*> views;
  // The map points into scan.views, so scan must outlive it unchanged. If two views share a name,
  // the later one is used.
  for (const ScanRecord::View& view : scan.views) views[view.name] = &view;

  const fs::path anchored = pathFromUtf8(project.colmapDir()) / "anchored";
  std::error_code ignored;
  // Cleared so that no step can pick up the output of an earlier run. Errors are ignored here; a
  // missing "scan" folder shows up when writeText fails.
  fs::remove_all(anchored, ignored);
  for (const char* folder : {"scan", "triangulated", "registered", "adjusted"}) {
    fs::create_directories(anchored / folder, ignored);
  }

  std::string camerasText = "# CAMERA_ID MODEL WIDTH HEIGHT PARAMS[]\n";
  for (const auto& [id, camera] : cameras) {
    // The database's own ids are kept, because COLMAP matches the model to the database by them.
    camerasText += std::to_string(id) + " " + gs::colmap::cameraModelName(camera.model) + " " +
                   std::to_string(camera.width) + " " + std::to_string(camera.height);
    for (double p : camera.params) camerasText += " " + g17(p);
    camerasText += "\n";
  }
  std::string imagesText = "# IMAGE_ID QW QX QY QZ TX TY TZ CAMERA_ID NAME, then POINTS2D[]\n";
  std::int32_t scanViews = 0;
  for (const ColmapDatabase::Image& image : images) {
    const auto view = views.find(image.name);
    const auto camera = imageCameras.find(image.id);
    // An image enters the model only with a scan view of the same name and a camera that exists in
    // the database. The others are left out here and are what the registration step tries to
    // place.
    if (view == views.end() || camera == imageCameras.end() || !cameras.count(camera->second)) continue;
    imagesText += std::to_string(image.id);
    // Written in stored order, so rotation has to hold QW QX QY QZ as the header line says.
    for (double v : view->second->rotation) imagesText += " " + g17(v);
    for (double v : view->second->translation) imagesText += " " + g17(v);
    // The second line break is the empty POINTS2D line. COLMAP reads two lines for each image, and
    // without it the next image would be taken for this one's points.
    imagesText += " " + std::to_string(camera->second) + " " + image.name + "\n\n";
    ++scanViews;
  }
  if (scanViews == 0) {
    throw Error("None of your photos or video could be placed among the scanner's photos. Are they "
                "from the same walk, and do they overlap?");
  }
  // Only one or two views can get here, as none at all has already thrown.
  if (scanViews < 3) {
    throw Error("Only " + std::to_string(scanViews) +
                " of the scanner's photos have features to place yours by; three are needed.");
  }
  writeText(anchored / "scan" / "cameras.txt", camerasText);
  writeText(anchored / "scan" / "images.txt", imagesText);
  // Only the heading: the points come from the triangulation, but COLMAP expects all three files
  // in a model.
  writeText(anchored / "scan" / "points3D.txt", "# POINT3D_ID X Y Z R G B ERROR TRACK[]\n");

  const auto path = [&](const char* folder) { return utf8FromPath(anchored / folder); };
  logLine(0, "Triangulating from the scanner's " + std::to_string(scanViews) + " views where the scan has them");
  std::vector<std::string> triangulate = {"point_triangulator", "--database_path", database,
                                          "--image_path", framesDir(project.folder),
                                          "--input_path", path("scan"),
                                          "--output_path", path("triangulated"),
                                          "--clear_points", "1"};
  // COLMAP 3.8 has no such switch; leaving it out keeps the command valid.
  if (hasOption("point_triangulator", "refine_intrinsics")) {
    triangulate.insert(triangulate.end(), {"--refine_intrinsics", "0"});
  }
  step("Triangulating from the scan's views", triangulate, progress, nullptr, false, true);

  // Counts the scan's views as well: of 500 images with 120 scan views, the log speaks of 380
  // frames while the parser is given 500.
  const std::int32_t total = static_cast<std::int32_t>(images.size());
  logLine(0, "Registering your " + std::to_string(total - scanViews) +
                 " frames against them, the scanner's held where the scan has them");
  step("Registering your frames",
       {"image_registrator", "--database_path", database, "--input_path", path("triangulated"),
        "--output_path", path("registered"),
        option("image_registrator", {"Mapper.fix_existing_frames", "Mapper.fix_existing_images"}), "1",
        "--Mapper.ba_refine_focal_length", "1", "--Mapper.ba_refine_extra_params", "1",
        "--Mapper.ba_refine_principal_point", "0"},
       progress,
       [progress, total](const std::string& line) -> std::optional<double> {
         parseRegistrationLine(line, progress, total);
         return std::nullopt;
       },
       true, true);

  // The scan's views were held until now. From here on they may move, so the result need not match
  // the scan's poses exactly.
  logLine(0, "Adjusting everything together, the scanner's views free too");
  step("Adjusting the solve",
       {"bundle_adjuster", "--input_path", path("registered"), "--output_path", path("adjusted"),
        "--BundleAdjustment.refine_focal_length", "1", "--BundleAdjustment.refine_extra_params", "1",
        "--BundleAdjustment.refine_principal_point", "0"},
       progress, nullptr, false, true);
  return path("adjusted");
}

}  // namespace vesk
