/*
 * Maintains the splat model outside the per-step GPU work: it moves the average exposure into the
 * colours, neutralises splats with non-finite values, computes the MCMC growth target and writes
 * checkpoints. Model data is downloaded into host vectors, changed there and, where needed,
 * uploaded again. Exposure records and splat colours form a pair: foldExposure() changes both so
 * that their combined result stays the same, and storing only one of them would shift the rendered
 * colours.
 */
#include "gs/train/upkeep.h"

#include "gs/train/appearance.h"
#include "gs/train/checkpoint.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace vesk::gs {
namespace {

bool allFinite(const float* values, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k)
    if (!std::isfinite(values[k])) return false;
  return true;
}

// An absent or empty buffer gives an empty vector, which the checkpoint code takes as a block that
// is not there.
std::vector<float> downloadWhole(Transfer& transfer, const GpuBuffer* buffer, std::uint64_t floats) {
  if (!buffer || buffer->empty() || floats == 0) return {};
  return transfer.downloadFloats(*buffer, floats);
}

}  // namespace

// Each record starts with three gains g and three offsets o, applied as g × colour + o. With mean
// gain G and mean offset O, colours become G × colour + O and records become g / G and o - O × g /
// G, which cancels exactly before rounding and clamping. On false, nothing has been changed.
bool foldExposure(std::vector<float>& exposure, std::uint64_t views, SplatParams& splats) {
  const std::size_t stride = kExposureRecordFloats;
  if (views == 0 || exposure.size() < views * stride) return false;
  std::array<double, 3> gain{0.0, 0.0, 0.0}, offset{0.0, 0.0, 0.0};
  for (std::uint64_t v = 0; v < views; ++v)
    for (int c = 0; c < 3; ++c) {
      gain[c] += exposure[v * stride + c];
      offset[c] += exposure[v * stride + 3 + c];
    }
  for (int c = 0; c < 3; ++c) {
    gain[c] /= static_cast<double>(views);
    offset[c] /= static_cast<double>(views);
  }
  // The records are divided by the mean gain, so a small or negative one is refused rather than
  // allowed to blow them up.
  if (std::min({gain[0], gain[1], gain[2]}) <= 0.2) return false;
  double distance = 0.0;
  for (int c = 0; c < 3; ++c) distance += std::fabs(gain[c] - 1.0) + std::fabs(offset[c]);
  // After a fold the means are 1 and 0, so a second call right away ends here and spares the
  // uploads.
  if (distance <= 1e-6) return false;

  for (std::uint64_t v = 0; v < views; ++v)
    for (int c = 0; c < 3; ++c) {
      float& g = exposure[v * stride + c];
      float& o = exposure[v * stride + 3 + c];
      // The offset must be computed first, as it needs the old gain. For gains 1.0 and 1.4 with
      // offsets 0 and 0.12, G is 1.2 and O is 0.06; the second view gets offset 0.12 - 0.07 = 0.05
      // and gain 1.167.
      o = static_cast<float>(o - offset[c] * g / gain[c]);
      g = static_cast<float>(g / gain[c]);
    }

  const std::uint64_t n = static_cast<std::uint64_t>(std::max<std::int64_t>(0, splats.count));
  std::vector<float>& dc = splats.shDc();
  std::vector<float>& rest = splats.shRest();
  for (std::uint64_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) {
      float& value = dc[3 * i + c];
      // The base colour is 0.5 + kShC0 × value, so the 0.5 has to be scaled and restored as well.
      // With G = 1.2 and O = 0.06, a value of 0 moves from colour 0.5 to 0.66. The higher
      // coefficients carry no constant part and take only the gain.
      value = static_cast<float>((gain[c] * 0.5 + offset[c] - 0.5) / kShC0 + gain[c] * value);
      for (int k = 0; k < kShRestCoefficients; ++k) {
        float& coefficient = rest[3 * (kShRestCoefficients * i + k) + c];
        coefficient = static_cast<float>(coefficient * gain[c]);
      }
    }
  return true;
}

