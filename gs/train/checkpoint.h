#pragma once

#include "files/splat_params.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The training checkpoint, output/checkpoint.vesk: a 112-byte header, in format 2 a 72-byte
// extension, then the splats with their Adam moments and the trainer's learned extras. All
// numbers little-endian. Format 1 (header and splats only) is still read.
namespace vesk::gs {

struct TrainerOptions;

inline constexpr std::uint32_t kCheckpointFormat = 2;
inline constexpr std::uint32_t kCheckpointLayout = 6;  // the six parameter groups
inline constexpr std::uint64_t kCheckpointHeaderBytes = 112;
inline constexpr std::uint64_t kCheckpointExtensionBytes = 72;
inline constexpr std::uint64_t kCheckpointMaxSplats = 268435456;
inline constexpr std::uint32_t kCheckpointMaxViews = 16777216;
inline constexpr std::uint32_t kCheckpointMaxOrder = 16777216;
inline constexpr std::uint32_t kCheckpointMaxExposureFloats = 64;
inline constexpr std::size_t kCheckpointPoseFloats = 20;       // a view
inline constexpr std::size_t kCheckpointToneGridFloats = 24576;  // a view
inline constexpr std::size_t kCheckpointSkyFloats = 48;

// Extension flags: which per-view blocks follow.
inline constexpr std::uint32_t kCheckpointPoses = 1;
inline constexpr std::uint32_t kCheckpointToneGrids = 2;
inline constexpr std::uint32_t kCheckpointSky = 4;

struct CheckpointHeader {
  std::array<char, 8> magic{'V', 'E', 'S', 'K', 'C', 'K', 'P', 'T'};
  std::uint32_t format = kCheckpointFormat;
  std::uint32_t technique = 0;  // 0 Vanilla, any other value MCMC
  std::uint32_t step = 0;       // steps done
  std::uint32_t iterations = 0; // steps planned
  std::int32_t shDegree = 0;
  std::int32_t numDownscales = 0;
  std::int32_t resolutionSchedule = 0;  // steps per level; 0 derived
  std::uint32_t layout = kCheckpointLayout;
  std::uint64_t splats = 0;
  std::uint64_t splatCap = 0;  // format 1: also the splat budget
  std::uint64_t mcmcStart = 0;
  std::uint64_t rngState = 0;  // the view-order generator
  std::uint64_t seed = 0;
  float sceneScale = 0.0f;
  std::array<std::uint8_t, 28> reserved{};
};

struct CheckpointExtension {
  std::uint64_t splatBudget = 0;
  std::uint64_t cameraFingerprint = 0;  // 0: not recorded
  std::uint64_t imageFingerprint = 0;   // 0: not recorded
  std::uint32_t views = 0;
  std::uint32_t exposureFloats = 0;  // a view; 0 when the block is absent
  std::uint32_t orderCount = 0;
  std::uint32_t orderPos = 0;        // 0xFFFFFFFF: did not fit, a new order is drawn
  std::uint32_t levelCap = 0;        // stored plus one; 0 none
  std::uint32_t shDegreeFloor = 0;   // stored plus one; 0 none
  std::uint32_t flags = 0;           // kCheckpointPoses | kCheckpointToneGrids | kCheckpointSky
  std::array<std::uint8_t, 20> reserved{};
};

// The header as read before training, for the interface and the assistants' project view.
struct CheckpointInfo {
  CheckpointHeader header;
  bool valid = false;

  // Puts the checkpoint's recorded run into options (SH degree, schedule, seed, budget).
  void applyTo(TrainerOptions& options) const;
  // MCMC, or the splats reached its cap rather than stopping on their own.
  bool pastGrowth() const;
  // The step a continued run with these (applied) options starts from.
  std::int32_t resumeStep(const TrainerOptions& options) const;
};

// The learned state beside the splats; an empty array means the block is not stored.
struct CheckpointExtras {
  std::vector<float> gradSum;
  std::vector<float> gradHits;
  std::vector<std::uint32_t> viewOrder;
  std::vector<float> exposure;
  std::vector<float> poses;
  std::vector<float> toneGrids;
  std::vector<float> toneGridsM;
  std::vector<float> toneGridsV;
  std::vector<std::int32_t> toneSteps;
  std::vector<float> sky;
  std::vector<float> skyM;
  std::vector<float> skyV;
  std::int32_t skySteps = 0;
};

// Empty when a file of that size with this header is acceptable, otherwise the reason.
// A size of all ones (not readable) never matches.
std::string checkCheckpointHeader(const CheckpointHeader& header, const CheckpointExtension& extension,
                                  std::uint64_t fileSize);
// The bytes after the header and extension.
std::uint64_t checkpointPayloadBytes(const CheckpointHeader& header, const CheckpointExtension& extension);

// Never throws: any problem leaves valid false.
CheckpointInfo readCheckpointInfo(const std::string& path, CheckpointExtension* extension = nullptr);

// Reads everything; throws vesk::Error with a sentence naming the file.
CheckpointHeader readCheckpoint(const std::string& path, SplatParams& params, SplatMoments& moments,
                                CheckpointExtension& extension, CheckpointExtras& extras);

// Writes format 2 through path + ".partial" and a rename, so a failure keeps the old file.
// The extension's counts and flags are derived from what the extras hold.
void writeCheckpoint(const std::string& path, const CheckpointHeader& header, const CheckpointExtension& extension,
                     const SplatParams& params, const SplatMoments& moments, const CheckpointExtras& extras);

}  // namespace vesk::gs
