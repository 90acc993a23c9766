/*
 * Changes the set of splats between training steps by editing host copies and uploading them
 * again. densifySplats hands the MCMC technique to densifyMcmc; otherwise it decides whether the
 * step grows, resets opacity or does both, and shares one download and one upload between them.
 * densifyVanilla builds a new set from survivors, clones and split children, then prunes it.
 * Parameters and both Adam moments are kept in parallel arrays, so each step that adds, moves or
 * drops a splat must treat them alike.
 */
#include "gs/train/growth.h"

#include "gs/train/mcmc.h"
#include "gs/train/split_mix.h"
#include "gs/train/upkeep.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

namespace vesk::gs {
namespace {

// Scales are stored as logarithms, so callers apply exp before comparing with a world-space size.
float largestLogScale(const SplatParams& splats, std::uint64_t i) {
  const float* s = splats.scales().data() + 3 * i;
  return std::max({s[0], s[1], s[2]});
}

float sigmoid(float logit) { return 1.0f / (1.0f + std::exp(-logit)); }

// Appends splat i of the source arrays (parameters, and moments unless zeroMoments) to out.
void appendSplat(const SplatParams& from, const SplatMoments& fromMoments, std::uint64_t i, bool zeroMoments,
                 SplatParams& out, SplatMoments& outMoments) {
  // Each group packs k floats per splat, so splat i occupies [k·i, k·i + k). With k = 3, splat 2
  // takes floats 6 to 8.
  for (int g = 0; g < kSplatGroupCount; ++g) {
    const std::size_t k = kSplatGroupFloats[g];
    const auto first = static_cast<std::ptrdiff_t>(k * i);
    const auto last = first + static_cast<std::ptrdiff_t>(k);
    out.groups[g].insert(out.groups[g].end(), from.groups[g].begin() + first, from.groups[g].begin() + last);
    const std::pair<const SplatGroups*, SplatGroups*> pairs[] = {{&fromMoments.m, &outMoments.m},
                                                                 {&fromMoments.v, &outMoments.v}};
    for (const auto& [source, target] : pairs) {
      std::vector<float>& values = (*target)[g];
      const std::vector<float>& given = (*source)[g];
      // Moment arrays too short to hold splat i are treated as zero. Something is appended in both
      // branches, which keeps the output moments aligned with the output parameters.
      if (zeroMoments || given.size() < k * (i + 1))
        values.insert(values.end(), k, 0.0f);
      else
        values.insert(values.end(), given.begin() + first, given.begin() + last);
    }
  }
  out.count += 1;
}

// Column j of the rotation of the quaternion (w, x, y, z), normalised in double precision.
std::array<std::array<double, 3>, 3> rotationColumns(const float* quat) {
  double w = quat[0], x = quat[1], y = quat[2], z = quat[3];
  const double length = std::sqrt(w * w + x * x + y * y + z * z);
  // A zero quaternion skips the division and yields the identity matrix below.
  if (length > 0.0) {
    w /= length;
    x /= length;
    y /= length;
    z /= length;
  }
  // The outer index is the column and the inner one the row, so columns[j] is the splat's local
  // axis j in world space.
  return {{{1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y)},
           {2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x)},
           {2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y)}}};
}

// The last splat of out becomes a split child of parent i: shrunk by 1.6 and moved by a normal
// sample of the parent's own shape.
void makeSplitChild(const SplatParams& from, std::uint64_t i, SplatParams& out, std::uint64_t& rng) {
  const std::uint64_t c = static_cast<std::uint64_t>(out.count) - 1;
  const float* parentScales = from.scales().data() + 3 * i;
  // Three separate statements fix the order in which the generator is consumed: z, y, then x.
  // Changing it would give different children for the same rng state.
  const double nz = normalSample(rng);
  const double ny = normalSample(rng);
  const double nx = normalSample(rng);
  const std::array<double, 3> local{nx * std::exp(double(parentScales[0])), ny * std::exp(double(parentScales[1])),
                                    nz * std::exp(double(parentScales[2]))};
  const auto columns = rotationColumns(from.quats().data() + 4 * i);
  for (int r = 0; r < 3; ++r) {
    // Rotates the local sample into world space; the parent's mean is added in the next step.
    const double offset = columns[0][r] * local[0] + columns[1][r] * local[1] + columns[2][r] * local[2];
    out.means()[3 * c + r] = static_cast<float>(double(from.means()[3 * i + r]) + offset);
    // Dividing the size by 1.6 lowers the stored logarithm by about 0.47 on every axis.
    out.scales()[3 * c + r] = std::log(std::exp(parentScales[r]) / 1.6f);
  }
}

