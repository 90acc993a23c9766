// The solving loop of the depth-seeded mapper: the starting pair, registration of one image
// after another by its own depth, and the depth corrections kept fitted to the model.
#include "depth/depmap_mapper.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace vesk::depth {

DepmapMapper::NoInitialPair::NoInitialPair()
    : std::runtime_error(
          "Depmap found no two images taken from different positions that it could start from. Try the "
          "COLMAP solver, or a capture where the camera moves between shots.") {}

// Works on its own copy of the pairs. The sort is stable, so pairs with equal match counts keep
// their incoming order.
std::vector<std::pair<std::int32_t, std::int32_t>> initialPairCandidates(std::vector<DepmapMapper::PairInfo> pairs,
                                                                          double lowestMotion,
                                                                          std::size_t largestCount) {
  std::erase_if(pairs, [&](const DepmapMapper::PairInfo& p) { return p.motion < lowestMotion; });
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.matchCount > b.matchCount; });
  std::vector<std::pair<std::int32_t, std::int32_t>> candidates;
  for (std::size_t i = 0; i < pairs.size() && i < largestCount; ++i) candidates.push_back({pairs[i].image1, pairs[i].image2});
  return candidates;
}

// Each turn either registers the best-connected image or adds one to its failure count. It returns
// normally once no unplaced image has both enough correspondences and attempts left, so some
// images may still lack a pose.
void DepmapMapper::run(const std::function<void(DepmapMapper&)>& onModel,
                       const std::function<void(int, int)>& progress, const std::function<bool()>& cancelled) {
  initialPair(cancelled);
  const int total = static_cast<int>(images.size());
  onModel(*this);
  progress(registeredCount(), total);
  int adjustedAt = registeredCount();
  for (;;) {
    if (cancelled()) throw Cancelled();
    std::optional<std::size_t> best;
    long long bestScore = 0;
    for (std::size_t i = 0; i < images.size(); ++i) {
      const Image& image = images[i];
      if (image.pose || image.failures >= options.maxAttempts) continue;
      long long c = 0;
      for (std::size_t k = 0; k < image.keypoints.size(); ++k) {
        const std::int32_t t = trackOfKeypoint[i][k];
        if (t >= 0 && pointOfTrack[static_cast<std::size_t>(t)] >= 0) ++c;
      }
      if (c < options.minMatches) continue;
      // The penalty ranks a failed image behind untried ones unless the counts differ by more than
      // 100000: 5000 correspondences after one failure score -95000 and lose to an untried image
      // with 15.
      const long long score = c - 100000LL * image.failures;
      // Scores can be negative, so the first eligible image is taken whatever bestScore holds; on
      // a tie the lower index stays.
      if (!best || score > bestScore) {
        best = i;
        bestScore = score;
      }
    }
    if (!best) return;
    if (registerImage(*best)) {
      triangulate(*best, false);
      const int registered = registeredCount();
      progress(registered, total);
      // Growth is measured from the last refinement: after one at 20 images the next comes at 25.
      // Below four images the quarter rounds to 0, and the minimum of 1 takes over.
      if (registered >= adjustedAt + std::max(1, adjustedAt / 4)) {
        onModel(*this);
        adjustedAt = registered;
        // Runs after the callback so that the depth fits follow the poses and points it may have
        // changed.
        adjust();
      }
      continue;
    }
    ++images[*best].failures;
    // An image with too few correspondences to be tried also counts as untried and holds this
    // refinement back.
    const bool untried = std::any_of(images.begin(), images.end(),
                                     [](const Image& image) { return !image.pose && image.failures == 0; });
    if (!untried && registeredCount() > adjustedAt) {
      // Every image left has failed once: the next attempts meet an adjusted model.
      onModel(*this);
      adjustedAt = registeredCount();
      adjust();
    }
  }
}

