/*
 * Finds the frames a camera solve left out by taking the names in its database, dropping those
 * with a pose in the chosen model, and keeping those whose file still exists in the frames folder.
 * largestImagesBinFolder picks that model by the size of images.bin. A missing database or model
 * ends the work early with an empty list, while failures during reading become an Error.
 */
#include "files/unplaced_images.h"

#include "platform/error.h"
#include "core/project.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "files/colmap_model.h"
#include "files/colmap_database.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <set>
#include <system_error>

namespace vesk {

namespace {

namespace fs = std::filesystem;

// The error_code overload turns a failed lookup into false instead of an exception.
bool isRegularFile(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// A database name that is absolute or climbs out would name a file outside the frames folder.
bool staysInside(const fs::path& name) {
  if (name.empty() || name.is_absolute() || name.has_root_name() || name.has_root_directory())
    return false;
  for (const fs::path& part : name)
    if (part == "..") return false;
  return true;
}

}  // namespace

// File size stands in for the number of placed images, so no model has to be parsed to choose one.
std::string largestImagesBinFolder(const std::string& folder) {
  const fs::path root = pathFromUtf8(folder);
  uintmax_t best = 0;
  fs::path result;
  std::error_code error;
  if (isRegularFile(root / "images.bin")) {
    const uintmax_t size = fs::file_size(root / "images.bin", error);
    if (!error) {
      best = size;
      result = root;
    }
  }
  fs::directory_iterator entries(root, error);
  if (error) return result.empty() ? std::string() : utf8FromPath(result);
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) break;
    std::error_code entryError;
    if (!entries->is_directory(entryError)) continue;
    const uintmax_t size = fs::file_size(entries->path() / "images.bin", entryError);
    // With >= an images.bin of 0 bytes can still be chosen when nothing larger exists.
    if (!entryError && size >= best) {
      best = size;
      result = entries->path();
    }
  }
  // A failed increment also makes the iterator equal to end, so the loop can finish without
  // reaching its break; the error must be tested again here.
  if (error) throw fs::filesystem_error("directory_iterator::operator++", root, error);
  return result.empty() ? std::string() : utf8FromPath(result);
}

std::vector<std::string> unplacedImageNames(const Project& project) {
  // Works on a copy, so the folder override reaches both path lookups without changing the
  // caller's project.
  Project solved = project;
  if (project.sparse.solver == SolverKind::Speedmap)
    solved.colmapDirOverride = speedmapDir(project.folder);
  const std::string database = databasePath(solved);
  if (!isRegularFile(pathFromUtf8(database))) return {};
  const std::string modelFolder = largestImagesBinFolder(sparseDir(solved));
  if (modelFolder.empty()) return {};

  std::vector<std::string> result;
  try {
    std::set<std::string> placed;
    for (const auto& image : gs::colmap::readReconstruction(modelFolder, false).images) placed.insert(image.name);
    std::vector<ColmapDatabase::Image> seen;
    {
      // The inner scope destroys the database object as soon as its rows are copied, before the
      // file checks begin.
      ColmapDatabase db(database);
      seen = db.images();
    }
    const fs::path frames = pathFromUtf8(framesDir(project.folder));
    for (const ColmapDatabase::Image& image : seen) {
      if (placed.count(image.name)) continue;
      const fs::path name = pathFromUtf8(image.name);
      if (staysInside(name) && isRegularFile(frames / name)) result.push_back(image.name);
    }
  } catch (const std::exception& e) {
    throw Error("Could not list the frames the camera solve left out: " + std::string(e.what()));
  }
  std::sort(result.begin(), result.end(),
            [](const std::string& a, const std::string& b) { return naturalLess(a, b); });
  return result;
}

}  // namespace vesk
