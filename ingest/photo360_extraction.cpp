/*
 * Turns a folder of still photos into frames for a camera solve, in one of two ways. Panoramas are
 * re-projected into flat square views that all share one pinhole camera, while two-lens pictures
 * are cut down the middle into a frame per lens with starting fisheye intrinsics. Both ways take
 * the photos one after another, leave out those that cannot be decoded with a warning, and throw
 * when no frame came out. Frames are numbered by the photo's place in the list, so a photo left
 * out leaves a gap instead of renumbering the rest.
 */
#include "ingest/frame_extractor.h"

#include "core/ingest_error.h"
#include "core/text.h"
#include "files/image_io.h"
#include "files/image_resize.h"
#include "ingest/equirect_reprojection.h"
#include "ingest/frame_naming.h"
#include "ingest/input_classification.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>

namespace vesk {

ExtractionResult FrameExtractor::extract360Photos(const std::string& input,
                                                  const std::string& outDir,
                                                  const IngestSettings& settings,
                                                  const ExtractionProgress& progress) {
  std::vector<std::string> photos;
  for (const std::string& path : listMediaFiles(input, false)) {
    int width = 0;
    int height = 0;
    // The height test guards the division. 4000 × 1990 gives 2.01 and passes, 4000 × 1970 gives
    // 2.03 and does not; files of another shape are passed over without a warning.
    if (gs::imageSize(path, width, height) && height > 0 &&
        std::fabs(static_cast<double>(width) / height - 2.0) < 0.02)
      photos.push_back(path);
  }
  if (photos.empty())
    throw IngestError("No 360 photos (2:1 equirectangular images) in " + input);

  const std::vector<SphereView> views = viewNames(settings);
  // The side is made even and kept at 256 or more: 1025 becomes 1024, 100 becomes 256.
  const int side = std::max(256, settings.viewResolution - settings.viewResolution % 2);
  const int count = static_cast<int>(photos.size());
  info("360 photos: " + std::to_string(count) + ", re-projected into " +
       std::to_string(views.size()) + " views each at " + std::to_string(side) + "\xC3\x97" +
       std::to_string(side) + ", " + formatFixed(settings.fieldOfView, 0) + "\xC2\xB0 FOV");
  const int quality = jpegQualityFromQscale(settings.jpegQuality);
  const std::filesystem::path folder = pathFromUtf8(outDir);

  ExtractionResult result;
  for (int k = 0; k < count; ++k) {
    // Checked once per photo, so a photo already begun gets all its views. Views written earlier
    // stay in the folder.
    if (cancelled()) throw IngestError("Cancelled");
    if (progress)
      progress("Re-projecting photo " + std::to_string(k + 1) + "/" + std::to_string(count),
               static_cast<double>(k) / count);
    const std::string& photo = photos[static_cast<std::size_t>(k)];
    const std::optional<gs::RGB8Image> panorama = gs::readImage(photo, true);
    if (!panorama) {
      warn(fileNameOf(photo) + " could not be read \xE2\x80\x94 left out");
      continue;
    }
    for (const SphereView& view : views) {
      const gs::RGB8Image picture =
          reprojectEquirect(*panorama, yawPitchRotation(view.yaw, view.pitch), side, settings.fieldOfView);
      const std::string file = utf8FromPath(folder / frameFileName(k + 1, view.tag));
      // A write failure ends the whole run, unlike an unreadable photo, which costs only its own
      // views.
      if (!gs::writeJpeg(file, picture, quality))
        throw IngestError("Could not write the 360 view " + file + ".");
      result.frames.push_back(file);
    }
  }
  if (result.frames.empty()) throw IngestError("Frame extraction produced no images.");
  // One set of intrinsics holds for all the views, since they share the same side and field of
  // view whatever the size of their panorama.
  result.intrinsics = pinholeForFov(side, settings.fieldOfView);
  result.summary = std::to_string(result.frames.size()) + " views from " + std::to_string(count) +
                   " 360 photos";
  info("Produced " + result.summary);
  return result;
}

ExtractionResult FrameExtractor::extractInspPhotos(const std::string& input,
                                                   const std::string& outDir,
                                                   const IngestSettings& settings,
                                                   const ExtractionProgress& progress) {
  const std::vector<std::string> photos = listInspPhotos(input);
  if (photos.empty()) throw IngestError("No Insta360 photos (.insp) in " + input);
  const int quality = jpegQualityFromQscale(settings.jpegQuality);
  const std::filesystem::path folder = pathFromUtf8(outDir);
  const int count = static_cast<int>(photos.size());
  int lensSide = 0;

  ExtractionResult result;
  for (int k = 0; k < count; ++k) {
    if (cancelled()) throw IngestError("Cancelled");
    if (progress)
      progress("Splitting photo " + std::to_string(k + 1) + "/" + std::to_string(count),
               static_cast<double>(k) / count);
    const std::string& photo = photos[static_cast<std::size_t>(k)];
    const std::vector<std::uint8_t> bytes = gs::readFileBytes(photo);
    std::optional<gs::RGB8Image> picture;
    // The decoder is given bytes and no name, so the .insp ending plays no part. An empty file
    // leaves picture unset and is warned about below like any other failure.
    if (!bytes.empty()) picture = gs::decodeImage(bytes.data(), static_cast<int>(bytes.size()));
    // Two square pictures side by side are twice as wide as high, with two pixels of slack: at a
    // height of 3040, a width of 6078 still passes.
    if (!picture || picture->width < 2 * picture->height - 2) {
      warn(fileNameOf(photo) + " is not two fisheye pictures side by side \xE2\x80\x94 left out");
      continue;
    }
    // Integer division: with an odd width the last column belongs to neither lens.
    const int half = picture->width / 2;
    for (int lens = 0; lens < 2; ++lens) {
      gs::RGB8Image part;
      part.width = half;
      part.height = picture->height;
      part.pixels.resize(static_cast<std::size_t>(half) * picture->height * 3);
      for (int row = 0; row < picture->height; ++row) {
        // Rows are stored across both lenses, so the second lens starts half a row in. At 6080
        // wide, row 1 of lens 1 begins at byte (6080 + 3040) × 3 = 27360.
        const auto from = picture->pixels.begin() +
                          (static_cast<std::ptrdiff_t>(row) * picture->width + lens * half) * 3;
        std::copy(from, from + half * 3,
                  part.pixels.begin() + static_cast<std::ptrdiff_t>(row) * half * 3);
      }
      // Only ever shrinks, and a limit of 0 means none. The height follows the same ratio: a 3040
      // × 3040 half under a limit of 2048 becomes 2048 × 2048.
      if (settings.maxDimension > 0 && settings.maxDimension < half)
        part = gs::resizeImage(part, settings.maxDimension,
                               std::max(1, picture->height * settings.maxDimension / half));
      lensSide = std::max(lensSide, std::min(part.width, part.height));
      const std::string file =
          utf8FromPath(folder / frameFileName(k + 1, "lens" + std::to_string(lens)));
      if (!gs::writeJpeg(file, part, quality))
        throw IngestError("Could not write the frame " + file + ".");
      result.frames.push_back(file);
    }
  }
  if (result.frames.empty()) throw IngestError("Frame extraction produced no images.");
  // Has to wait for the loop, because lensSide is the largest shorter side among the frames as
  // written, after any shrinking.
  result.lensIntrinsics = fisheyeIntrinsics(lensSide, settings.fisheyeFieldOfView);
  result.lensSize = lensSide;
  info("Split " + std::to_string(count) +
       " Insta360 photos into a frame per lens \xE2\x80\x94 fisheye lens assumed " +
       formatFixed(settings.fisheyeFieldOfView, 0) + "\xC2\xB0, starting focal " +
       formatFixed(result.lensIntrinsics->fx, 0) + "px (COLMAP refines it)");
  result.summary = std::to_string(result.frames.size()) + " lens frames from " +
                   std::to_string(count) + " Insta360 photos";
  return result;
}

}  // namespace vesk
