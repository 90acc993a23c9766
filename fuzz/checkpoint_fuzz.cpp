// Training checkpoints: the header check and the whole read.
#include "fuzz/fuzz_support.h"
#include "gs/train/checkpoint.h"
#include "platform/error.h"

namespace {

// Writes two checkpoints of the same two splats, one with empty extras and one with the optional
// blocks filled, so that both layouts are in the corpus.
void writeSeeds(const std::filesystem::path& folder) {
  vesk::gs::SplatParams params;
  params.shDegree = 1;
  params.resize(2);
  // The index restarts in each group, so every group runs 0, 0.01, 0.02 and so on.
  for (auto& group : params.groups)
    for (std::size_t i = 0; i < group.size(); ++i) group[i] = 0.01f * static_cast<float>(i);
  vesk::gs::SplatMoments moments;
  moments.resize(2);
  vesk::gs::CheckpointHeader header;
  header.step = 10;
  header.iterations = 100;
  header.shDegree = 1;
  header.splats = 2;
  header.splatCap = 10;
  header.sceneScale = 1.0f;
  vesk::gs::CheckpointExtension extension;
  extension.views = 2;
  vesk::gs::writeCheckpoint((folder / "plain.vesk").string(), header, extension, params, moments, {});
  vesk::gs::CheckpointExtras extras;
  // The per-view blocks must agree with extension.views: 2 views give 24 exposure floats and 40
  // pose floats, and viewOrder is a permutation of 0 and 1.
  extras.exposure.assign(2 * 12, 0.5f);
  extras.poses.assign(2 * 20, 0.0f);
  extras.sky.assign(48, 0.1f);
  extras.skyM.assign(48, 0.0f);
  extras.skyV.assign(48, 0.0f);
  extras.viewOrder = {1, 0};
  vesk::gs::writeCheckpoint((folder / "extras.vesk").string(), header, extension, params, moments, extras);
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = vesk::fuzz::inputFile(data, size, "checkpoint.vesk");
  // Outside the try: a damaged header has to be reported without throwing.
  vesk::gs::readCheckpointInfo(path);
  try {
    vesk::gs::SplatParams params;
    vesk::gs::SplatMoments moments;
    vesk::gs::CheckpointExtension extension;
    vesk::gs::CheckpointExtras extras;
    // Refusing by vesk::Error is accepted; any other exception escapes and counts as a finding.
    vesk::gs::readCheckpoint(path, params, moments, extension, extras);
  } catch (const vesk::Error&) {
  }
  return 0;
}
