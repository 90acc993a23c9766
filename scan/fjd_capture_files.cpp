/*
 * Finds the data, points and video of a capture from whichever of its files was chosen, and names
 * them for display. The strict route settles the data and points paths, unpacks the archive if
 * they are absent, reads the data for its video entry and then looks for that video; the order
 * matters because the entry is known only once the data is on disk. The display route unpacks
 * nothing and throws no error for a missing part: it lists what it can read or find in the folder
 * and remembers the answer.
 */
#include "scan/fjd_capture_files.h"

#include "core/text.h"
#include "scan/fjd_capture_data.h"
#include "scan/tar_gz.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

namespace vesk::FJDCapture {

namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
  // The size test comes first: with a shorter text the unsigned subtraction would wrap to a huge
  // position.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Keeps the trailing separator, so "a/b.las" gives "a/"; a bare file name gives an empty string,
// which the callers replace with "." before searching.
std::string folderOf(const std::string& utf8Path) { return utf8Path.substr(0, utf8Path.size() - fileNameOf(utf8Path).size()); }

std::string joined(const std::string& folder, const std::string& name) {
  return utf8FromPath(pathFromUtf8(folder) / pathFromUtf8(name));
}

}  // namespace

std::optional<std::string> findVideo(const std::string& entry, const std::string& utf8Folder) {
  const std::size_t slash = entry.find_last_of("/\\");
  // Both separators count on every platform, so "clips\one.insv" and "clips/one.insv" both give
  // "one.insv".
  const std::string name = slash == std::string::npos ? entry : entry.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  try {
    std::filesystem::path folder = pathFromUtf8(utf8Folder);
    // Left as "dir/", its parent_path() would be dir again and the real parent would go
    // unsearched.
    if (!folder.has_filename()) folder = folder.parent_path();  // "dir/" names dir itself
    for (const std::filesystem::path& candidate : {folder / pathFromUtf8(name), folder.parent_path() / pathFromUtf8(name)})
      if (isRegularFile(utf8FromPath(candidate))) return utf8FromPath(candidate);
  } catch (const std::system_error&) {
  }
  return std::nullopt;
}

Files files(const std::string& utf8Path, const std::string& destination) {
  const std::string chosen = leafName(utf8Path);
  const std::string folder = folderOf(utf8Path);
  Files parts;
  const std::string low = lowered(chosen);
  if (endsWith(low, ".las.tgz")) {
    // Drops the 8 characters of ".las.tgz" from the name in its own case, so "Scan1.LAS.TGZ" gives
    // "Scan1"; the lowered copy serves only for the test.
    const std::string stem = chosen.substr(0, chosen.size() - 8);
    parts.dataPath = joined(destination, stem + ".fjdata");
    parts.pointsPath = joined(destination, stem + ".las");
    // Parts already in the destination are used again; when either is absent, the archive is
    // extracted for both.
    if (!isRegularFile(parts.dataPath) || !isRegularFile(parts.pointsPath))
      TarGz::extract(utf8Path, destination, [](const std::string& name) {
        return endsWith(name, ".fjdata") || isPointsLasName(name);
      });
  } else {
    parts.dataPath = endsWith(low, ".fjdata") ? utf8Path : siblingPath(utf8Path, "fjdata");
    parts.pointsPath = siblingPath(parts.dataPath, "las");
    const std::string archive = siblingPath(parts.dataPath, "las.tgz");
    // Points lying beside the data win over the archive. Only the points are taken out of it,
    // because the data is expected beside the chosen file; the points path then moves to the
    // destination.
    if (!isRegularFile(parts.pointsPath) && isRegularFile(archive)) {
      TarGz::extract(archive, destination, [](const std::string& name) { return isPointsLasName(name); });
      parts.pointsPath = joined(destination, leafName(parts.pointsPath));
    }
  }
  if (!isRegularFile(parts.dataPath))
    throw Failure(leafName(parts.dataPath) +
                  " is missing: it holds the scanner's trajectory, which the video is placed by. It comes with the "
                  "points, in the .las.tgz.");
  if (!isRegularFile(parts.pointsPath))
    throw Failure(leafName(parts.pointsPath) + " is missing: the scan's points. They come in the .las.tgz.");
  const Data data = readData(parts.dataPath);
  if (data.videoList.empty()) throw Failure(noVideoTimeMessage(leafName(parts.dataPath)));
  // The search starts from the chosen file's folder, not the destination, which receives only
  // unpacked parts. Only the first listed video is looked for.
  const std::optional<std::string> video = findVideo(data.videoList.front(), folder.empty() ? "." : folder);
  if (!video)
    throw Failure(leafName(data.videoList.front()) + ", the scan's video, is not beside " + chosen +
                  ". Copy it from the Insta360 into the same folder, and choose the folder.");
  parts.videoPath = *video;
  return parts;
}

std::vector<std::string> describe(const std::string& utf8Path) {
  static std::mutex mutex;
  static std::map<std::string, std::vector<std::string>> cache;
  {
    // The lock covers the lookup and the later store but not the disk work between them, so two
    // threads may work out the same path and the later store stands. An answer is not refreshed
    // when files are added afterwards; a path that is no capture is not stored.
    const std::lock_guard<std::mutex> lock(mutex);
    if (const auto it = cache.find(utf8Path); it != cache.end()) return it->second;
  }
  if (!isCaptureFile(utf8Path)) return {};
  std::vector<std::string> lines;
  std::optional<std::string> video;
  const std::string name = leafName(utf8Path);
  if (endsWith(lowered(name), ".las.tgz")) {
    lines.push_back(name);
  } else {
    const std::string dataPath = endsWith(lowered(name), ".fjdata") ? utf8Path : siblingPath(utf8Path, "fjdata");
    const std::string points = siblingPath(dataPath, "las");
    // Without loose points the archive's name is listed, whether or not that archive exists.
    lines.push_back(isRegularFile(points) ? leafName(points) : leafName(siblingPath(dataPath, "las.tgz")));
    lines.push_back(leafName(dataPath));
    try {
      const Data data = readData(dataPath);
      if (!data.videoList.empty()) video = leafName(data.videoList.front());
    } catch (const std::exception&) {
      // the folder's own clips say which video it is
    }
  }
  if (!video) {
    std::vector<std::string> clips;
    std::error_code error;
    try {
      const std::string folder = folderOf(utf8Path);
      std::filesystem::directory_iterator it(pathFromUtf8(folder.empty() ? "." : folder), error);
      for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        try {
          const std::string clip = utf8FromPath(it->path().filename());
          if (endsWith(lowered(clip), ".insv")) clips.push_back(clip);
        } catch (const std::system_error&) {
        }
      }
    } catch (const std::system_error&) {
    }
    // Directory order is unspecified, so sorting makes the choice repeatable: the first name wins.
    std::sort(clips.begin(), clips.end());
    if (!clips.empty()) video = clips.front();
  }
  lines.push_back(video.value_or("no video found"));
  const std::lock_guard<std::mutex> lock(mutex);
  cache[utf8Path] = lines;
  return lines;
}

}  // namespace vesk::FJDCapture
