/*
 * Empties the frames folder, hands the input to the importer or extractor for its kind, and then,
 * for footage, drops the blurriest frames. Frames are grouped by the view tag in their file names
 * and each group is scored separately, so one direction is never measured against another.
 * Rejected files are deleted from disk, and the result's frame list and summary are rewritten to
 * match. Cancelling is checked after extraction and after each scored group, and ends the run with
 * an IngestError.
 */
#include "ingest/frame_extractor.h"

#include "core/log_store.h"
#include "core/text.h"
#include "ingest/frame_naming.h"
#include "core/ingest_error.h"
#include "ingest/sharpness.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace vesk {

namespace {

// The view direction of a frame file name: the part after the last "_" of the name without its
// extension when that begins with "v" or "lens" (v03, vup, lens1); empty otherwise.
std::string frameViewTag(const std::string& fileName) {
  const std::string stem = stripExtension(fileName);
  const std::size_t underscore = stem.rfind('_');
  if (underscore == std::string::npos) return {};
  const std::string tag = stem.substr(underscore + 1);
  // rfind with position 0 is a prefix test. f00002_v03.jpg gives "v03", while f00001.jpg has no
  // underscore and gives the empty tag.
  if (tag.rfind("v", 0) == 0 || tag.rfind("lens", 0) == 0) return tag;
  return {};
}

constexpr int kSmallestJudgedGroup = 9;
constexpr double kLargestRejectedShare = 0.4;

}  // namespace

FrameExtractor::FrameExtractor(LogStore* log, std::string ffmpegLocation,
                               const std::atomic<bool>* cancel)
    : log(log), ffmpegLocation(std::move(ffmpegLocation)), cancel(cancel) {}

void FrameExtractor::info(const std::string& text) const {
  if (log) log->add(0, text);
}

void FrameExtractor::warn(const std::string& text) const {
  if (log) log->add(2, text);
}

ExtractionResult FrameExtractor::extract(const std::string& input, InputKind kind,
                                         const IngestSettings& settings,
                                         const std::string& outDir,
                                         const ExtractionProgress& progress, int targetFrames,
                                         std::map<std::string, double>* frameTimes) {
  const std::filesystem::path outPath = pathFromUtf8(outDir);
  std::error_code ignored;
  // Everything already in outDir is lost here. A failed removal is not reported, and
  // create_directories accepts a folder that still exists, so only a folder that cannot be made
  // stops the run.
  std::filesystem::remove_all(outPath, ignored);
  std::error_code error;
  std::filesystem::create_directories(outPath, error);
  if (error) throw IngestError("Could not create " + outDir + ": " + error.message());

  if (targetFrames < 1) targetFrames = settings.targetFrameCount;

  std::error_code statusError;
  const bool folderInput = std::filesystem::is_directory(pathFromUtf8(input), statusError);
  ExtractionResult result;
  bool photoFolderOf360 = false;
  switch (kind) {
    case InputKind::Images: result = importPhotos(input, outDir, settings, progress); break;
    case InputKind::Video360:
      result = extractVideo(input, outDir, settings, progress, true, targetFrames);
      break;
    case InputKind::DualFisheye:
      // A dual-fisheye input is either a folder of photos or a single clip; only the clip fills
      // frameTimes.
      if (folderInput) {
        result = extractInspPhotos(input, outDir, settings, progress);
        photoFolderOf360 = true;
      } else {
        result = extractFisheye(input, outDir, settings, progress, targetFrames, frameTimes);
      }
      break;
    case InputKind::Photos360:
      result = extract360Photos(input, outDir, settings, progress);
      photoFolderOf360 = true;
      break;
    case InputKind::Video:
    default: result = extractVideo(input, outDir, settings, progress, false, targetFrames); break;
  }

  // Tested before the empty check, so a cancelled run that has no frames yet reports the
  // cancelling and not a lack of images.
  if (cancelled()) throw IngestError("Cancelled");
  if (result.frames.empty()) throw IngestError("Frame extraction produced no images.");
  if (photoFolderOf360) return result;
  if (!settings.blurRejection || kind == InputKind::Images ||
      result.frames.size() < static_cast<std::size_t>(kSmallestJudgedGroup))
    return result;

  if (progress) progress("Scoring frame sharpness", std::nullopt);
  std::map<std::string, std::vector<std::string>> groups;
  // An ordinary video has untagged names, so all its frames fall into one group under the empty
  // tag.
  for (const std::string& frame : result.frames) groups[frameViewTag(fileNameOf(frame))].push_back(frame);

  const int total = static_cast<int>(result.frames.size());
  int done = 0;
  std::vector<std::string> kept;
  std::vector<std::string> rejected;
  std::vector<double> medians;
  for (const auto& [tag, frames] : groups) {
    // The earlier size check covers the total only: five directions of 8 frames pass it with 40,
    // yet each is kept whole here.
    if (frames.size() < static_cast<std::size_t>(kSmallestJudgedGroup)) {
      kept.insert(kept.end(), frames.begin(), frames.end());
    } else {
      // scoreGroup counts within its own group, so the frames of earlier groups are added: with
      // two groups of 50, the tenth frame of the second reports 60/100.
      const int before = done;
      const BlurVerdict verdict = scoreGroup(
          frames, settings.blurThreshold, kLargestRejectedShare,
          [&](int scored, int) {
            if (progress)
              progress("Scoring sharpness " + std::to_string(before + scored) + "/" +
                           std::to_string(total),
                       static_cast<double>(before + scored) / total);
          },
          cancel);
      // Must come before the verdict is used. Files are deleted only after the loop, so cancelling
      // during any group leaves every extracted frame on disk.
      if (cancelled()) throw IngestError("Cancelled");
      kept.insert(kept.end(), verdict.kept.begin(), verdict.kept.end());
      rejected.insert(rejected.end(), verdict.rejected.begin(), verdict.rejected.end());
      medians.push_back(verdict.median);
    }
    done += static_cast<int>(frames.size());
  }

  if (rejected.empty()) {
    info("No frames fell below the blur threshold");
    return result;
  }
  for (const std::string& frame : rejected) removeFile(frame);
  std::sort(medians.begin(), medians.end());
  // Used for the log line only. There is at least one median, since a rejected frame comes from a
  // scored group; with an even number the upper middle one is taken.
  const double median = medians[medians.size() / 2];
  const std::string directions =
      groups.size() == 1
          ? ")"
          : ", each of " + std::to_string(groups.size()) + " directions judged on its own)";
  info("Rejected " + std::to_string(rejected.size()) + " blurry frames (median score " +
       formatFixed(median, 1) + directions);
  // The kept frames were gathered group by group; sorting by path mixes the directions again.
  std::sort(kept.begin(), kept.end());
  result.frames = std::move(kept);
  // The count is read before the next statement moves the list away.
  result.summary += " (" + std::to_string(rejected.size()) + " blurry rejected)";
  result.rejected = std::move(rejected);
  return result;
}

}  // namespace vesk
