// Triangulation of the depth-seeded mapper after each registration, with points placed from
// the views' depths where the rays meet too flatly, and the exchange with COLMAP's adjusted and
// triangulated models.
#include "depth/depmap_mapper.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace vesk::depth {

namespace {

double distance(const D3& a, const D3& b) { return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z)); }

// The limit is in pixels. The negated test rejects points behind the camera and also a depth that
// is not a number.
bool projectsWithin(const D3& world, const Pose& pose, const Pinhole& pinhole, const D2& keypoint, double limit) {
  const D3 p = pose.apply(world);
  if (!(p.z > 0.0)) return false;
  return std::hypot(pinhole.fx * p.x / p.z + pinhole.cx - keypoint.x, pinhole.fy * p.y / p.z + pinhole.cy - keypoint.y) <=
         limit;
}

}  // namespace

// For each unlinked keypoint on a track, either joins the image to the track's existing point or
// makes a new point from all registered views of the track. Forced skips the joining.
void DepmapMapper::triangulate(std::size_t index, bool forced) {
  Image& image = images[index];
  for (std::size_t k = 0; k < image.keypoints.size(); ++k) {
    if (image.pointOfKeypoint[k] != -1) continue;
    const std::int32_t t = trackOfKeypoint[index][k];
    if (t < 0) continue;
    const std::int32_t p = pointOfTrack[static_cast<std::size_t>(t)];
    if (p != -1 && !forced) {
      Point& point = points[static_cast<std::size_t>(p)];
      // A keypoint that misses the existing point stays unlinked, and no second point is made for
      // its track.
      if (image.pose && projectsWithin(point.position, *image.pose, intrinsics(image), image.keypoints[k], reprojectionLimit(image))) {
        point.observations.push_back({static_cast<std::int32_t>(index), static_cast<std::int32_t>(k)});
        image.pointOfKeypoint[k] = p;
      }
      continue;
    }
    Observations views;
    std::vector<Pose> poses;
    std::vector<Pinhole> pinholes;
    std::vector<D2> pixels;
    std::vector<D3> centres;
    // The lists filled here stay parallel to views; the reprojection check below indexes them
    // together.
    for (const auto& [i, m] : tracks[static_cast<std::size_t>(t)]) {
      const Image& view = images[static_cast<std::size_t>(i)];
      if (!view.pose) continue;
      views.push_back({i, m});
      poses.push_back(*view.pose);
      pinholes.push_back(intrinsics(view));
      pixels.push_back(view.keypoints[static_cast<std::size_t>(m)]);
      centres.push_back(view.pose->centre());
    }
    // A track with one registered view has to wait until another of its images is placed.
    if (views.size() < 2) continue;
    std::optional<D3> X = triangulatePoint(poses, pinholes, pixels);
    bool fromDepth = false;
    // With nearly parallel rays a small pixel error moves the point far along them, so the views'
    // depths decide instead. If those disagree, depthPoint returns nothing and the track gets no
    // point.
    if (X && triangulationAngle(*X, centres) < options.minTriangulationAngle) {
      X = depthPoint(views);
      fromDepth = true;
    }
    if (!X) continue;
    Observations kept;
    // Views that miss the point are dropped, but the position is not computed again without them.
    // Two must remain.
    for (std::size_t v = 0; v < views.size(); ++v) {
      const Image& view = images[static_cast<std::size_t>(views[v].first)];
      if (projectsWithin(*X, poses[v], pinholes[v], pixels[v], reprojectionLimit(view))) kept.push_back(views[v]);
    }
    if (kept.size() >= 2) addPoint(*X, t, kept, fromDepth);
  }
}

