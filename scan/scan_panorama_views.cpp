/*
 * Turns the panoramas stored in an E57 scan into square pinhole pictures with known poses, so that
 * no camera solve is needed. The given poses yield a shared up direction, an alignment against the
 * scan's largest cloud may correct them, and each view's camera is derived from the corrected
 * pose. A panorama is decoded once for a small thumbnail and again for cutting its views, so just
 * one full picture is held at a time. The combined masks come last, because they need the operator
 * counts gathered over the panoramas. The record is complete only on a normal return.
 */
#include "scan/scan_panorama_views.h"

#include "core/ingest_error.h"
#include "core/log_store.h"
#include "core/text.h"
#include "files/image_io.h"
#include "ingest/equirect_reprojection.h"
#include "scan/look_rotation.h"
#include "depth/auto_masker.h"
#include "depth/mask_kit.h"
#include "scan/scan_masks.h"
#include "scan/scan_record.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace vesk {

namespace {

constexpr double kLeastCoverage = 0.25;  // of the 180 degrees from straight up to straight down

// Right-handed: x cross y gives z. The signs of yaw and of the view's right side below depend on
// this order of arguments.
depth::D3 cross(const depth::D3& a, const depth::D3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Removes the part of v that lies along up, which must have length 1 for this to work. The result
// is not normalised, and it shrinks to zero when v is parallel to up.
depth::D3 flattened(const depth::D3& v, const depth::D3& up) {
  const double along = v.x * up.x + v.y * up.y + v.z * up.z;
  return {v.x - along * up.x, v.y - along * up.y, v.z - along * up.z};
}

// Gives no picture for empty data, and for data whose size would not fit the int that the decoder
// takes. Callers treat that like a failed decode.
std::optional<gs::RGB8Image> decodedPicture(const E57File& file, const E57File::Image& image) {
  const std::vector<std::uint8_t> bytes = file.picture(image);
  if (bytes.empty() || bytes.size() > 0x7FFFFFFF) return std::nullopt;
  return gs::decodeImage(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace

// Builds a horizontal basis from up alone, so the panorama's own rotation affects where the
// picture is sampled (m) but not where the view looks. The pose's translation is used as the
// camera's centre.
PanoramaViewCamera panoramaViewPose(const E57File::Pose& pose, double yaw, double pitch, const Up3& upArray) {
  const depth::D3 up{upArray[0], upArray[1], upArray[2]};
  depth::D3 f = flattened({1, 0, 0}, up);
  // With up along x nothing is left of the x axis, and normalising it would divide by about zero,
  // so the y axis gives the heading instead.
  if (std::sqrt(f.x * f.x + f.y * f.y + f.z * f.z) < 1e-6) f = flattened({0, 1, 0}, up);
  f = depth::normalised(f);
  // Points left of the heading: with up = z and f = x it is y. Subtracting it below makes positive
  // yaw turn right, so yaw 90 at pitch 0 looks along -y.
  const depth::D3 l = cross(up, f);
  const double y = yaw * M_PI / 180, p = pitch * M_PI / 180;
  const depth::D3 d = depth::normalised({std::cos(p) * (std::cos(y) * f.x - std::sin(y) * l.x) + std::sin(p) * up.x,
                                         std::cos(p) * (std::cos(y) * f.y - std::sin(y) * l.y) + std::sin(p) * up.y,
                                         std::cos(p) * (std::cos(y) * f.z - std::sin(y) * l.z) + std::sin(p) * up.z});
  // At pitch 90 the direction equals up, so up alone cannot settle the roll. The third argument is
  // the horizontal right side of yaw 0, which stays perpendicular to up whatever the pitch.
  const depth::Mat3 v = lookRotation(d, up, cross(f, up));
  PanoramaViewCamera camera;
  camera.rotation = v.transposed();
  // The world-to-camera translation is minus the rotated centre, so that the camera's own position
  // maps to the origin.
  const depth::D3 c = camera.rotation.apply({pose.tx, pose.ty, pose.tz});
  camera.translation = {-c.x, -c.y, -c.z};
  // Takes (x right, y up, z back) to (x forward, y left, z up): the forward ray (0, 0, -1) becomes
  // (1, 0, 0), and the right ray (1, 0, 0) becomes (0, -1, 0).
  depth::Mat3 a;
  a.rows[0] = {0, 0, -1};
  a.rows[1] = {-1, 0, 0};
  a.rows[2] = {0, 1, 0};
  // Negates y and z, which turns a ray with y up and z back into the camera's y down and z
  // forward.
  depth::Mat3 flip;
  flip.rows[1] = {0, -1, 0};
  flip.rows[2] = {0, 0, -1};
  const depth::Mat3 panorama = depth::rotationFromQuaternion({pose.w, pose.x, pose.y, pose.z});
  // Read from right to left: view ray to camera axes, to scan coordinates, to the panorama's own
  // axes, to the sampling frame. The transposes serve as inverses, since these are rotations.
  camera.m = a.transposed().compose(panorama.transposed()).compose(v).compose(flip);
  return camera;
}

ExtractionResult scanPanoramaViews(ExtractionResult result, const std::string& e57Path, const std::string& outDir,
                                   const ScanViewSettings& settings, const std::string& namePrefix,
                                   const std::string& masksFolder, ScanRecord& record,
                                   const AutoMasker* personModel, LogStore* log,
                                   const ProgressCallback& progress, const std::atomic<bool>* cancel) {
  const auto info = [&](std::int32_t level, const std::string& text) {
    if (log) log->add(level, text);
  };
  const auto report = [&](const std::string& text, std::optional<double> fraction) {
    if (progress) progress(text, fraction);
  };
  // Asked once per panorama in both loops, not per view, so a cancel takes effect after the
  // current panorama's views are written.
  const auto checkCancel = [&] {
    if (cancel && cancel->load()) throw IngestError("Cancelled");
  };
  const std::string name = fileNameOf(e57Path);
  const E57File file(e57Path);
  const std::vector<E57File::Image> panoramas = file.panoramas();
  if (panoramas.empty()) {
    if (file.images.empty())
      throw IngestError(name + " has no photos: a scan trains from the photos taken during it. Export the scan with "
                               "its images (in FJD Trion Model, an E57 with pictures).");
    throw IngestError(name + " has photos, but no 360\xC2\xB0 panoramas \xE2\x80\x94 the only kind Quillane reads from a scan so far.");
  }
  if (file.clouds.empty()) throw IngestError(name + " has no point cloud.");
  // The smallest coverage counts for the whole scan: one panorama that reaches too little refuses
  // the scan, and the later masks use this same value.
  double coverage = 1.0;
  for (const E57File::Image& panorama : panoramas) coverage = std::min(coverage, panoramaCoverage(panorama));
  // Below 45 degrees from straight up a panorama sees only sky or ceiling, and its views are all masked.
  if (!(coverage >= kLeastCoverage))
    throw IngestError(name + " could not be read: its panoramas cover only " + std::to_string(std::lround(coverage * 180)) +
                      "\xC2\xB0 from straight up, too little to train from.");
  // Picks the cloud with the most points; on a tie the earlier one stays. The index goes into the
  // record, so placement reads the same cloud that the alignment was tested on.
  std::size_t cloud = 0;
  for (std::size_t i = 1; i < file.clouds.size(); ++i)
    if (file.clouds[i].recordCount > file.clouds[cloud].recordCount) cloud = i;
  info(0, name + ": " + std::to_string(panoramas.size()) + " panoramas at " + std::to_string(panoramas[0].width) +
              "\xC3\x97" + std::to_string(panoramas[0].height) + ", " + std::to_string(file.clouds[cloud].recordCount) +
              " points \xE2\x80\x94 the scan placed every photo, so no camera solve is needed");
  if (file.images.size() > panoramas.size())
    info(2, std::to_string(file.images.size() - panoramas.size()) +
                " of the scan's photos are not panoramas, which Quillane does not read yet; they are left out.");

  // Integer division drops an odd pixel, so 1401 becomes 1400, and the image centre then falls on
  // a whole number.
  const int size = std::max(256, settings.resolution / 2 * 2);
  // Multiplying by pi/360 gives half the angle in radians. For 1400 pixels and 90 degrees this is
  // 700 / tan(45°) = 700.
  const double fx = (size / 2.0) / std::tan(settings.fieldOfView * M_PI / 360.0);
  info(0, "Re-projecting " + std::to_string(settings.views.size()) + " views per panorama at " + std::to_string(size) +
              "\xC3\x97" + std::to_string(size) + ", " + std::to_string(std::lround(settings.fieldOfView)) + "\xC2\xB0 FOV");

  report("Finding the scanner in its panoramas", std::nullopt);
  std::vector<gs::RGB8Image> thumbnails;
  for (const E57File::Image& panorama : panoramas) {
    checkCancel();
    if (const auto picture = decodedPicture(file, panorama))
      thumbnails.push_back(panoramaThumbnail(*picture, panoramaCoverage(panorama)));
  }
  // If even one panorama failed to decode, the counts differ and the scanner search is skipped
  // altogether. The masks are then combined without its result.
  const std::optional<ScanMaskGrid> scanner =
      thumbnails.size() == panoramas.size() ? scannerMask(thumbnails) : std::nullopt;
  thumbnails.clear();
  std::error_code ignored;
  std::filesystem::create_directories(pathFromUtf8(masksFolder), ignored);

  // Up comes from the poses as given, before any correction. The same up is later passed to the
  // alignment and to the view cameras, which must agree on it.
  std::vector<E57File::Pose> poses;
  for (const E57File::Image& panorama : panoramas) poses.push_back(panorama.pose);
  const Up3 up = panoramaUp(poses);
  report("Lining the panoramas up with the scan", std::nullopt);
  const PanoramaAlignment alignment = alignPanoramaToScan(file, cloud, panoramas, up);
  if (alignment.changes()) {
    char text[256];
    std::string description;
    if (alignment.level) {
      std::snprintf(text, sizeof text, "level, though their poses tilt up to %.1f\xC2\xB0", alignment.tilt);
      description = text;
    }
    if (alignment.turn != 0.0) {
      std::snprintf(text, sizeof text, "turned %.1f\xC2\xB0 about their up", alignment.turn);
      description += (description.empty() ? "" : " and ") + std::string(text);
    }
    // The buffer can be reused here because description already holds copies of the earlier texts.
    std::snprintf(text, sizeof text, ": the scan's colours match them %.2f so, %.2f by their poses as given", alignment.score,
                  alignment.scoreAsGiven);
    info(0, "The panoramas are read " + description + text);
  }
  if (coverage < 0.99)
    info(0, "The panoramas cover " + std::to_string(std::lround(coverage * 180)) +
                "\xC2\xB0 from straight up, not 180\xC2\xB0: what is below them is left out of the views' training");

  // Drops whatever the caller's record held, so views of an earlier run cannot mix with these.
  record = ScanRecord{};
  std::vector<PanoramaViewEntry> entries;
  // One counter per cell of the mask grid, shared by the panoramas and added to as each is
  // finished.
  std::vector<std::int32_t> operatorCounts(static_cast<std::size_t>(kScanMaskWidth) * kScanMaskHeight, 0);
  std::size_t withPerson = 0;
  const std::size_t count = panoramas.size();
  for (std::size_t i = 0; i < count; ++i) {
    checkCancel();
    report("Re-projecting panorama " + std::to_string(i + 1) + "/" + std::to_string(count),
           static_cast<double>(i) / static_cast<double>(count));
    const std::optional<gs::RGB8Image> decoded = decodedPicture(file, panoramas[i]);
    // A skipped panorama still uses up its number, so the numbers in file names keep matching
    // positions in the scan: the fifth panorama gives f00005 even if the fourth is missing.
    if (!decoded) {
      info(2, panoramas[i].name + " could not be decoded \xE2\x80\x94 left out");
      continue;
    }
    // Sampled as padded to a whole sphere: a wide picture's padded copy would be several times its size.
    const std::int32_t rows = paddedPanoramaHeight(*decoded, panoramaCoverage(panoramas[i]));
    const E57File::Pose pose = alignment.apply(panoramas[i].pose, up);
    // Starts at zero for each panorama and gathers the person from its views, so the counters are
    // raised once per panorama and not once per view.
    ScanMaskGrid personGrid(static_cast<std::size_t>(kScanMaskWidth) * kScanMaskHeight, 0);
    for (const ScanViewSettings::View& view : settings.views) {
      const PanoramaViewCamera camera = panoramaViewPose(pose, view.yaw, view.pitch, up);
      // Within this loop the name file means the view's file name and hides the E57 file declared
      // above.
      char file[64];
      std::snprintf(file, sizeof file, "f%05zu_%s.jpg", i + 1, view.name.c_str());
      const std::string path = utf8FromPath(pathFromUtf8(outDir) / file);
      const gs::RGB8Image picture = reprojectEquirect(*decoded, camera.m, size, settings.fieldOfView, rows);
      if (!gs::writeJpeg(path, picture, settings.jpegQuality))
        throw IngestError("Could not write " + path + " (disk full?)");
      result.frames.push_back(path);
      // The key is the view's recorded name without its extension. Placement looks for masks under
      // that same name, so the two must change together.
      entries.push_back({namePrefix + stripExtension(file), camera.m});
      // The operator stands in a similar place around the scanner in many panoramas.
      if (personModel) {
        if (const auto person = personModel->maskImage(picture)) {
          ++withPerson;
          writeMask(*person, size, size, masksFolder + "/" + entries.back().key + ".png");
          projectMaskOntoPanorama(*person, size, camera.m, settings.fieldOfView, personGrid);
        }
      }
      // Stored as world-to-camera with w first, the order in which placement hands the four
      // numbers back to the quaternion conversion.
      const depth::Quaternion q = depth::quaternionFromRotation(camera.rotation);
      record.views.push_back({namePrefix + file, panoramas[i].name, {q.w, q.x, q.y, q.z},
                              {camera.translation.x, camera.translation.y, camera.translation.z}});
    }
    for (std::size_t cell = 0; cell < personGrid.size(); ++cell) operatorCounts[cell] += personGrid[cell];
  }
  const ScanMaskGrid combined = combineScanMasks(scanner, operatorCounts, static_cast<int>(count), coverage);
  writeScanViewMasks(combined, entries, masksFolder, size, settings.fieldOfView, progress,
                     [&] { return cancel && cancel->load(); });
  std::size_t masked = 0;
  // Counts the mask files on disk, so a view with both an operator mask and a scanner mask counts
  // once. The error argument keeps a failed lookup from throwing.
  for (const PanoramaViewEntry& entry : entries) {
    std::error_code error;
    masked += std::filesystem::is_regular_file(pathFromUtf8(masksFolder + "/" + entry.key + ".png"), error);
  }
  // Reached without frames when no panorama could be decoded or when no views were asked for.
  if (result.frames.empty()) throw IngestError("Frame extraction produced no images.");

  record.source = e57Path;
  record.cloud = static_cast<std::int32_t>(cloud);
  record.size = size;
  record.focal = fx;
  record.up = std::array<double, 3>{up[0], up[1], up[2]};
  // The views share one size and angle, so one pinhole camera describes them; its centre is half
  // the size, 700 for 1400 pixels.
  KnownIntrinsics intrinsics;
  intrinsics.cameraModel = "PINHOLE";
  intrinsics.fx = intrinsics.fy = fx;
  intrinsics.cx = intrinsics.cy = size / 2.0;
  result.intrinsics = intrinsics;
  result.summary = std::to_string(result.frames.size()) + " views from " + std::to_string(count) + " panoramas";
  info(0, "Produced " + result.summary + ", each placed by the scan");
  if (masked > 0)
    info(0, std::to_string(masked) + " of the views leave out what is not the scene: " +
                (scanner ? "the scanner's own parts and blind spot, " : "") +
                (withPerson > 0 ? "its operator, " : "") + "and what lies below the panoramas");
  return result;
}

}  // namespace vesk