// Seeds points from the first image's depth alone, registers the second image against them, then
// replaces the seeds with points made from both views. A candidate is kept only if those points
// show enough parallax.
void DepmapMapper::initialPair(const std::function<bool()>& cancelled) {
  const auto candidates = initialPairCandidates(pairs, 0.01, 200);
  for (const auto& candidate : candidates) {
    const auto& [a, b] = candidate;
    const auto second = b;  // clang 14 cannot capture a structured binding
    if (cancelled && cancelled()) throw Cancelled();
    reset();
    Image& first = images[static_cast<std::size_t>(a)];
    first.pose = Pose{};
    // The first image's depth with scale 1 sets the scale of the whole model. Its unprojected
    // points are stored below as world positions without a transform, which relies on a default
    // Pose being the identity.
    first.depthFit = std::pair{1.0, depthOffset};
    std::vector<std::int32_t> made;
    for (std::size_t k = 0; k < first.keypoints.size(); ++k) {
      const std::int32_t t = trackOfKeypoint[static_cast<std::size_t>(a)][k];
      if (t < 0) continue;
      const auto& track = tracks[static_cast<std::size_t>(t)];
      // Only tracks the second image also sees can help to register it.
      if (std::none_of(track.begin(), track.end(), [&](const auto& entry) { return entry.first == second; })) continue;
      const std::optional<D3> point = unproject(first, k, {1.0, depthOffset}, true);
      if (!point) continue;
      made.push_back(addPoint(*point, t, {{a, static_cast<std::int32_t>(k)}}, true));
    }
    if (static_cast<std::int32_t>(made.size()) < 2 * options.minMatches ||
        !registerImage(static_cast<std::size_t>(b)))
      continue;
    // The seeds have served their purpose once the second image has a pose. Their keypoint links
    // must go, because triangulate skips linked keypoints and would make nothing. They are marked
    // dead rather than erased, so point indices stay valid.
    for (std::int32_t index : made) {
      Point& point = points[static_cast<std::size_t>(index)];
      point.alive = false;
      for (const auto& [i, k] : point.observations) {
        std::int32_t& link = images[static_cast<std::size_t>(i)].pointOfKeypoint[static_cast<std::size_t>(k)];
        if (link == index) link = -1;
      }
      if (pointOfTrack[static_cast<std::size_t>(point.track)] == index) pointOfTrack[static_cast<std::size_t>(point.track)] = -1;
    }
    triangulate(static_cast<std::size_t>(b), true);
    std::vector<double> angles;
    for (const Point& point : points) {
      if (!point.alive) continue;
      std::vector<D3> centres;
      for (const auto& [i, k] : point.observations) centres.push_back(images[static_cast<std::size_t>(i)].pose->centre());
      angles.push_back(triangulationAngle(point.position, centres));
    }
    std::sort(angles.begin(), angles.end());
    // The median angle must reach 1 degree; with 16 live points that is the ninth smallest. A
    // lower one means the two views are too close together, and the next candidate is tried.
    if (static_cast<std::int32_t>(angles.size()) >= options.minMatches && angles[angles.size() / 2] >= 1.0) {
      adjust();
      return;
    }
  }
  throw NoInitialPair();
}

// The result holds positions in the parallel lists modelPoints and keypoints, not keypoint
// numbers. Points at or behind the camera plane are left out, as is a depth that is not a number.
std::vector<std::size_t> DepmapMapper::reprojectionInliers(const std::vector<D3>& modelPoints,
                                                           const std::vector<std::size_t>& keypoints,
                                                           const Image& image, const Pinhole& pinhole,
                                                           const Pose& pose, double limit) const {
  std::vector<std::size_t> inliers;
  for (std::size_t i = 0; i < modelPoints.size(); ++i) {
    const D3 p = pose.apply(modelPoints[i]);
    if (!(p.z > 0.0)) continue;
    const D2& k = image.keypoints[keypoints[i]];
    const double error = std::hypot(pinhole.fx * p.x / p.z + pinhole.cx - k.x, pinhole.fy * p.y / p.z + pinhole.cy - k.y);
    if (error <= limit) inliers.push_back(i);
  }
  return inliers;
}

