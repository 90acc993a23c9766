/*
 * Turns the facts gathered for the train card into its warning texts and an image count. Both
 * functions read only the struct they are handed and keep no state. At most two notices come back,
 * one about Speedmap and then one about unplaced frames.
 */
#include "app/train_notices.h"

namespace vesk {

std::vector<std::string> trainNotices(const TrainNoticeFacts& facts) {
  std::vector<std::string> notices;
  // A Speedmap dataset outranks a mere check result, so only one of these is given; a running
  // stage mutes both.
  if (!facts.stageActive) {
    if (facts.speedmapDataset) {
      notices.push_back(
          "Training from a Speedmap check: rough cameras and a share of a video's frames, so the "
          "scene comes out softer than a full solve's. For testing — solve with COLMAP or Depmap "
          "for a final scene.");
    } else if (facts.speedmapCheck) {
      notices.push_back(facts.solvedModel
                            ? "The cameras shown are a Speedmap check. Training uses the project's "
                              "last COLMAP or Depmap solve."
                            : "Speedmap left nothing to train from. Solve with COLMAP or Depmap to "
                              "train.");
    }
  }
  // A solve that placed under half the frames leaves holes; Speedmap places a share on purpose.
  if (!facts.runActive && !facts.stageActive && facts.frames > 0 && facts.placed > 0 &&
      facts.placed < facts.frames / 2 && !facts.knownIntrinsics && !facts.speedmapSolver) {
    // With 100 frames, 49 placed brings this notice and 50 does not.
    notices.push_back("Only " + std::to_string(facts.placed) + " of " +
                      std::to_string(facts.frames) +
                      " frames were placed by COLMAP. The splat will have gaps where cameras are "
                      "missing; more overlap between shots, or the exhaustive matcher, usually "
                      "helps.");
  }
  return notices;
}

std::optional<int> settingsImageCount(const TrainNoticeFacts& facts) {
  if (facts.placed > 0) return facts.placed;
  return std::nullopt;
}

}  // namespace vesk
