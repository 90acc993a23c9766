#include "solve/colmap_runner.h"

#include "core/error.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "files/colmap_model.h"

#include <filesystem>

namespace vesk {

std::int32_t ColmapRunner::datasetMasks(const Project& project,
                                        const std::map<std::string, std::string>& renames,
                                        const Progress&) {
  namespace fs = std::filesystem;
  const std::string masks = frameMasksDir(project.folder);
  std::error_code error;
  if (!fs::is_directory(pathFromUtf8(masks), error)) return 0;
  const std::string model = gs::colmap::findModel(datasetDir(project.folder));
  if (model.empty()) return 0;
  const gs::colmap::Reconstruction reconstruction = gs::colmap::readReconstruction(model, false);
  for (const gs::colmap::Image& image : reconstruction.images) {
    const auto renamed = renames.find(image.name);
    const std::string frame = renamed == renames.end() ? image.name : renamed->second;
    if (fs::is_regular_file(pathFromUtf8(masks + "/" + frame + ".png"), error)) {
      throw Error(
          "Masking the dataset's images is not available yet, and these frames have masks. "
          "Remove the masks folder of the project to solve without them.");
    }
  }
  return 0;
}

}  // namespace vesk
