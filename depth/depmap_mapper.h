#pragma once

#include "depth/depth_map.h"
#include "files/colmap_database.h"
#include "files/colmap_observations.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vesk::depth {

// The depth-seeded incremental solver's data: every keypoint of every image with its relative
// inverse depth from the monocular model, the tracks that the verified matches link, and the
// images' poses and depth corrections once placed. Built once from a COLMAP database that holds
// features and verified matches; belongs to the solve's thread.
class DepmapMapper {
 public:
  struct Options {
    double minReprojectionLimit = 4.0;  // pixels
    std::int32_t minMatches = 15;       // 2D-3D correspondences and inliers to register an image
    double minInlierRatio = 0.2;        // of an image's correspondences
    double minTriangulationAngle = 1.5; // degrees; below, a point is placed from depth
    std::int32_t ransacIterations = 300;
    std::int32_t maxAttempts = 3;       // failed registrations before an image is left
    double outlineTolerance = 0.01;     // of the depth-edge test
    bool outlineAware = true;           // keep a one-sided depth at outlines too
    double farFactor = 10.0;            // on the far limit of points put back
  };

  struct Image {
    std::uint32_t id = 0;
    std::string name;
    std::uint32_t cameraId = 0;
    std::vector<D2> keypoints;
    std::vector<double> depth;          // relative inverse depth per keypoint, 0 for none
    std::vector<double> outlineDepth;   // the side the keypoint is on, at outlines; may be empty
    std::vector<std::array<std::uint8_t, 3>> colours;
    std::optional<Pose> pose;           // present exactly when registered
    std::optional<std::pair<double, double>> depthFit;  // scale, offset of the stored values
    std::vector<std::int32_t> pointOfKeypoint;
    std::int32_t failures = 0;
  };

  struct Point {
    D3 position;
    std::array<std::uint8_t, 3> colour{128, 128, 128};
    std::int32_t track = -1;
    std::vector<std::pair<std::int32_t, std::int32_t>> observations;  // image index, keypoint
    bool alive = true;
    bool fromDepth = false;
  };

  struct PairInfo {
    std::int32_t image1 = 0;
    std::int32_t image2 = 0;
    std::int32_t matchCount = 0;
    double motion = 0.0;  // median match displacement over the larger side of image1's camera
  };

  using DepthSource = std::function<DepthMap(const std::string& imagePath, double fx)>;
  using Observations = std::vector<std::pair<std::int32_t, std::int32_t>>;  // image index, keypoint

  // No pair of images could start the solve.
  class NoInitialPair : public std::runtime_error {
   public:
    NoInitialPair();
  };

  DepmapMapper();
  explicit DepmapMapper(Options chosen);

  // Throws depth::Cancelled when cancelled; the callbacks' and the database's exceptions pass.
  void fromDatabase(ColmapDatabase& database, const std::string& imageFolder, const DepthSource& depth,
                    const std::function<void(int index, int count)>& progress,
                    const std::function<bool()>& cancelled);

  int registeredCount() const;
  Pinhole intrinsics(const Image& image) const;
  double reprojectionLimit(const Image& image) const;
  std::optional<D3> unproject(const Image& image, std::size_t keypoint, std::pair<double, double> fit,
                              bool outline) const;
  std::int32_t addPoint(const D3& position, std::int32_t track,
                        const std::vector<std::pair<std::int32_t, std::int32_t>>& observations,
                        bool fromDepth);
  void reset();
  void focalsFromDepth(const std::map<std::uint32_t, std::vector<double>>& samples);

  // Solving: the starting pair, then image after image; the model callback (the lens
  // refinement) runs after the pair and whenever the model has grown by a quarter. Throws
  // NoInitialPair or depth::Cancelled.
  void run(const std::function<void(DepmapMapper&)>& onModel,
           const std::function<void(int registered, int total)>& progress,
           const std::function<bool()>& cancelled);
  void initialPair(const std::function<bool()>& cancelled);
  bool registerImage(std::size_t index);
  std::vector<std::size_t> reprojectionInliers(const std::vector<D3>& modelPoints,
                                               const std::vector<std::size_t>& keypoints,
                                               const Image& image, const Pinhole& pinhole,
                                               const Pose& pose, double limit) const;
  void fitDepth(std::size_t index);
  void adjust();

  // Points of the tracks the image shares with registered images; forced makes new points
  // even for tracks that have one.
  void triangulate(std::size_t index, bool forced);
  std::optional<D3> depthPoint(const Observations& views) const;
  // COLMAP's adjusted lenses, poses (by image id) and point positions (by index), then every
  // point's observations checked again.
  void applyAdjustedModel(const std::map<std::uint32_t, std::vector<double>>& lenses,
                          const std::map<std::uint32_t, Pose>& poses,
                          const std::map<std::int32_t, D3>& positions);
  // The mapper's points that COLMAP's triangulated model does not hold.
  std::vector<gs::colmap::PointRecord> pointsLeftOut(const std::map<std::uint32_t, std::vector<double>>& lenses,
                                                     const std::map<std::uint32_t, Pose>& poses,
                                                     const std::vector<gs::colmap::PointRecord>& triangulated);

  Options options;
  std::vector<Image> images;
  std::map<std::uint32_t, ColmapDatabase::Camera> cameras;
  std::vector<Point> points;
  std::vector<std::vector<std::int32_t>> trackOfKeypoint;
  std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> tracks;
  std::vector<std::int32_t> pointOfTrack;
  std::vector<PairInfo> pairs;
  std::map<std::uint32_t, double> lensFocals;
  double depthOffset = 0.05;
  std::mt19937 random{0x6465706Du};
};

// The pairs to try as a start: enough motion, most matches first, at most largestCount.
std::vector<std::pair<std::int32_t, std::int32_t>> initialPairCandidates(
    std::vector<DepmapMapper::PairInfo> pairs, double lowestMotion, std::size_t largestCount);

// A keypoint on a depth outline takes the side whose value is nearer to its own sample (the
// nearer surface on a tie); 0 where there is nothing to take.
double depthAtOutline(const DepthMap& map, D2 keypoint, double sampled, int width, int height, int radius);
// The image's colour at each keypoint; mid grey where it cannot be read.
std::vector<std::array<std::uint8_t, 3>> keypointColours(const std::vector<D2>& keypoints,
                                                         const std::string& imagePath);

}  // namespace vesk::depth
