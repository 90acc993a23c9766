#pragma once

#include "core/technique.h"
#include "core/vec3.h"
#include "core/input_kind.h"
#include "core/mesh_detail.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vesk {

// How COLMAP chooses the image pairs it matches.
enum class Matcher : std::int32_t { Exhaustive = 0, Sequential = 1, VocabTree = 2 };
// Views up to which stills and a scan's own footage have every pair matched (n² / 2 pairs).
constexpr std::size_t kMostViewsMatchedExhaustively = 1000;
// What places the cameras.
enum class SolverKind : std::int32_t { Colmap = 0, Depmap = 1, Speedmap = 2 };
enum class MapperKind : std::int32_t { Incremental = 0, Global = 1 };
// Which photos training uses when the project has a lidar scan.
enum class ScanTraining : std::int32_t { Yours = 0, Both = 1 };

struct InputSource {
  std::string path;  // a file or folder
  InputKind kind = InputKind::Images;
  bool operator==(const InputSource&) const = default;
};

struct KnownIntrinsics {
  double fx = 0.0, fy = 0.0, cx = 0.0, cy = 0.0;  // pixels
  std::string cameraModel;                         // "PINHOLE" or "OPENCV_FISHEYE"

  // "%.6f,%.6f,%.6f,%.6f" of fx, fy, cx, cy; ",0,0,0,0" appended for "OPENCV_FISHEYE".
  std::string colmapParams() const;
  bool operator==(const KnownIntrinsics&) const = default;
};

// The frames that share one camera: one lens of a rig, one clip, one folder of photos, one scan.
struct CameraGroup {
  std::string name;
  std::string kind;          // inputKindId text of the input the frames came from
  std::vector<std::string> images;  // frame file names
  std::string cameraModel;   // COLMAP model name when extraction fixes one, else empty
  std::string cameraParams;  // COLMAP parameters as text when known, else empty
  bool usesFisheyeMask = false;
  bool imageFolder = false;     // came from an input of kind images
  bool cameraOfFolder = false;  // a camera of its own even when the project uses one camera
  std::map<std::string, std::string> originals;  // frame name -> the file it was made from
  bool operator==(const CameraGroup&) const = default;
};

struct IngestSettings {
  int targetFrameCount = 200;     // frames sampled from a video before blur rejection
  int maxDimension = 1920;        // longest edge of an extracted frame, pixels
  bool blurRejection = true;
  double blurThreshold = 0.55;    // fraction of the median focus score
  int jpegQuality = 2;            // JPEG quantiser scale, 2 (best) to 31
  int viewsPerFrame = 6;          // pinhole views around the horizon per 360 frame
  double fieldOfView = 90;        // degrees, of each re-projected view
  int viewResolution = 1400;      // longest edge of each re-projected view, pixels
  bool includePoles = false;
  double pitchOffset = 0;         // degrees
  double fisheyeFieldOfView = 190;  // one lens's diagonal angle, degrees
  double fisheyeMaskBelow = 0;    // degrees below the horizon ignored by the solve; 0 off
  double fisheyeCropBottom = 0;   // fraction cut at the bottom before training
  double fisheyeEdgeMargin = 0;   // fraction at each lens's rim ignored by the solve
  double fisheyeCropEdges = 0;    // fraction cut off every side before training
  bool autoMask = true;
  bool operator==(const IngestSettings&) const = default;
};

struct SparseSettings {
  Matcher matcher = Matcher::Sequential;
  std::string cameraModel = "OPENCV";
  bool singleCamera = true;
  int maxImageSize = 2400;        // longest edge while features are detected, pixels
  int maxFeatures = 8192;         // per image
  bool useGPU = false;            // COLMAP extracts features on the GPU
  bool gpuMatching = true;        // the system's own matcher
  MapperKind mapper = MapperKind::Incremental;
  bool liveView = true;
  SolverKind solver = SolverKind::Colmap;
  bool densePoints = true;
  bool denseFocus = false;
  gs::FocusSize denseFocusSize = gs::FocusSize::Medium;
  int sequentialOverlap = 15;     // neighbouring frames matched by the sequential matcher
  std::string vocabTreePath;
  ScanTraining scanTraining = ScanTraining::Yours;
  bool lensEdges = true;
  bool operator==(const SparseSettings&) const = default;
};

struct TrainingSettings {
  enum class Background : std::int32_t { Black = 0, Random = 1, Sky = 2 };

