#pragma once

#include "files/colmap_model.h"
#include "files/image.h"
#include "files/view_camera.h"
#include "gs/train/focus_region.h"
#include "gs/train/initial_splats.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::gs {

struct DatasetOptions {
  std::int32_t trainingResolution = 0;  // longest image side, pixels; 0 or less keeps the decoded size
  bool evalMode = false;                // hold views out for evaluation
  std::int32_t testEvery = 8;           // with evalMode, every n-th view is held out
};

// One training image with its pinhole camera and, once the engine adds them, guidance maps.
struct TrainingView {
  std::optional<Gray16Image> depth;
  float depthScale = 0.0f;  // the view's depth parameters
  float depthShift = 0.0f;
  std::optional<RGBA8Image> normals;  // pixels kept as read
  std::optional<Gray8Image> mask;     // values kept as read
  std::string name;                   // relative to the images folder, '/'-separated
  ViewCamera camera;                  // of the size of image
  RGB8Image image;                    // undistorted and scaled
  float photoScale = 1.0f;            // the photo's longest side over the image's (above 1 when reduced)

  // The camera and image halved level times (level <= 0: copies of the view's own).
  ViewCamera cameraAtLevel(int level) const;
  RGB8Image imageAtLevel(int level) const;
};

// The scale and offset of one image's depth map.
struct DepthParameters {
  float scale = 0.0f;
  float offset = 0.0f;
};

// Everything a training run reads from disk: the registered images of a COLMAP model, decoded,
// undistorted and scaled, with their cameras; the sparse points; the scene's centre, extent and
// up direction. Loaded on the engine's worker thread, given guidance maps right after, and
// read-only from then on.
class Dataset {
 public:
  std::vector<std::unique_ptr<TrainingView>> training;  // in the model's (name) order
  std::vector<std::unique_ptr<TrainingView>> heldOut;
  std::vector<float> pointPositions;       // x, y, z per sparse point
  std::vector<std::uint8_t> pointColours;  // r, g, b per sparse point
  std::array<float, 3> centre{0.0f, 0.0f, 0.0f};  // mean training camera centre
  float extent = 1.0f;                            // scene radius, world units
  std::array<float, 3> up{0.0f, -1.0f, 0.0f};
  std::int32_t maxWidth = 0;  // over training and held-out views
  std::int32_t maxHeight = 0;
  std::vector<std::string> notes;  // warnings for the log
  std::string modelDir;
  std::string imagesDir;

  // Reads the model and decodes its images on up to eight threads. progress gets (done, total)
  // from those threads; a set cancel flag ends the load with "Cancelled".
  static std::unique_ptr<Dataset> load(const std::string& modelDir, const std::string& imagesDir,
                                       const DatasetOptions& options,
                                       const std::function<void(int, int)>& progress,
                                       const std::atomic<bool>* cancel);

  // Each gives the training views whose "<stem>.png" in the folder can be read, resampled by
  // nearest neighbour to at most maxSide on the longer side; returns how many got one. Depth
  // maps need the stem in parameters with a scale above 0.
  int loadDepthMaps(const std::string& folder, const std::map<std::string, DepthParameters>& parameters,
                    int maxSide);
  int loadNormalMaps(const std::string& folder, int maxSide);
  int loadMasks(const std::string& folder, int maxSide);

  std::optional<FocusRegion> focusRegion(float sizeScale) const;
  std::uint64_t countInFocus(const FocusRegion& region) const;  // sparse points of weight 1

  // Tie a checkpoint to its camera solve (every view's name and pose) and its image list.
  std::uint64_t solveFingerprint() const;
  std::uint64_t imageListFingerprint() const;

  std::vector<ViewCamera> trainingCameras() const;
  std::uint64_t pointCount() const { return pointPositions.size() / 3; }
};

// Finds the model (sparse/0, sparse, the folder, colmap/sparse/0) and the images (images/ or
// the folder) of a dataset folder and loads them.
std::unique_ptr<Dataset> loadDataset(const std::string& datasetDir, const DatasetOptions& options,
                                     const std::function<void(int, int)>& progress,
                                     const std::atomic<bool>* cancel);
inline std::unique_ptr<Dataset> loadDataset(const std::string& datasetDir,
                                            const DatasetOptions& options,
                                            const std::function<void(int, int)>& progress,
                                            const std::atomic<bool>& cancel) {
  return loadDataset(datasetDir, options, progress, &cancel);
}

// Points seen in only two photos are left out of training when at least this many others remain,
// so that leaving them out never turns a real cloud into a random one.
inline constexpr std::size_t kMinTrackedPoints = kSparsePoints;

// Which points training leaves out: those whose track holds exactly two photos. In a model with
// enough points seen by three photos or more (or added without a track), two-view points are
// mostly false matches, on repeated texture such as a tiled floor, triangulated into the empty
// space in front of the cameras, where every splat started on one floats. Empty when the cloud
// carries no track lengths; all false when fewer than kMinTrackedPoints others would remain.
std::vector<bool> twoViewPointsToDrop(const colmap::Points& points);

// The image resampled so that a pinhole camera with the same intrinsics sees what the
// radial-tangential camera saw; pixels whose source lies outside the image are black.
RGB8Image undistortImage(const RGB8Image& image, float fx, float fy, float cx, float cy, float k1,
                         float k2, float p1, float p2);

// max(largest distance of a centre from their mean, half the median distance of sampled points
// to their nearest centre); 1 without centres.
float sceneRadius(const std::vector<std::array<float, 3>>& centres,
                  const std::vector<float>& pointPositions);

}  // namespace vesk::gs
