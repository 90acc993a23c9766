/*
 * Recognises scanner captures by file name and finds the files that belong together. Names are
 * lowered before most comparisons, so the endings match in any ASCII case, while the path itself
 * keeps its spelling. A .las alone is not enough: its neighbour's path is built from the stem and
 * looked up on disk. Folder search applies the same endings to a sorted list of names, and the two
 * message functions word the refusals.
 */
#include "core/fjd_capture.h"

#include "core/text.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace vesk::FJDCapture {

namespace {
// Compares exact bytes, so callers that want to ignore case lower the text first.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string leafName(std::string_view utf8Path) { return fileNameOf(utf8Path); }

bool isRegularFile(std::string_view utf8Path) {
  try {
    std::error_code ignored;
    // The error code takes failures of the lookup and the catch those of the path conversion; both
    // count as no regular file.
    return std::filesystem::is_regular_file(pathFromUtf8(utf8Path), ignored);
  } catch (const std::system_error&) {
    return false;
  }
}

bool isCaptureFile(std::string_view utf8Path) {
  const std::string name = lowered(fileNameOf(utf8Path));
  if (endsWith(name, ".fjdata") || endsWith(name, ".las.tgz")) return true;
  // The neighbour is looked up with a lower-case extension whatever case the cloud has: Scan1.LAS
  // needs Scan1.fjdata.
  return endsWith(name, ".las") && isRegularFile(siblingPath(utf8Path, "fjdata"));
}

bool isRawData(std::string_view utf8Path) {
  const std::string name = lowered(fileNameOf(utf8Path));
  for (const char* suffix : {".fjdslamp2", ".fjdslamp2.tgz", ".fjdrtk", ".rtcm"})
    if (endsWith(name, suffix)) return true;
  return false;
}

bool isPointsLasName(std::string_view name) { return endsWith(name, ".las") && !endsWith(name, ".trajectory.las"); }

std::string siblingPath(std::string_view utf8Path, std::string_view extension) {
  const std::string name = fileNameOf(utf8Path);
  const std::string low = lowered(name);
  std::string stem = name;
  for (const char* ending : {".las.tgz", ".fjdata", ".las"})
    if (endsWith(low, ending)) {
      stem = name.substr(0, name.size() - std::string_view(ending).size());
      break;
    }
  // The folder part keeps its separator: /a/Scan1.las has a 9-byte name, which leaves "/a/", and
  // "fjdata" gives /a/Scan1.fjdata. A name with none of the endings is kept whole and the
  // extension is appended.
  const std::string_view folder = utf8Path.substr(0, utf8Path.size() - name.size());
  return std::string(folder) + stem + "." + std::string(extension);
}

std::optional<std::string> findInFolder(const std::string& utf8Folder) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::path folder;
  try {
    folder = pathFromUtf8(utf8Folder);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // A folder that cannot be opened sets the error, so the loop is skipped and the result is none.
  // A failure while advancing throws instead, since a partial list could pick the wrong file.
  std::filesystem::directory_iterator it(folder, error);
  for (const std::filesystem::directory_iterator end; !error && it != end;) {
    try {
      const std::string name = utf8FromPath(it->path().filename());
      if (!name.empty() && name[0] != '.') names.push_back(name);
    } catch (const std::system_error&) {
    }
    it.increment(error);
    if (error) throw std::filesystem::filesystem_error("directory_iterator::operator++", error);
  }
  std::sort(names.begin(), names.end());
  // The ending outranks the name: with a.las.tgz and b.fjdata in the folder, b.fjdata is returned.
  for (const char* ending : {".fjdata", ".las.tgz"})
    for (const std::string& name : names)
      if (endsWith(lowered(name), ending)) return utf8FromPath(folder / pathFromUtf8(name));
  return std::nullopt;
}

std::string rawDataMessage(const std::string& name) {
  return name +
         " is the scanner's raw data, which only FJD's software reads. Open the capture's folder instead \xE2\x80\x94 "
         "the .las.tgz and the Insta360 video \xE2\x80\x94 or an E57 exported with its pictures.";
}

std::string pointsOnlyMessage(const std::string& name) {
  return name +
         " holds points only, and a scene trains from pictures. Add the scan's .fjdata and the Insta360 video "
         "filmed on it \xE2\x80\x94 they come off an FJD scanner with the LAS, the first two packed in its .las.tgz "
         "\xE2\x80\x94 or export the scan as an E57 with its pictures.";
}

}  // namespace vesk::FJDCapture