std::string decimal(std::uint64_t v) { return std::to_string(v); }

}  // namespace

std::vector<float> meanGradients(const std::vector<float>& gradSum, const std::vector<float>& gradHits,
                                 std::uint64_t n) {
  std::vector<float> g(n, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i) {
    const float sum = i < gradSum.size() ? gradSum[i] : 0.0f;
    const float hits = i < gradHits.size() ? gradHits[i] : 0.0f;
    // A splat with no hits divides by 1 instead of 0. A sum of 0.003 over 10 hits gives 0.0003.
    g[i] = sum / std::max(1.0f, hits);
  }
  return g;
}

// Works in four stages: score the splats, choose candidates within the cap, assemble the grown
// set, then compact it while pruning. The inputs are replaced only at the end, so all indices up
// to the assembly refer to the old order. Clones and split children start with zero moments, while
// untouched splats and the originals of clones keep theirs.
DensifyCounts densifyVanilla(SplatParams& splats, SplatMoments& moments, const std::vector<float>& gradSum,
                             const std::vector<float>& gradHits, const DensifyParams& params, std::uint64_t& rng) {
  const std::uint64_t n = static_cast<std::uint64_t>(std::max<std::int64_t>(0, splats.count));
  std::vector<float> g = meanGradients(gradSum, gradHits, n);

  if (params.focus && n > 0) {
    const FocusRegion& region = *params.focus;
    const std::uint64_t inside = region.countInside(splats.means().data(), n);
    // The focus bias applies only while the region holds less than its target share; once that is
    // reached, gradients count equally everywhere.
    if (static_cast<double>(inside) < static_cast<double>(n) * region.targetShare)
      for (std::uint64_t i = 0; i < n; ++i) {
        const float* p = splats.means().data() + 3 * i;
        // Blends by the region weight. With the default factors a splat inside is scaled by 4, one
        // far outside by 0.75, and one at weight 0.5 by 2.375.
        g[i] *= region.growOutside + (region.growInside - region.growOutside) * region.weight(p[0], p[1], p[2]);
      }
  }

  std::vector<std::uint64_t> candidates;
  for (std::uint64_t i = 0; i < n; ++i)
    if (g[i] > params.threshold) candidates.push_back(i);

  if (params.splatCap != 0) {
    // A clone adds one splat and a split replaces one by two, so each candidate costs exactly one
    // place. With a cap of 1000 and 990 splats, 10 candidates may grow; at or above the cap none
    // do, but pruning still runs.
    const std::uint64_t allowed = params.splatCap > n ? params.splatCap - n : 0;
    if (allowed < candidates.size()) {
      const auto keep = candidates.begin() + static_cast<std::ptrdiff_t>(allowed);
      // Only the strongest gradients need to come first, so a partial ordering is enough.
      std::nth_element(candidates.begin(), keep, candidates.end(),
                       [&](std::uint64_t a, std::uint64_t b) { return g[a] > g[b]; });
      candidates.erase(keep, candidates.end());
      // Back to index order, which fixes the order of the appended splats and of the random draws
      // for the split children.
      std::sort(candidates.begin(), candidates.end());
    }
  }

  const float cloneLimit = params.sceneScale * params.cloneSizeFraction;
  std::vector<std::uint64_t> cloned, split;
  std::vector<char> isSplit(n, 0);
  for (std::uint64_t i : candidates) {
    // The largest axis decides. With a scene scale of 5 and a fraction of 0.01, splats up to 0.05
    // are cloned and larger ones are split.
    if (cloneLimit >= std::exp(largestLogScale(splats, i))) {
      cloned.push_back(i);
    } else {
      split.push_back(i);
      isSplit[i] = 1;
    }
  }

  // Growth goes into a separate set because the clone and split loops still read parents from the
  // old one. Split parents are left out, as their two children take their place.
  SplatParams grown;
  grown.shDegree = splats.shDegree;
  SplatMoments grownMoments;
  for (std::uint64_t i = 0; i < n; ++i)
    if (!isSplit[i]) appendSplat(splats, moments, i, false, grown, grownMoments);
  for (std::uint64_t i : cloned) appendSplat(splats, moments, i, true, grown, grownMoments);
  for (std::uint64_t i : split)
    for (int child = 0; child < 2; ++child) {
      // The copy must be appended first: makeSplitChild rewrites the last splat of the set, and
      // its other parameters stay those of the parent.
      appendSplat(splats, moments, i, true, grown, grownMoments);
      makeSplitChild(splats, i, grown, rng);
    }

  // Prune on the grown set, so that split children are tested too. Beyond the cameras' reach the
  // size limit grows with the distance (a limit on the angle the splat fills): a floor running
  // to the horizon, far pillars and the sky need splats larger than any near one, and pruning
  // them leaves holes that the background shows through.
  const float largeLimit = params.sceneScale * params.pruneSizeFraction;
  const auto sizeLimit = [&](std::uint64_t i) {
    const float* p = grown.means().data() + 3 * i;
    const double dx = p[0] - params.sceneCentre[0], dy = p[1] - params.sceneCentre[1],
                 dz = p[2] - params.sceneCentre[2];
    const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
    // The factor is 1 up to sceneScale from the centre and then grows linearly. With a scale of 5
    // and a limit of 0.5, a splat 20 away may reach 0.5·4 = 2.
    return largeLimit * std::max(1.0, distance / std::max(1e-12, static_cast<double>(params.sceneScale)));
  };
  const std::uint64_t total = static_cast<std::uint64_t>(grown.count);
  // Compacts in place. kept never passes i, so a copy only overwrites splats that were already
  // examined, and the order of the survivors is preserved.
  std::uint64_t kept = 0;
  for (std::uint64_t i = 0; i < total; ++i) {
    // Opacity is stored as a logit, hence the sigmoid before the comparison.
    const bool faint = sigmoid(grown.opacity()[i]) < params.minOpacity;
    const bool large = params.pruneLarge && std::exp(largestLogScale(grown, i)) > sizeLimit(i);
    if (faint || large) continue;
    if (kept != i)
      for (int g2 = 0; g2 < kSplatGroupCount; ++g2) {
        const std::size_t k = kSplatGroupFloats[g2];
        std::copy_n(grown.groups[g2].begin() + static_cast<std::ptrdiff_t>(k * i), k,
                    grown.groups[g2].begin() + static_cast<std::ptrdiff_t>(k * kept));
        std::copy_n(grownMoments.m[g2].begin() + static_cast<std::ptrdiff_t>(k * i), k,
                    grownMoments.m[g2].begin() + static_cast<std::ptrdiff_t>(k * kept));
        std::copy_n(grownMoments.v[g2].begin() + static_cast<std::ptrdiff_t>(k * i), k,
                    grownMoments.v[g2].begin() + static_cast<std::ptrdiff_t>(k * kept));
      }
    ++kept;
  }
  // Cuts off the stale tail that compaction leaves behind, in the parameters and moments alike.
  grown.resize(static_cast<std::int64_t>(kept));
  grownMoments.resize(static_cast<std::int64_t>(kept));

  splats = std::move(grown);
  moments = std::move(grownMoments);
  // The pruned count covers clones and split children that failed the tests, but not the split
  // parents, which were never part of the grown set.
  return {cloned.size(), split.size(), total - kept};
}