  gs::Technique technique = gs::Technique::Vanilla;
  int iterations = 7000;
  int shDegree = 3;
  int numDownscales = 2;          // times the images start halved
  float ssimWeight = 0.2f;
  int refineEvery = 100;          // steps between growth passes
  bool evalMode = false;
  int testEvery = 8;              // with evalMode, one image in this many is held out
  bool exportPLY = true;
  bool exportSplat = false;
  std::uint64_t splatBudget = 0;  // 0 lets the trainer choose
  int trainingResolution = 0;     // longest edge of training images, pixels; 0 no cap
  std::array<float, 3> background{0.0f, 0.0f, 0.0f};  // RGB 0..1 for the black mode
  bool visualizerEnabled = true;
  bool continueFromCheckpoint = false;
  bool exportTexturedMesh = false;
  gs::MeshDetail texturedMeshDetail = gs::MeshDetail::Medium;
  int textureSize = 4096;         // 2048, 4096 or 8192
  bool exportCollider = false;
  gs::MeshDetail colliderDetail = gs::MeshDetail::Medium;
  bool saveCheckpoint = true;
  bool depthGuidance = false;
  bool normalGuidance = false;
  bool focusRegion = false;
  gs::FocusSize focusSize = gs::FocusSize::Medium;
  bool fineGrowth = false;
  bool occlusionGrowth = false;
  bool pacedGrowth = false;
  bool antialiasing = false;
  bool exposureCompensation = false;
  // A new project learns a sky: over a fixed colour the splats must paint the sky themselves, and
  // the ones that do float in front of the cameras and veil the other views.
  Background backgroundMode = Background::Sky;
  bool cameraRefinement = false;
  bool sharperGrowth = true;
  bool localTone = false;
  bool cleanup = true;
  double sceneExposure = 0;       // stops
  double sceneTemperature = 0;    // percent
  double sceneTint = 0;           // percent
  double sceneContrast = 0;       // percent
  double sceneSaturation = 0;     // percent
  std::string sceneMatchPhoto;    // photo whose learned look the scene takes; empty for none
  bool operator==(const TrainingSettings&) const = default;
};

// One project: what it was made from, how its stages run, what the first stage produced and the
// user's later choices. A plain value: it crosses threads only as a copy.
struct Project {
  std::string name;
  std::vector<InputSource> inputs;
  IngestSettings ingest;
  SparseSettings sparse;
  TrainingSettings training;
  std::string createdAt;        // UTC, "%Y-%m-%dT%H:%M:%SZ"
  std::string externalDataset;  // imported dataset folder; empty for projects made from media
  std::optional<KnownIntrinsics> knownIntrinsics;
  std::vector<CameraGroup> groups;
  int lensSize = 0;             // edge of each fisheye lens's square frame, pixels; 0 none
  std::vector<float> viewUp;    // meaningful only as three finite values
  std::vector<std::string> excludedFrames;
  std::optional<std::vector<std::string>> solveExcludedFrames;  // as at the last solve
  std::string folder;             // not stored: where project.json is
  std::string colmapDirOverride;  // not stored: a COLMAP work folder used instead of colmap/

  // The normalised up vector, when viewUp is three finite values of length above 1e-6.
  std::optional<gs::Vec3> sceneUp() const;
  // Every image of every group whose kind is exactly "scan".
  std::set<std::string> scanImages() const;
  // Some input is dual-fisheye footage or an FJD scanner capture (fisheye lens frames).
  bool hasScanInput() const;

  // Writes project.json in folder through a temporary file; throws Error on failure.
  void save() const;

  // The COLMAP work folder: colmapDirOverride, or colmap/ in the folder.
  std::string colmapDir() const;
  std::string depthReuseDir() const;
  // The folder training reads images and model from.
  std::string datasetReady() const;

  bool operator==(const Project&) const = default;
};

std::string solverName(SolverKind solver);
std::string backgroundName(TrainingSettings::Background background);
std::string scanTrainingName(ScanTraining scanTraining);
std::string scanTrainingLabel(ScanTraining scanTraining);
std::string scanTrainingDescription(ScanTraining scanTraining);
// The stored identifier: 0 "exhaustive", 2 "vocab_tree", any other value "sequential".
std::string matcherName(Matcher matcher);
// 1 "global", any other value "incremental".
std::string mapperName(MapperKind mapper);

// Exact, case-sensitive; "vocab_tree", "vocabTree" and "vocab" all choose the vocabulary tree.
// Unknown text returns false and leaves the setting unchanged.
bool parseMatcher(std::string_view text, SparseSettings& settings);
bool parseSolver(std::string_view text, SolverKind& solver);
bool parseBackground(std::string_view text, TrainingSettings::Background& background);

// A square fisheye lens image of size pixels with that diagonal field of view (degrees, at least
// 10): equidistant "OPENCV_FISHEYE" with the centre in the middle.
KnownIntrinsics fisheyeIntrinsics(int size, double fieldOfViewDegrees);

}  // namespace vesk
