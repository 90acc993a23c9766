/*
 * Writes a three-splat checkpoint to one path twice, first with the optional tables filled and
 * then with none, and compares each with what reads back. Since the second write reuses the path,
 * its empty result also shows that no table of the first is left behind. The sky's PLY comment is
 * then checked in memory: 48 numbers go to text and back, and an exposure look is applied to them.
 */
#include "selfcheck/checkpoint_check.h"

#include "files/scene_look.h"
#include "files/splat_file.h"
#include "gs/train/checkpoint.h"
#include "selfcheck/selfcheck_runner.h"

#include <cmath>
#include <filesystem>

namespace vesk {

void testCheckpointOptions() {
  const SelfTestFolder folder("vesk_selftest_options");
  const std::string file = folder.file("options.vesk");

  gs::SplatParams model;
  model.shDegree = 3;
  model.resize(3);
  gs::SplatMoments moments;
  moments.resize(3);
  gs::CheckpointHeader header;
  header.format = 2;
  header.shDegree = 3;
  header.numDownscales = 2;
  header.layout = 6;
  header.splats = 3;
  header.sceneScale = 1.0f;
  gs::CheckpointExtension extension;
  extension.views = 2;

  gs::CheckpointExtras extras;
  extras.poses.assign(40, 0.5f);
  extras.toneGrids.assign(49152, 1.0f);
  extras.toneGridsM.assign(49152, 0.1f);
  extras.toneGridsV.assign(49152, 0.01f);
  extras.toneSteps = {7, 9};
  extras.sky.assign(48, 0.25f);
  extras.skyM.assign(48, 0.0f);
  extras.skyV.assign(48, 0.0f);
  extras.skySteps = 11;

  gs::writeCheckpoint(file, header, extension, model, moments, extras);
  {
    gs::SplatParams readModel;
    gs::SplatMoments readMoments;
    gs::CheckpointExtension readExtension;
    gs::CheckpointExtras readExtras;
    gs::readCheckpoint(file, readModel, readMoments, readExtension, readExtras);
    // Nothing here sets flags, so the expected 7 has to follow from the filled tables. Poses, tone
    // steps and sky are compared by value, the tone grids by their length.
    reportCheck(readExtension.flags == 7 && readExtras.poses == extras.poses &&
                    readExtras.toneSteps == std::vector<std::int32_t>{7, 9} && readExtras.toneGrids.size() == 49152 &&
                    readExtras.sky == extras.sky && readExtras.skySteps == 11,
                "checkpoint: camera corrections, tone grids and the sky come back as they went in");
  }

  gs::writeCheckpoint(file, header, gs::CheckpointExtension{}, model, moments, gs::CheckpointExtras{});
  {
    gs::SplatParams readModel;
    gs::SplatMoments readMoments;
    gs::CheckpointExtension readExtension;
    gs::CheckpointExtras readExtras;
    gs::readCheckpoint(file, readModel, readMoments, readExtension, readExtras);
    reportCheck(readExtension.flags == 0 && readExtension.views == 0 && readExtras.poses.empty() &&
                    readExtras.sky.empty(),
                "checkpoint: one without the options' tables reads as before");
  }
  std::error_code ignored;
  std::filesystem::remove(file, ignored);

  std::vector<float> sky(48);
  for (int i = 0; i < 48; ++i) sky[i] = static_cast<float>(i) * 0.01f - 0.2f;
  const std::optional<std::vector<float>> parsed = gs::parseSkyComment("comment " + gs::skyComment(sky));
  bool roundTrip = parsed && parsed->size() == 48;
  // roundTrip in the loop condition keeps an absent or short result from being dereferenced; the
  // tolerance allows for numbers that went through text.
  for (std::size_t i = 0; roundTrip && i < 48; ++i) roundTrip = std::abs((*parsed)[i] - sky[i]) <= 1e-6f;
  const std::vector<float> folded = gs::SceneLook::applyToSky(gs::SceneLook::exposure(-1.0), sky);
  // A look comment must not parse as a sky. The folded test asks only that an exposure of -1
  // changes the first number, -0.2.
  reportCheck(roundTrip && !gs::parseSkyComment("comment look gain 1 1 1 offset 0 0 0") && folded[0] != sky[0],
              "PLY: the sky travels as one header comment, the scene's look folded in");
}

}  // namespace vesk