void resetOpacity(SplatParams& splats, SplatMoments& moments, float value) {
  // The clamp keeps the logit below finite: 0 or 1 would give an infinite one. A value of 0.01
  // becomes a cap of about -4.595.
  const double v = std::clamp(static_cast<double>(value), 1e-6, 0.999999);
  const float cap = static_cast<float>(std::log(v / (1.0 - v)));
  // Taking the minimum means splats that are already fainter keep their opacity.
  for (float& logit : splats.opacity()) logit = std::min(logit, cap);
  const int g = static_cast<int>(SplatGroup::Opacity);
  // Moments gathered at the old opacities would otherwise keep steering the next updates of the
  // capped values.
  std::fill(moments.m[g].begin(), moments.m[g].end(), 0.0f);
  std::fill(moments.v[g].begin(), moments.v[g].end(), 0.0f);
}

void clearMoments(SplatMoments& moments, std::uint64_t i) {
  for (int g = 0; g < kSplatGroupCount; ++g) {
    const std::size_t k = kSplatGroupFloats[g];
    for (SplatGroups* moment : {&moments.m, &moments.v}) {
      std::vector<float>& values = (*moment)[g];
      // A group whose array does not reach splat i is left alone, so moments that were never
      // allocated are accepted.
      if (values.size() >= k * (i + 1)) std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(k * i), k, 0.0f);
    }
  }
}