// Uploads only the records. The changed colours stay in the caller's splats, and the caller must
// upload them for the pair to agree on the GPU.
void foldExposureIntoColours(Transfer& transfer, GpuBuffer& exposure, std::uint64_t views, SplatParams& splats) {
  if (exposure.empty() || views == 0) return;
  std::vector<float> records = transfer.downloadFloats(exposure, views * kExposureRecordFloats);
  if (foldExposure(records, views, splats)) transfer.upload(exposure, records.data(), records.size() * 4);
}

// Does the same for the model on the GPU, sending back both halves of the pair.
void normaliseExposure(Transfer& transfer, GpuBuffer& exposure, std::uint64_t views, ModelBuffers& model) {
  if (exposure.empty() || views == 0 || model.count == 0) return;
  SplatParams splats;
  model.download(transfer, splats, nullptr, model.count);
  std::vector<float> records = transfer.downloadFloats(exposure, views * kExposureRecordFloats);
  if (!foldExposure(records, views, splats)) return;
  transfer.upload(exposure, records.data(), records.size() * 4);
  model.upload(transfer, splats, nullptr);
}

// Neutralises broken splats in place and returns how many there were. No splat is removed, so the
// count and indices into other per-splat arrays stay valid. Finite values such as an intact
// position are kept.
std::uint64_t resetDivergedSplats(SplatParams& splats, SplatMoments& moments) {
  const std::uint64_t n = static_cast<std::uint64_t>(std::max<std::int64_t>(0, splats.count));
  std::uint64_t replaced = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    bool finite = true;
    for (int g = 0; g < kSplatGroupCount && finite; ++g)
      finite = allFinite(splats.groups[g].data() + kSplatGroupFloats[g] * i, kSplatGroupFloats[g]);
    if (finite) continue;
    for (int g = 0; g < kSplatGroupCount; ++g) {
      const std::size_t k = kSplatGroupFloats[g];
      float* values = splats.groups[g].data() + k * i;
      for (std::size_t j = 0; j < k; ++j)
        if (!std::isfinite(values[j])) values[j] = 0.0f;
      // Moments of a broken splat may be non-finite too and would spoil the parameters again at
      // the next Adam update. The size check lets callers pass empty moments.
      for (std::vector<float>* moment : {&moments.m[g], &moments.v[g]})
        if (moment->size() >= k * (i + 1)) std::fill_n(moment->begin() + static_cast<std::ptrdiff_t>(k * i), k, 0.0f);
    }
    std::fill_n(splats.scales().begin() + static_cast<std::ptrdiff_t>(3 * i), 3, -8.0f);
    // Forcing the first component keeps the quaternion from being all zero after the replacement
    // above.
    splats.quats()[4 * i] = 1.0f;
    splats.opacity()[i] = -20.0f;
    ++replaced;
  }
  return replaced;
}

// Grows linearly from mcmcStart to splatCap, reaching the cap at the growUntil fraction of the
// run. With 7000 iterations, 0.7, a start of 150000 and a cap of 500000, step 2450 of 4900 gives
// 150000 + 175000 = 325000.
std::uint64_t mcmcSplatTarget(std::int32_t step, std::int32_t iterations, float growUntil, std::uint64_t mcmcStart,
                              std::uint64_t splatCap) {
  const std::int64_t g =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<float>(iterations) * growUntil));
  const double x = std::min(1.0, static_cast<double>(std::max(0, step)) / static_cast<double>(g));
  // Taking the smaller value first keeps the unsigned subtraction from wrapping when the start
  // exceeds the cap; the room is then 0 and the cap is returned.
  const std::uint64_t room = splatCap - std::min(mcmcStart, splatCap);
  const std::uint64_t target = mcmcStart + static_cast<std::uint64_t>(x * static_cast<double>(room));
  return std::min(target, splatCap);
}

SplatParams downloadLiveSplats(Transfer& transfer, const ModelBuffers& model, std::int32_t shDegree) {
  SplatParams splats;
  model.download(transfer, splats, nullptr, model.count);
  splats.shDegree = shDegree;
  return splats;
}

