/*
 * Turns a path into the inputs found there, each with a kind. For a folder, inputsAt looks for an
 * FJD capture, then E57 scans, then .insp photos, then ordinary photos and videos, and the first
 * match decides what else is gathered. The listings share one recursive walk that returns sorted
 * paths. Videos get their kind from a probe, photo folders from the shape of sampled images.
 * resolveInput instead takes one path with an optional kind text, and the functions after it
 * answer questions about finished inputs.
 */
#include "ingest/input_classification.h"

#include "core/e57_index.h"
#include "core/fjd_capture.h"
#include "core/fjd_data_file.h"
#include "core/nimbrel_capture.h"
#include "core/text.h"
#include "files/image_io.h"
#include "ingest/video_info.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace vesk {

namespace {

// Changes ASCII letters only, whatever the locale, so the bytes of other UTF-8 characters stay
// intact.
std::string lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The names of a capture's own clips, from its data file; unknown while the data is packed.
std::optional<std::vector<std::string>> fjdCaptureVideoNames(const std::string& capture) {
  if (endsWith(lowered(fileNameOf(capture)), ".las.tgz")) return std::nullopt;
  const std::string data =
      endsWith(lowered(fileNameOf(capture)), ".fjdata") ? capture : FJDCapture::siblingPath(capture, "fjdata");
  const std::optional<std::vector<std::string>> videos = FJDCapture::capturedVideos(data);
  if (!videos) return std::nullopt;
  std::vector<std::string> names;
  // Reduced to leaf names because inputsAt compares them with the bare file names of the videos it
  // lists.
  for (const std::string& entry : *videos) names.push_back(FJDCapture::leafName(entry));
  return names;
}

bool isPhoneCapture(const fs::path& folder) {
  try {
    return NimbrelCapture::isCapture(utf8FromPath(folder));
  } catch (const std::exception&) {
    // A folder that cannot be examined counts as an ordinary one, so the listing goes on.
    return false;
  }
}

bool isPhoneFrameKind(const std::string& name) { return NimbrelCapture::isFrameKind(name); }

bool holdsProject(const fs::path& folder) {
  std::error_code error;
  return fs::is_regular_file(folder / "project.json", error);
}

// The walk shared by the listings: hidden names and project folders are never entered, and
// with phoneRule the parts of a phone capture other than its frames are left out too.
template <typename Keep>
std::vector<std::string> walk(const std::string& folder, bool phoneRule, const Keep& keep) {
  std::vector<std::string> found;
  fs::path root;
  try {
    root = pathFromUtf8(folder);
  } catch (const std::system_error&) {
    return found;
  }
  // Phone captures met so far. The iterator yields a folder before its contents, so a capture is
  // recorded here before its children are looked up by their parent path.
  std::set<fs::path> phoneCaptures;
  if (phoneRule && isPhoneCapture(root)) phoneCaptures.insert(root.lexically_normal());

  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  // An error ends the walk without throwing, and the paths found up to then are still returned.
  for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    const fs::directory_entry& entry = *it;
    std::error_code typeError;
    const bool isFolder = entry.is_directory(typeError);
    std::string name;
    std::string path;
    try {
      name = utf8FromPath(entry.path().filename());
      path = utf8FromPath(entry.path());
    } catch (const std::system_error&) {
      if (isFolder) it.disable_recursion_pending();
      continue;  // a name that is not UTF-8 cannot become an input
    }
    // Only entries below the root are tested, so a hidden folder that is itself passed in is still
    // listed. The same holds for a root with a project.json.
    if (name.rfind('.', 0) == 0) {
      // Skipping the entry alone would still let the iterator descend into the folder; recursion
      // has to be switched off before the next increment.
      if (isFolder) it.disable_recursion_pending();
      continue;
    }
    // Applies to the direct children of a capture. What lies deeper inside an admitted frame
    // folder has another parent and passes.
    if (phoneRule && phoneCaptures.count(entry.path().parent_path().lexically_normal()) &&
        !isPhoneFrameKind(name)) {
      if (isFolder) it.disable_recursion_pending();
      continue;
    }
    if (isFolder) {
      if (holdsProject(entry.path()))
        it.disable_recursion_pending();
      else if (phoneRule && isPhoneCapture(entry.path()))
        phoneCaptures.insert(entry.path().lexically_normal());
      continue;
    }
    if (entry.is_regular_file(typeError) && keep(path)) found.push_back(path);
  }
  // Directory order is unspecified; sorting makes the listings repeatable, and with them the photo
  // sampling and the choice between equal scans.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

const std::vector<std::string>& imageExtensions() {
  // Entries are lower case with the dot, the form lowerExtension returns.
  static const std::vector<std::string> kList = {".jpg", ".jpeg", ".png", ".bmp",  ".tga",
                                                 ".tif", ".tiff", ".webp", ".heic", ".heif"};
  return kList;
}

const std::vector<std::string>& videoExtensions() {
  static const std::vector<std::string> kList = {".mp4", ".mov",  ".m4v",  ".mkv", ".avi",
                                                 ".webm", ".mts", ".m2ts", ".insv", ".360",
                                                 ".wmv", ".mpg",  ".mpeg"};
  return kList;
}

std::string lowerExtension(std::string_view utf8Path) {
  // The bytes go to the path as they are: the extension is only compared, never opened.
  return lowered(fs::path(std::string(utf8Path)).extension().string());
}

bool isVideoFile(std::string_view utf8Path) {
  return contains(videoExtensions(), lowerExtension(utf8Path));
}

std::vector<std::string> listMediaFiles(const std::string& folder, bool videos) {
  return walk(folder, true, [&](const std::string& path) {
    return videos ? isVideoFile(path) : contains(imageExtensions(), lowerExtension(path));
  });
}

std::vector<std::string> listFilesWithExtensions(const std::string& folder,
                                                 const std::vector<std::string>& extensions) {
  // Without the phone rule, so files in every part of a phone capture can be found.
  return walk(folder, false, [&](const std::string& path) {
    return contains(extensions, lowerExtension(path));
  });
}

std::vector<std::string> listInspPhotos(const std::string& folder) {
  // This extension is not in imageExtensions, so listMediaFiles never returns these photos.
  return listFilesWithExtensions(folder, {".insp"});
}

bool isEquirectPhotoFolder(const std::string& folder) {
  const std::vector<std::string> photos = listMediaFiles(folder, false);
  if (photos.empty()) return false;
  // Samples the folder evenly to avoid opening every photo: up to 20 photos are all read, while 50
  // give a step of 2 and 25 samples.
  const std::size_t step = photos.size() <= 20 ? 1 : photos.size() / 20;
  std::size_t samples = 0;
  std::size_t wide = 0;
  for (std::size_t i = 0; i < photos.size(); i += step) {
    ++samples;
    int width = 0;
    int height = 0;
    // 5760 × 2880 has the ratio 2.0 and counts as wide; 6000 × 4000 with 1.5 does not. An image
    // whose size cannot be read still counts as a sample, and so against the folder.
    if (gs::imageSize(photos[i], width, height) && height > 0 &&
        std::fabs(static_cast<double>(width) / height - 2.0) < 0.02)
      ++wide;
  }
  // At least four fifths must be wide, tested in whole numbers: of 25 samples, 20 are enough (100
  // >= 100) and 19 are not.
  return 5 * wide >= 4 * samples;
}

InputKind videoKindOf(const std::string& path) {
  const std::optional<VideoInfo> info = tryProbeVideo(path);
  // A file that cannot be probed is still called a video, so a kind is always returned.
  if (!info) return InputKind::Video;
  // squarePair wins when the probe sets both flags.
  if (info->squarePair) return InputKind::DualFisheye;
  if (info->looksEquirect) return InputKind::Video360;
  return InputKind::Video;
}

std::vector<InputSource> inputsAt(const std::string& path) {
  std::vector<InputSource> inputs;
  std::error_code error;
  const fs::path where = pathFromUtf8(path);
  if (fs::is_directory(where, error)) {
    if (const std::optional<std::string> capture = FJDCapture::findInFolder(path)) {
      inputs.push_back({*capture, InputKind::Scan});
      const std::optional<std::vector<std::string>> ownClips = fjdCaptureVideoNames(*capture);
      for (const std::string& video : listMediaFiles(path, true)) {
        // The capture's own clips are already part of the scan and must not become inputs again.
        // When their names are unknown, every .insv is taken for one of them.
        if (ownClips ? contains(*ownClips, fileNameOf(video)) : lowerExtension(video) == ".insv")
          continue;
        inputs.push_back({video, videoKindOf(video)});
      }
      return inputs;
    }
    const std::vector<std::string> scans = listFilesWithExtensions(path, {".e57"});
    if (!scans.empty()) {
      // Only one scan becomes an input, the one with the most panoramas. The comparison is strict,
      // so counts of 0, 12 and 12 choose the second file, the first in path order with 12.
      std::string chosen = scans.front();
      std::uint64_t most = countE57Panoramas(chosen);
      for (std::size_t i = 1; i < scans.size(); ++i) {
        const std::uint64_t count = countE57Panoramas(scans[i]);
        if (count > most) {
          most = count;
          chosen = scans[i];
        }
      }
      inputs.push_back({chosen, InputKind::Scan});
      for (const std::string& video : listMediaFiles(path, true))
        inputs.push_back({video, videoKindOf(video)});
      // The folder itself can be added twice here, once for each kind of photo it holds.
      if (!listInspPhotos(path).empty()) inputs.push_back({path, InputKind::DualFisheye});
      if (isEquirectPhotoFolder(path)) inputs.push_back({path, InputKind::Photos360});
      return inputs;
    }
    // These photos take the whole folder: ordinary photos and videos beside them are not listed.
    if (!listInspPhotos(path).empty()) return {{path, InputKind::DualFisheye}};
    // Photos go in ahead of the videos, which matters to startsWithVideo because it looks at the
    // first input only.
    if (!listMediaFiles(path, false).empty())
      inputs.push_back(
          {path, isEquirectPhotoFolder(path) ? InputKind::Photos360 : InputKind::Images});
    for (const std::string& video : listMediaFiles(path, true))
      inputs.push_back({video, videoKindOf(video)});
    // A folder with nothing usable still gives one input, so the returned list is never empty.
    if (inputs.empty()) inputs.push_back({path, InputKind::Images});
    return inputs;
  }

  const std::string extension = lowerExtension(path);
  if (FJDCapture::isCaptureFile(path) || extension == ".e57" || extension == ".las")
    return {{path, InputKind::Scan}};
  const std::string exact = where.extension().string();
  // One photo stands for its folder, as an ordinary image does at the end.
  if (exact == ".insp" || exact == ".INSP")
    return {{utf8FromPath(where.parent_path()), InputKind::DualFisheye}};
  if (isVideoFile(path)) return {{path, videoKindOf(path)}};
  // A file of unknown type is tried as a video; videoInputProblem then says why it cannot be.
  if (!isImageFile(path)) return {{path, InputKind::Video}};
  return {{utf8FromPath(where.parent_path()), InputKind::Images}};
}

InputSource resolveInput(const std::string& path, const std::string& kindText) {
  const fs::path absolute = fs::absolute(pathFromUtf8(path));
  InputSource input{utf8FromPath(absolute), InputKind::Images};
  if (!kindText.empty()) {
    // An explicit kind wins without any probing; text that is not a known kind falls back to
    // Images.
    if (!parseInputKind(kindText, input.kind)) input.kind = InputKind::Images;
    return input;
  }
  std::error_code error;
  // Without a kind text a folder stays Images, and anything else is probed, even a path that does
  // not exist, which then becomes Video.
  if (!fs::is_directory(absolute, error)) input.kind = videoKindOf(input.path);
  return input;
}

std::optional<std::string> videoInputProblem(const InputSource& input) {
  // No value means there is nothing to report. Other kinds pass unchecked, and so does a path that
  // is not a regular file.
  if (input.kind != InputKind::Video && input.kind != InputKind::Video360) return std::nullopt;
  std::error_code error;
  if (!fs::is_regular_file(pathFromUtf8(input.path), error)) return std::nullopt;
  const std::string name = fileNameOf(input.path);
  if (FJDCapture::isRawData(input.path)) return FJDCapture::rawDataMessage(name);
  const std::string extension = lowerExtension(input.path);
  // Accepted when opened directly, though absent from videoExtensions, so folder listings leave
  // such files out.
  for (const char* passed : {".lrv", ".3gp", ".flv", ".mxf", ".ts"})
    if (extension == passed) return std::nullopt;
  if (isVideoFile(input.path)) return std::nullopt;
  return name +
         " is not a file Quillane reads. Open photos, a video, an E57 lidar scan, or an FJD "
         "capture's folder.";
}

bool startsWithVideo(const std::vector<InputSource>& inputs) {
  // An empty list counts as starting with a video.
  if (inputs.empty()) return true;
  const InputKind kind = inputs.front().kind;
  return kind == InputKind::Video || kind == InputKind::Video360 ||
         kind == InputKind::DualFisheye;
}

bool isFjdCapture(const InputSource& input) {
  // The kind alone is not enough, since .e57 and .las files are scans too.
  return input.kind == InputKind::Scan && FJDCapture::isCaptureFile(input.path);
}

bool isDualFisheyeInput(const InputSource& input) {
  // An FJD capture counts as dual fisheye although its own kind is Scan.
  return input.kind == InputKind::DualFisheye || isFjdCapture(input);
}

}  // namespace vesk
