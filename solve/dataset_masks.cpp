/*
 * Gives the dataset's images masks when their source frames have some. The images of the dataset's
 * model are matched to frame masks on disk, sorted into one sequence per camera and view tag, and
 * passed to maskOperator with the dataset's masks folder as its target. A missing mask folder, no
 * model, or no image with a masked frame returns 0 before the person model is loaded.
 */
#include "solve/colmap_runner.h"

#include "core/project_paths.h"
#include "core/text.h"
#include "depth/auto_masker.h"
#include "depth/mask_kit.h"
#include "files/colmap_model.h"
#include "solve/colmap_progress.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>

namespace vesk {

std::int32_t ColmapRunner::datasetMasks(const Project& project,
                                        const std::map<std::string, std::string>& renames,
                                        const Progress& progress) {
  namespace fs = std::filesystem;
  const std::string masks = frameMasksDir(project.folder);
  std::error_code error;
  if (!fs::is_directory(pathFromUtf8(masks), error)) return 0;
  const std::string dataset = datasetDir(project.folder);
  const std::string model = gs::colmap::findModel(dataset);
  if (model.empty()) return 0;
  const gs::colmap::Reconstruction reconstruction = gs::colmap::readReconstruction(model, false);

  // By camera, then view direction: each group is one rig lens seen over time.
  std::map<std::pair<std::uint32_t, std::string>, std::vector<std::string>> groups;
  for (const gs::colmap::Image& image : reconstruction.images) {
    const auto renamed = renames.find(image.name);
    // An image missing from renames counts as its own frame. The mask's name keeps the frame's
    // extension, so frame a.jpg needs a.jpg.png.
    const std::string frame = renamed == renames.end() ? image.name : renamed->second;
    if (fs::is_regular_file(pathFromUtf8(masks + "/" + frame + ".png"), error))
      groups[{image.cameraId, viewTagOf(image.name)}].push_back(image.name);
  }
  if (groups.empty()) return 0;
  std::vector<std::vector<std::string>> sequences;
  for (auto& [key, names] : groups) {
    // Name order stands in for time order here, since the model need not list its images in
    // sequence.
    std::sort(names.begin(), names.end());
    sequences.push_back(std::move(names));
  }

  std::unique_ptr<AutoMasker> personModel;
  try {
    personModel = makeMaskModel();
  } catch (const std::exception&) {
    // Without the person model only what stays still in the frame is masked.
  }
  return maskOperator(sequences, gs::colmap::imagesFolder(dataset), dataset + "/masks", false,
                      personModel.get(), progressWithFraction(progress),
                      [this] { return isCancelled(); }, true, 0.05);
}

}  // namespace vesk