// Lifts the keypoint from each view with that view's own depth fit and averages the world
// positions. At least two views must give a depth, and they must agree.
std::optional<D3> DepmapMapper::depthPoint(const Observations& views) const {
  std::vector<D3> world;
  for (const auto& [i, m] : views) {
    const Image& image = images[static_cast<std::size_t>(i)];
    if (!image.pose || !image.depthFit) continue;
    const std::optional<D3> c = unproject(image, static_cast<std::size_t>(m), *image.depthFit, true);
    if (!c) continue;
    // Inverts the pose, which maps world to camera as c = R X + t, so X = R^T (c - t).
    const D3 shifted{c->x - image.pose->translation.x, c->y - image.pose->translation.y, c->z - image.pose->translation.z};
    world.push_back(image.pose->rotation.transposed().apply(shifted));
  }
  if (world.size() < 2) return std::nullopt;
  D3 mean;
  for (const D3& p : world) mean = {mean.x + p.x, mean.y + p.y, mean.z + p.z};
  mean = {mean.x / world.size(), mean.y / world.size(), mean.z / world.size()};
  double spread = 0.0;
  for (const D3& p : world) spread = std::max(spread, distance(p, mean));
  double nearest = std::numeric_limits<double>::infinity();
  for (const auto& [i, m] : views) {
    const Image& image = images[static_cast<std::size_t>(i)];
    if (image.pose) nearest = std::min(nearest, distance(mean, image.pose->centre()));
  }
  if (!std::isfinite(nearest)) nearest = 0.0;
  // The farthest lift may lie at most 5% of the distance to the nearest camera from the mean: with
  // that camera 10 units away, a spread of 0.5 still passes.
  if (nearest * 0.05 >= spread) return mean;
  return std::nullopt;
}

// Takes over the new values first and only then checks observations, so each test sees the final
// lens, pose and position. Ids and indices unknown here are ignored. Depth fits are left as they
// were; run() calls adjust() after its callback to renew them.
void DepmapMapper::applyAdjustedModel(const std::map<std::uint32_t, std::vector<double>>& lenses,
                                      const std::map<std::uint32_t, Pose>& poses,
                                      const std::map<std::int32_t, D3>& positions) {
  for (const auto& [id, params] : lenses) {
    if (const auto camera = cameras.find(id); camera != cameras.end()) camera->second.params = params;
  }
  for (Image& image : images) {
    if (const auto pose = poses.find(image.id); pose != poses.end()) image.pose = pose->second;
  }
  for (const auto& [index, position] : positions) {
    if (index >= 0 && static_cast<std::size_t>(index) < points.size() && points[static_cast<std::size_t>(index)].alive)
      points[static_cast<std::size_t>(index)].position = position;
  }
  for (std::size_t p = 0; p < points.size(); ++p) {
    Point& point = points[p];
    if (!point.alive) continue;
    const auto self = static_cast<std::int32_t>(p);
    Observations kept;
    for (const auto& [i, k] : point.observations) {
      Image& image = images[static_cast<std::size_t>(i)];
      if (image.pose && projectsWithin(point.position, *image.pose, intrinsics(image),
                                       image.keypoints[static_cast<std::size_t>(k)], reprojectionLimit(image))) {
        kept.push_back({i, k});
      } else if (image.pointOfKeypoint[static_cast<std::size_t>(k)] == self) {
        image.pointOfKeypoint[static_cast<std::size_t>(k)] = -1;
      }
    }
    point.observations = kept;
    if (kept.size() >= 2) continue;
    // One view cannot hold a point. It is marked dead but keeps its slot, because links and the
    // positions map refer to points by index.
    point.alive = false;
    for (const auto& [i, k] : kept) {
      std::int32_t& link = images[static_cast<std::size_t>(i)].pointOfKeypoint[static_cast<std::size_t>(k)];
      if (link == self) link = -1;
    }
    // Freeing the track lets a later triangulate make a new point for it.
    if (pointOfTrack[static_cast<std::size_t>(point.track)] == self) pointOfTrack[static_cast<std::size_t>(point.track)] = -1;
  }
}