// Lifts the image's keypoints by their depth, finds a rough pose by RANSAC on 3D-3D triples, and
// refines it on 2D-3D matches. The image and the points are written only after the last test, so a
// failed attempt leaves them as they were.
bool DepmapMapper::registerImage(std::size_t index) {
  Image& image = images[index];
  const double limit = reprojectionLimit(image);
  const Pinhole pinhole = intrinsics(image);
  std::vector<std::size_t> keypoints;
  std::vector<D3> modelPoints;
  std::vector<D3> lifted;
  std::vector<std::size_t> usable;
  for (std::size_t k = 0; k < image.keypoints.size(); ++k) {
    const std::int32_t t = trackOfKeypoint[index][k];
    if (t < 0) continue;
    const std::int32_t p = pointOfTrack[static_cast<std::size_t>(t)];
    if (p < 0) continue;
    keypoints.push_back(k);
    modelPoints.push_back(points[static_cast<std::size_t>(p)].position);
    // The image has no fit of its own yet, so the model's common offset is used with scale 1; the
    // similarity fitted below absorbs the unknown scale.
    const std::optional<D3> lift = unproject(image, k, {1.0, depthOffset}, false);
    // The placeholder keeps the three lists parallel. It is not drawn, since draws go through
    // usable, but its 2D-3D match still counts as a possible inlier.
    lifted.push_back(lift.value_or(D3{}));
    if (lift) usable.push_back(keypoints.size() - 1);
  }
  // With minMatches at least 1 this also keeps size() - 1 below from wrapping on an empty list.
  if (static_cast<std::int32_t>(usable.size()) < options.minMatches || options.ransacIterations < 1) return false;

  std::uniform_int_distribution<std::size_t> draw(0, usable.size() - 1);
  std::optional<Pose> best;
  std::size_t bestInliers = 0;
  for (int attempt = 0; attempt < options.ransacIterations; ++attempt) {
    const std::size_t i = usable[draw(random)];
    const std::size_t j = usable[draw(random)];
    const std::size_t l = usable[draw(random)];
    // A repeated draw uses up its attempt, so fewer than ransacIterations triples may be tested.
    if (i == j || j == l || i == l) continue;
    const std::optional<Similarity> fit = fitSimilarity({lifted[i], lifted[j], lifted[l]},
                                                        {modelPoints[i], modelPoints[j], modelPoints[l]});
    if (!fit) continue;
    Pose candidate;
    // The similarity maps camera to model as X = s R c + t, and the pose needs the inverse. R^T (X
    // - t) equals s c, which lies on the same ray as c, so the scale can be dropped without moving
    // the projection.
    candidate.rotation = fit->rotation.transposed();
    const D3 rt = candidate.rotation.apply(fit->translation);
    candidate.translation = {-rt.x, -rt.y, -rt.z};
    const std::size_t inliers = reprojectionInliers(modelPoints, keypoints, image, pinhole, candidate, 2 * limit).size();
    if (inliers > bestInliers) {
      best = candidate;
      bestInliers = inliers;
    }
  }
  if (!best) return false;

  Pose pose = *best;
  // The first round takes inliers at twice the limit because the RANSAC pose rests on three
  // monocular depths; the second selects again at the limit with the improved pose.
  for (const double factor : {2.0, 1.0}) {
    const std::vector<std::size_t> inliers = reprojectionInliers(modelPoints, keypoints, image, pinhole, pose, factor * limit);
    if (inliers.size() < 6) return false;
    std::vector<D3> from;
    std::vector<D2> pixels;
    for (std::size_t i : inliers) {
      from.push_back(modelPoints[i]);
      pixels.push_back(image.keypoints[keypoints[i]]);
    }
    pose = estimatePose(pose, pinhole, from, pixels, 0.5 * limit, 12);
  }
  const std::vector<std::size_t> inliers = reprojectionInliers(modelPoints, keypoints, image, pinhole, pose, limit);
  // The ratio counts all correspondences, also those without depth. With the defaults, 100
  // correspondences need 20 inliers, while 50 need 15 because the minimum count then decides.
  if (static_cast<std::int32_t>(inliers.size()) < options.minMatches ||
      static_cast<double>(inliers.size()) / static_cast<double>(keypoints.size()) < options.minInlierRatio)
    return false;
  image.pose = pose;
  for (std::size_t i : inliers) {
    const std::size_t k = keypoints[i];
    const std::int32_t p = pointOfTrack[static_cast<std::size_t>(trackOfKeypoint[index][k])];
    points[static_cast<std::size_t>(p)].observations.push_back({static_cast<std::int32_t>(index), static_cast<std::int32_t>(k)});
    image.pointOfKeypoint[k] = p;
  }
  fitDepth(index);
  return true;
}

// Fits the stored values to the inverse of the model depths, so a point at z = 4 contributes 0.25.
// It reads the keypoint links, which must be set first; when no fit is found the previous one
// stays.
void DepmapMapper::fitDepth(std::size_t index) {
  Image& image = images[index];
  if (!image.pose) return;
  std::vector<double> stored;
  std::vector<double> inverse;
  for (std::size_t k = 0; k < image.keypoints.size(); ++k) {
    const std::int32_t p = image.pointOfKeypoint[k];
    if (p < 0) continue;
    const double z = image.pose->apply(points[static_cast<std::size_t>(p)].position).z;
    if (!(z > 0.0)) continue;
    stored.push_back(image.depth[k]);
    inverse.push_back(1.0 / z);
  }
  if (const std::optional<ScaleOffset> fit = fitScaleOffset(stored, inverse, 0.1))
    image.depthFit = std::pair{fit->scale, fit->offset};
}

// Moves no pose or point: it refits the depths and derives the offset that later registrations
// start from.
void DepmapMapper::adjust() {
  for (std::size_t i = 0; i < images.size(); ++i)
    if (images[i].pose) fitDepth(i);
  std::vector<double> ratios;
  for (const Image& image : images) {
    if (!image.depthFit) continue;
    // Dividing by the scale gives the offset that belongs to scale 1, the form registerImage uses:
    // scale 0.5 with offset 0.04 gives 0.08. Non-finite ratios would upset the sort and are
    // dropped.
    const double ratio = image.depthFit->second / image.depthFit->first;
    if (std::isfinite(ratio)) ratios.push_back(ratio);
  }
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  depthOffset = std::clamp(ratios[ratios.size() / 2], 0.005, 1.0);
}

}  // namespace vesk::depth
