#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace vesk {

class LogStore;

// Replaces the undistorted fisheye frames of a solve's training dataset by five pinhole views
// each, cut from the fisheye frame itself, and rewrites the dataset's binary model to match.
// Called by the camera solve on its worker thread.
class LensViews {
 public:
  using Progress = std::function<void(const std::string&, double)>;

  // Returns each new view's image name with the fisheye image it was cut from; empty when the
  // solved model has no fisheye frame in the dataset (nothing is then written). A fisheye frame
  // that cannot be read or a view that cannot be written fails the call with the file's name
  // before the model is rewritten. log may be null, progress empty.
  static std::map<std::string, std::string> replaceFisheyes(const std::string& framesDir,
                                                            const std::string& datasetDir,
                                                            const std::string& solvedModelDir,
                                                            LogStore* log,
                                                            const Progress& progress);
};

// "120/150 frames · 600 views" when there are more images than frames, else "120 images"
// (the total after a "/" only when given).
std::string lensViewsSummary(int frames, int images, std::optional<int> total);

}  // namespace vesk