// Finds live points that share no observation with the triangulated model, drops those too far
// from the cameras, and returns the rest as records. It changes the mapper, which takes over the
// given lenses and poses.
std::vector<gs::colmap::PointRecord> DepmapMapper::pointsLeftOut(
    const std::map<std::uint32_t, std::vector<double>>& lenses, const std::map<std::uint32_t, Pose>& poses,
    const std::vector<gs::colmap::PointRecord>& triangulated) {
  std::unordered_map<std::uint32_t, std::size_t> indexOf;
  for (std::size_t i = 0; i < images.size(); ++i) indexOf[images[i].id] = i;
  std::unordered_set<std::uint64_t> covered;
  for (const gs::colmap::PointRecord& point : triangulated) {
    for (const auto& [imageId, keypoint] : point.track) {
      const auto found = indexOf.find(imageId);
      if (found != indexOf.end() && keypoint < images[found->second].keypoints.size())
        covered.insert((static_cast<std::uint64_t>(found->second) << 32) | keypoint);
    }
  }
  // The empty map keeps the mapper's own point positions. This must come before the points are
  // read, since it drops observations that no longer fit and retires points left with fewer than
  // two.
  applyAdjustedModel(lenses, poses, {});
  std::map<std::uint32_t, D3> centres;
  for (const auto& [id, pose] : poses) centres[id] = pose.centre();

  double farLimit = std::numeric_limits<double>::infinity();
  std::vector<double> nearest;
  // Thins large models: 100000 points are read in steps of 5, giving 20000 samples.
  const std::size_t step = std::max<std::size_t>(1, triangulated.size() / 20000);
  for (std::size_t i = 0; i < triangulated.size(); i += step) {
    const gs::colmap::PointRecord& point = triangulated[i];
    double best = std::numeric_limits<double>::infinity();
    for (const auto& [imageId, keypoint] : point.track) {
      if (const auto centre = centres.find(imageId); centre != centres.end())
        best = std::min(best, distance({point.x, point.y, point.z}, centre->second));
    }
    if (std::isfinite(best)) nearest.push_back(best);
  }
  if (!nearest.empty()) {
    std::sort(nearest.begin(), nearest.end());
    // Takes the 99th percentile of the distances to the nearest viewing camera, so a few stray
    // points do not set the limit. With 200 samples it is index 198; a distance of 3 there gives a
    // limit of 30 at the default factor. Without samples the limit stays infinite.
    farLimit = nearest[std::min(99 * nearest.size() / 100, nearest.size() - 1)] * options.farFactor;
  }

  std::vector<gs::colmap::PointRecord> result;
  for (const Point& point : points) {
    if (!point.alive) continue;
    // One shared observation is enough to leave the point out, as the triangulated model already
    // uses that keypoint.
    if (std::any_of(point.observations.begin(), point.observations.end(), [&](const auto& o) {
          return covered.count((static_cast<std::uint64_t>(o.first) << 32) | static_cast<std::uint32_t>(o.second)) > 0;
        }))
      continue;
    double u = std::numeric_limits<double>::infinity();
    for (const auto& [i, k] : point.observations) {
      if (const auto centre = centres.find(images[static_cast<std::size_t>(i)].id); centre != centres.end())
        u = std::min(u, distance(point.position, centre->second));
    }
    if (farLimit < u) continue;
    gs::colmap::PointRecord record;
    record.x = point.position.x;
    record.y = point.position.y;
    record.z = point.position.z;
    record.r = point.colour[0];
    record.g = point.colour[1];
    record.b = point.colour[2];
    double errors = 0.0;
    for (const auto& [i, k] : point.observations) {
      const Image& image = images[static_cast<std::size_t>(i)];
      if (!image.pose) continue;
      const Pinhole pinhole = intrinsics(image);
      const D3 p = image.pose->apply(point.position);
      const D2& key = image.keypoints[static_cast<std::size_t>(k)];
      // Dividing by p.z needs no check: the observations left by applyAdjustedModel passed
      // projectsWithin, which demands a positive depth.
      errors += std::hypot(pinhole.fx * p.x / p.z + pinhole.cx - key.x, pinhole.fy * p.y / p.z + pinhole.cy - key.y);
      record.track.push_back({image.id, static_cast<std::uint32_t>(k)});
    }
    if (record.track.size() < 2) continue;
    record.error = errors / static_cast<double>(record.track.size());
    result.push_back(std::move(record));
  }
  return result;
}

}  // namespace vesk::depth