// Saves the splats with their Adam moments, growth statistics and view order, plus whichever
// optional blocks the source has. It is not read-only: with exposure present, the live model and
// records may be normalised first.
void saveTrainingCheckpoint(const std::string& path, Transfer& transfer, ModelBuffers& model,
                            const CheckpointSource& source) {
  const TrainerOptions& o = source.options;
  // Must come before the downloads below, so that the saved colours and exposure records belong
  // together.
  if (source.exposure) normaliseExposure(transfer, *source.exposure, source.views, model);

  SplatParams splats;
  SplatMoments moments;
  model.download(transfer, splats, &moments, model.count);
  splats.shDegree = o.shDegree;
  const std::uint64_t n = model.count;

  CheckpointHeader header;
  header.format = kCheckpointFormat;
  header.technique = static_cast<std::uint32_t>(o.technique);
  header.step = static_cast<std::uint32_t>(std::max(0, source.step));
  header.iterations = static_cast<std::uint32_t>(std::max(0, o.iterations));
  header.shDegree = o.shDegree;
  header.numDownscales = std::max(0, o.numDownscales);
  header.resolutionSchedule = o.resolutionSchedule;
  header.layout = kCheckpointLayout;
  header.splatCap = source.splatCap;
  header.mcmcStart = source.mcmcStart;
  header.rngState = source.rng;
  header.seed = o.seed;
  header.sceneScale = source.sceneScale;

  const std::uint64_t views = source.views;
  CheckpointExtension extension;
  extension.splatBudget = o.splatBudget;
  extension.cameraFingerprint = source.cameraFingerprint;
  extension.imageFingerprint = source.imageFingerprint;
  // A position that does not fit in 32 bits is stored as the largest value instead of wrapping to
  // a small, plausible one.
  extension.orderPos = source.orderPos < (std::uint64_t{1} << 32) ? static_cast<std::uint32_t>(source.orderPos)
                                                                  : 0xFFFFFFFFu;
  // Stored plus one so that 0 can mean "not set": a level cap of 0 is written as 1.
  extension.levelCap = source.levelCap ? static_cast<std::uint32_t>(*source.levelCap + 1) : 0;
  extension.shDegreeFloor = source.shDegreeFloor ? static_cast<std::uint32_t>(*source.shDegreeFloor + 1) : 0;

  CheckpointExtras extras;
  extras.gradSum = downloadWhole(transfer, &model.gradSum, n);
  extras.gradHits = downloadWhole(transfer, &model.gradHits, n);
  extras.viewOrder.reserve(source.viewOrder.size());
  for (std::uint64_t v : source.viewOrder) extras.viewOrder.push_back(static_cast<std::uint32_t>(v));
  if (views > 0) {
    extras.exposure = downloadWhole(transfer, source.exposure, views * kExposureRecordFloats);
    if (!extras.exposure.empty()) extension.exposureFloats = kExposureRecordFloats;
    extras.poses = downloadWhole(transfer, source.poses, views * kCheckpointPoseFloats);
    // The grids are stored together with both moments and the per-view step counts, because the
    // bias correction depends on those counts.
    if (source.toneGrids && !source.toneGrids->empty() && source.toneSteps) {
      extras.toneGrids = downloadWhole(transfer, source.toneGrids, views * kCheckpointToneGridFloats);
      extras.toneGridsM = downloadWhole(transfer, source.toneGridsM, views * kCheckpointToneGridFloats);
      extras.toneGridsV = downloadWhole(transfer, source.toneGridsV, views * kCheckpointToneGridFloats);
      extras.toneSteps = *source.toneSteps;
    }
  }
  // Kept outside the views block, since the sky is shared by all views and its size does not
  // depend on their number.
  if (source.sky && !source.sky->empty()) {
    extras.sky = downloadWhole(transfer, source.sky, kCheckpointSkyFloats);
    extras.skyM = downloadWhole(transfer, source.skyM, kCheckpointSkyFloats);
    extras.skyV = downloadWhole(transfer, source.skyV, kCheckpointSkyFloats);
    extras.skySteps = source.skySteps;
  }
  // The writer keeps views only when a per-view block is stored.
  extension.views = static_cast<std::uint32_t>(views);

  writeCheckpoint(path, header, extension, splats, moments, extras);
}

}  // namespace vesk::gs
