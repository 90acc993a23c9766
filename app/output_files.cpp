/*
 * Probes a fixed set of paths under the project folder on each call, caching nothing, so the
 * answer follows the disk.
 */
#include "app/output_files.h"

#include "core/project_paths.h"
#include "core/text.h"

#include <filesystem>
#include <system_error>

namespace vesk {

std::vector<OutputFile> outputFiles(const std::string& projectFolder) {
  using View = OutputFile::View;
  // The order here is the order of the result.
  const OutputFile candidates[] = {
      {scenePlyPath(projectFolder), View::Splat},  {sceneSplatPath(projectFolder), View::None},
      {sceneGlbPath(projectFolder), View::Mesh},   {colliderPath(projectFolder), View::Mesh},
      {checkpointPath(projectFolder), View::Splat}, {trainingLogPath(projectFolder), View::None}};
  std::vector<OutputFile> files;
  for (const OutputFile& file : candidates) {
    std::error_code error;
    if (std::filesystem::is_regular_file(pathFromUtf8(file.path), error))
      files.push_back(file);
  }
  return files;
}

// Ticks of the file clock since its own epoch: good for telling whether a file changed, not as a
// calendar date.
std::int64_t fileTime(const std::string& path) {
  std::error_code error;
  const auto time = std::filesystem::last_write_time(pathFromUtf8(path), error);
  if (error) return 0;
  return static_cast<std::int64_t>(time.time_since_epoch().count());
}

}  // namespace vesk