void downloadForGrowth(std::int32_t step, GrowthHost& host, SplatParams& splats, SplatMoments& moments) {
  host.model.download(host.transfer, splats, &moments, host.model.count);
  splats.shDegree = host.options.shDegree;
  // The repair runs before any growth decision, so cloning, splitting and pruning work on the
  // repaired values.
  const std::uint64_t diverged = resetDivergedSplats(splats, moments);
  if (diverged > 0 && host.log)
    host.log("step " + std::to_string(step) + ": reset " + decimal(diverged) + " diverged splats");
}

void uploadAfterGrowth(GrowthHost& host, SplatParams& splats, SplatMoments& moments) {
  const std::uint64_t count = static_cast<std::uint64_t>(splats.count);
  const std::uint64_t capacity = host.model.capacity;
  if (count > capacity) {
    // Leaves headroom so that the model is not remade at each growth: 1200 splats in a capacity of
    // 1000 ask for 1800. A cap of 1500 lowers that to 1500, and the final maximum ensures that the
    // current splats fit.
    std::uint64_t wanted = std::max(count + count / 2, capacity * 3 / 2);
    if (host.splatCap != 0) wanted = std::min(host.splatCap, wanted);
    host.reserve(std::max(wanted, count));
  }
  // Has to precede the upload, because it alters the host copy that is about to be sent.
  if (host.foldExposure) host.foldExposure(splats);
  host.model.upload(host.transfer, splats, &moments);
  // The sums and hits belong to the splats by index, and growth has changed which splat sits at
  // each index, so collection starts again from zero.
  host.transfer.fill(host.model.gradSum, 0);
  host.transfer.fill(host.model.gradHits, 0);
  // Comes after the upload because the filter is computed from the splats in the model's buffers.
  if (host.updateFilter3D) host.updateFilter3D();
}

void densifySplats(std::int32_t step, StepStats& stats, GrowthHost& host) {
  const TrainerOptions& o = host.options;
  if (o.technique == Technique::MCMC) {
    const std::string note = densifyMcmc(step, host);
    if (!note.empty()) stats.note = note;
    return;
  }

  if (step >= o.refineStop) return;
  // Both intervals are raised to at least 1, since they are used as divisors for the remainders
  // below.
  const std::int32_t interval = std::max(1, host.refineInterval);
  const std::int32_t resetInterval = std::max(1, host.opacityResetInterval);
  // refineStart itself is excluded: with a start of 500 and an interval of 100, the first growth
  // is at step 600. The opacity reset does not depend on refineStart.
  const bool grow = step > o.refineStart && step % interval == 0;
  const bool reset = step % resetInterval == 0;
  if (!grow && !reset) return;

  SplatParams splats;
  SplatMoments moments;
  downloadForGrowth(step, host, splats, moments);
  const std::uint64_t n = host.model.count;

  std::string note;
  if (grow) {
    const std::vector<float> gradSum = host.transfer.downloadFloats(host.model.gradSum, n);
    const std::vector<float> gradHits = host.transfer.downloadFloats(host.model.gradHits, n);
    DensifyParams params;
    params.threshold = o.sharperGrowth ? o.absGradThreshold : o.gradThreshold;
    // Halving the threshold lets more splats qualify for growth.
    if (o.fineGrowth) params.threshold *= 0.5f;
    params.cloneSizeFraction = o.cloneSizeFraction;
    params.pruneSizeFraction = o.pruneSizeFraction;
    params.minOpacity = o.minOpacity;
    params.sceneScale = host.sceneScale;
    // Size pruning holds off until training is past the first reset interval; before that only
    // faint splats are removed.
    params.pruneLarge = step > resetInterval;
    params.splatCap = host.splatCap;
    // Points into the host's options, which outlive this call, so nothing is copied.
    params.focus = o.focusRegion ? &*o.focusRegion : nullptr;
    params.sceneCentre = host.sceneCentre;
    const DensifyCounts counts = densifyVanilla(splats, moments, gradSum, gradHits, params, host.rng);
    note = decimal(counts.cloned) + " cloned, " + decimal(counts.split) + " split, " + decimal(counts.pruned) +
           " pruned -> " + decimal(static_cast<std::uint64_t>(splats.count)) + " splats";
  }
  if (reset) {
    // Runs after growth, so pruning has judged the trained opacities. The cap is twice the pruning
    // limit, for example 0.01 against 0.005, so the reset alone does not put a splat below it.
    resetOpacity(splats, moments, 2.0f * o.minOpacity);
    if (!note.empty()) note += "; ";
    note += "opacity reset";
  }

  // A step that only resets opacity takes this path too, so it also clears the gradient
  // statistics.
  uploadAfterGrowth(host, splats, moments);
  stats.note = note;
}

}  // namespace vesk::gs
