/*
 * Works out the crop passed to image_undistorter and puts the folder it writes into the layout
 * training reads. undistortionRoi limits the crops before it formats them, so its edge and bottom
 * values match its options up to the four printed decimals.
 */
#include "solve/undistorted_dataset.h"

#include "core/text.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace vesk {

UndistortionRoi undistortionRoi(double bottomCrop, double edgeCrop) {
  UndistortionRoi roi;
  // Written so that NaN settings crop nothing.
  roi.bottom = bottomCrop > 0.0 ? std::min(bottomCrop, 0.5) : 0.0;
  roi.edge = edgeCrop > 0.0 ? std::min(edgeCrop, 0.35) : 0.0;
  // The bottom loses the larger of the two crops, not their sum. Edge 0.35 with bottom 0.5 would
  // keep 1 - 0.5 - 0.35 = 0.15 of the height, so the edge drops to (0.75 - 0.5) / 2 = 0.125.
  if (1.0 - std::max(roi.edge, roi.bottom) - roi.edge < 0.25) {
    roi.edge = std::max(0.0, (0.75 - roi.bottom) * 0.5);  // keep a quarter of the height
  }
  if (roi.edge > 0.0) {
    appendRoiOption(roi.args, "--roi_min_x", roi.edge);
    appendRoiOption(roi.args, "--roi_max_x", 1.0 - roi.edge);
    appendRoiOption(roi.args, "--roi_min_y", roi.edge);
  }
  const double m = std::max(roi.edge, roi.bottom);
  if (1.0 - m < 1.0) appendRoiOption(roi.args, "--roi_max_y", 1.0 - m);
  return roi;
}

void appendRoiOption(std::vector<std::string>& args, const std::string& option, double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", value);
  args.push_back(option);
  args.push_back(text);
}

void tidyUndistortedDataset(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  const fs::path root = pathFromUtf8(folder);
  const fs::path sparse = root / "sparse";
  if (fs::is_regular_file(sparse / "cameras.bin", ignored) ||
      fs::is_regular_file(sparse / "cameras.txt", ignored)) {
    const fs::path model = sparse / "0";
    fs::create_directories(model, ignored);
    // Files are listed first and moved afterwards, so the folder does not change while it is being
    // iterated.
    std::vector<fs::path> files;
    for (fs::directory_iterator it(sparse, ignored), end; !ignored && it != end;
         it.increment(ignored)) {
      const fs::path extension = it->path().extension();
      if (it->is_regular_file(ignored) && (extension == ".bin" || extension == ".txt")) {
        files.push_back(it->path());
      }
    }
    for (const fs::path& file : files) {
      // Clears a file of the same name from an earlier run, so that the new one takes its place.
      fs::remove(model / file.filename(), ignored);
      fs::rename(file, model / file.filename(), ignored);
    }
  }
  fs::remove_all(root / "stereo", ignored);
  fs::remove_all(root / "run-colmap-geometric.sh", ignored);
  fs::remove_all(root / "run-colmap-photometric.sh", ignored);
}

}  // namespace vesk
