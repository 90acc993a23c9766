/*
 * Loads a COLMAP feature database into the mapper's images, pairs and tracks, and offers the basic
 * steps on that state. fromDatabase comes first: it samples depth and colour at each keypoint, may
 * replace focal lengths, and joins verified matches into tracks. After that unproject turns a
 * keypoint into a camera-space point, addPoint ties a new point to its track and keypoints, and
 * reset drops the reconstruction while keeping what was loaded. Images, tracks and points refer to
 * each other by index, with −1 for no link.
 */
#include "depth/depmap_mapper.h"

#include "core/text.h"
#include "depth/dense_points.h"
#include "files/image_io.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

namespace vesk::depth {

namespace {

// Shortens the chain while walking it, so later lookups are quicker: with 3 → 2 → 1 → 0, a search
// from 3 leaves 3 pointing to 1 and returns 0. It changes parent even though it only looks
// something up.
std::size_t findRoot(std::vector<std::size_t>& parent, std::size_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];  // path halving
    x = parent[x];
  }
  return x;
}

}  // namespace

DepmapMapper::DepmapMapper() = default;
DepmapMapper::DepmapMapper(Options chosen) : options(chosen) {}

// Appends to images, pairs and tracks without clearing them, so it expects a mapper that has not
// been loaded yet. Cancelling throws between images and leaves it partly filled, without tracks.
void DepmapMapper::fromDatabase(ColmapDatabase& database, const std::string& imageFolder,
                                const DepthSource& depth, const std::function<void(int, int)>& progress,
                                const std::function<bool()>& cancelled) {
  cameras = database.cameras();
  const std::map<std::uint32_t, std::uint32_t> cameraOf = database.imageCameras();
  std::unordered_map<std::uint32_t, std::int32_t> indexOf;
  for (const ColmapDatabase::Image& row : database.images()) {
    const auto camera = cameraOf.find(row.id);
    // Images without a known camera are left out, so positions in images differ from database ids
    // and indexOf must translate. The later cameras.at calls rely on this check.
    if (camera == cameraOf.end() || !cameras.count(camera->second)) continue;
    Image image;
    image.id = row.id;
    image.name = row.name;
    image.cameraId = camera->second;
    image.keypoints = database.keypoints(row.id);
    image.pointOfKeypoint.assign(image.keypoints.size(), -1);
    indexOf[row.id] = static_cast<std::int32_t>(images.size());
    images.push_back(std::move(image));
  }

  std::map<std::uint32_t, std::vector<double>> focalSamples;
  const int count = static_cast<int>(images.size());
  for (int i = 0; i < count; ++i) {
    if (cancelled && cancelled()) throw Cancelled();
    if (progress) progress(i, count);
    Image& image = images[static_cast<std::size_t>(i)];
    const ColmapDatabase::Camera& camera = cameras.at(image.cameraId);
    const std::string path = utf8FromPath(pathFromUtf8(imageFolder) / pathFromUtf8(image.name));
    // The depth source gets the focal length as stored in the database; any replacement happens
    // after this loop, once all samples are gathered.
    const DepthMap map = depth(path, intrinsics(image).fx);
    image.depth.resize(image.keypoints.size());
    for (std::size_t k = 0; k < image.keypoints.size(); ++k)
      image.depth[k] = sampleBilinear(map, image.keypoints[k].x, image.keypoints[k].y, camera.width, camera.height);
    if (options.outlineAware) {
      image.outlineDepth.resize(image.keypoints.size());
      for (std::size_t k = 0; k < image.keypoints.size(); ++k) {
        // Raw map values are tested, hence scale 1 and offset 0: no fit exists yet. A keypoint on
        // smooth depth keeps its sample, and one near a depth edge takes a value from one side of
        // it.
        image.outlineDepth[k] =
            isSmoothAt(map, 1.0, 0.0, camera.width, camera.height, image.keypoints[k], options.outlineTolerance, 3)
                ? image.depth[k]
                : depthAtOutline(map, image.keypoints[k], image.depth[k], camera.width, camera.height, 3);
      }
    }
    image.colours = keypointColours(image.keypoints, path);
    if (map.focal && std::isfinite(*map.focal) && *map.focal > 0.0) focalSamples[image.cameraId].push_back(*map.focal);
  }
  // Many lenses, one per image or so: the depth model's focal is the better start. One lens
  // shared by many images keeps COLMAP's.
  if (cameras.size() > images.size() / 2) focalsFromDepth(focalSamples);

  // Running totals give each keypoint one global number. With 100, 50 and 80 keypoints the starts
  // are 0, 100 and 150, so keypoint 7 of image 2 is 157; the last entry, 230, is the total.
  std::vector<std::size_t> firstKeypoint(images.size() + 1, 0);
  for (std::size_t i = 0; i < images.size(); ++i) firstKeypoint[i + 1] = firstKeypoint[i] + images[i].keypoints.size();
  std::vector<std::size_t> parent(firstKeypoint.back());
  std::iota(parent.begin(), parent.end(), std::size_t{0});

  for (const ColmapDatabase::VerifiedPair& pair : database.verifiedPairs(15)) {
    const auto a = indexOf.find(pair.image1);
    const auto b = indexOf.find(pair.image2);
    if (a == indexOf.end() || b == indexOf.end()) continue;
    const Image& one = images[static_cast<std::size_t>(a->second)];
    const Image& two = images[static_cast<std::size_t>(b->second)];
    std::vector<double> distances;
    // Matches are a flat list of index pairs; an odd last entry is ignored.
    for (std::size_t m = 0; 2 * m + 1 < pair.matches.size(); ++m) {
      const std::uint32_t k1 = pair.matches[2 * m];
      const std::uint32_t k2 = pair.matches[2 * m + 1];
      if (k1 >= one.keypoints.size() || k2 >= two.keypoints.size()) continue;
      distances.push_back(std::hypot(one.keypoints[k1].x - two.keypoints[k2].x, one.keypoints[k1].y - two.keypoints[k2].y));
      // Joining roots makes matches transitive: if A matches B and B matches C, all three share a
      // track even without a direct match of A and C.
      const std::size_t r1 = findRoot(parent, firstKeypoint[static_cast<std::size_t>(a->second)] + k1);
      const std::size_t r2 = findRoot(parent, firstKeypoint[static_cast<std::size_t>(b->second)] + k2);
      if (r1 != r2) parent[r1] = r2;
    }
    PairInfo info;
    info.image1 = a->second;
    info.image2 = b->second;
    info.matchCount = static_cast<std::int32_t>(pair.matches.size() / 2);
    if (!distances.empty()) {
      std::sort(distances.begin(), distances.end());
      const ColmapDatabase::Camera& camera = cameras.at(one.cameraId);
      // Median keypoint shift as a share of the first image's longer side: 96 pixels at 1920 is
      // 0.05. The 1 guards against a camera size of zero.
      info.motion = distances[distances.size() / 2] / std::max({camera.width, camera.height, 1});
    }
    pairs.push_back(info);
  }

  trackOfKeypoint.assign(images.size(), {});
  std::unordered_map<std::size_t, std::int32_t> trackOfRoot;
  for (std::size_t i = 0; i < images.size(); ++i) {
    trackOfKeypoint[i].assign(images[i].keypoints.size(), -1);
    for (std::size_t k = 0; k < images[i].keypoints.size(); ++k) {
      // Every keypoint gets a track at first, even an unmatched one. Numbers follow the order of
      // first appearance, so they do not depend on the hash map's order.
      const std::size_t root = findRoot(parent, firstKeypoint[i] + k);
      const auto [found, isNew] = trackOfRoot.try_emplace(root, static_cast<std::int32_t>(tracks.size()));
      if (isNew) tracks.emplace_back();
      tracks[static_cast<std::size_t>(found->second)].push_back({static_cast<std::int32_t>(i), static_cast<std::int32_t>(k)});
      trackOfKeypoint[i][k] = found->second;
    }
  }
  // A track is usable with two keypoints or more, none of them of the same image.
  for (auto& track : tracks) {
    bool usable = track.size() >= 2;
    if (usable) {
      std::vector<std::int32_t> seen;
      // Two keypoints of one image in a track mean the chain of matches has merged different scene
      // points, so the whole track is dropped. Sorting puts equal images side by side for
      // adjacent_find.
      for (const auto& [image, keypoint] : track) seen.push_back(image);
      std::sort(seen.begin(), seen.end());
      usable = std::adjacent_find(seen.begin(), seen.end()) == seen.end();
    }
    if (usable) continue;
    for (const auto& [image, keypoint] : track) trackOfKeypoint[static_cast<std::size_t>(image)][static_cast<std::size_t>(keypoint)] = -1;
    // Emptied, not erased: erasing would shift the indices held in trackOfKeypoint. An empty track
    // therefore marks an unusable one.
    track.clear();
  }
  pointOfTrack.assign(tracks.size(), -1);
}

int DepmapMapper::registeredCount() const {
  return static_cast<int>(std::count_if(images.begin(), images.end(), [](const Image& i) { return i.pose.has_value(); }));
}

// Returns fx, fy, cx, cy and ignores distortion. COLMAP's models 0, 2 and 3 store one focal length
// first, so 1000, 960, 540, 0.02 under model 2 becomes 1000, 1000, 960, 540. An unknown camera
// gives focal lengths of 1, which keeps later divisions defined.
Pinhole DepmapMapper::intrinsics(const Image& image) const {
  const auto camera = cameras.find(image.cameraId);
  if (camera == cameras.end() || camera->second.params.size() < 3) return {1.0, 1.0, 0.0, 0.0};
  const std::vector<double>& p = camera->second.params;
  const int model = camera->second.model;
  if (model == 0 || model == 2 || model == 3 || p.size() == 3) return {p[0], p[0], p[1], p[2]};
  return {p[0], p[1], p[2], p[3]};
}

// In pixels, growing with image size: 0.003 of 1920 is 5.76. The option is the lower bound for
// small images or a missing camera.
double DepmapMapper::reprojectionLimit(const Image& image) const {
  const auto camera = cameras.find(image.cameraId);
  const double side = camera == cameras.end() ? 0.0 : std::max(camera->second.width, camera->second.height);
  return std::max(0.003 * side, options.minReprojectionLimit);
}

// The result is in the camera's frame, not the world's. With fit (0.1, 0.05) a depth value of 2
// gives inverse depth 0.25, so z = 4; a keypoint 100 pixels right of cx at fx 1000 then has x =
// 0.4.
std::optional<D3> DepmapMapper::unproject(const Image& image, std::size_t keypoint, std::pair<double, double> fit,
                                          bool outline) const {
  // outlineDepth is empty unless the option was on while loading; the plain sample then stands in.
  const double w = outline && !image.outlineDepth.empty() ? image.outlineDepth[keypoint] : image.depth[keypoint];
  if (!(w > 0.0)) return std::nullopt;
  const double inverse = fit.first * w + fit.second;
  if (!(inverse > 1e-6)) return std::nullopt;
  const Pinhole k = intrinsics(image);
  const D2& p = image.keypoints[keypoint];
  return D3{(p.x - k.cx) / k.fx / inverse, (p.y - k.cy) / k.fy / inverse, 1.0 / inverse};
}

// observations must not be empty, as the first one supplies the colour. The links are written in
// both directions, so that the track and each keypoint lead back to the point.
std::int32_t DepmapMapper::addPoint(const D3& position, std::int32_t track,
                                    const std::vector<std::pair<std::int32_t, std::int32_t>>& observations,
                                    bool fromDepth) {
  Point point;
  point.position = position;
  const auto [image, keypoint] = observations.front();
  point.colour = images[static_cast<std::size_t>(image)].colours[static_cast<std::size_t>(keypoint)];
  point.track = track;
  point.observations = observations;
  point.fromDepth = fromDepth;
  // Taken before the push, when the size equals the new point's index.
  const auto index = static_cast<std::int32_t>(points.size());
  points.push_back(std::move(point));
  pointOfTrack[static_cast<std::size_t>(track)] = index;
  for (const auto& [i, k] : observations) images[static_cast<std::size_t>(i)].pointOfKeypoint[static_cast<std::size_t>(k)] = index;
  return index;
}

// Keeps keypoints, depths, pairs, tracks and any focal lengths replaced while loading, so a new
// attempt needs no second pass over the images.
void DepmapMapper::reset() {
  for (Image& image : images) {
    image.pose.reset();
    image.depthFit.reset();
    image.failures = 0;
    image.pointOfKeypoint.assign(image.keypoints.size(), -1);
  }
  points.clear();
  pointOfTrack.assign(tracks.size(), -1);
}

// Takes the median per camera, the upper one for an even count, so 1000 and 1400 give 1400.
// Cameras with a prior focal length or no samples keep theirs. lensFocals records just the
// replaced ones.
void DepmapMapper::focalsFromDepth(const std::map<std::uint32_t, std::vector<double>>& samples) {
  lensFocals.clear();
  for (auto& [id, camera] : cameras) {
    const auto found = samples.find(id);
    if (camera.priorFocalLength || found == samples.end() || found->second.empty()) continue;
    std::vector<double> sorted = found->second;
    std::sort(sorted.begin(), sorted.end());
    const double side = std::max(camera.width, camera.height);
    double f = sorted[sorted.size() / 2];
    // Bounds for implausible estimates: at a longer side of 1920 the focal length stays between
    // 576 and 9600.
    if (f < 0.3 * side) f = 0.3 * side;
    if (f > 5.0 * side) f = 5.0 * side;
    const bool single = camera.model == 0 || camera.model == 2 || camera.model == 3;
    if (single ? camera.params.empty() : camera.params.size() < 2) continue;
    // Written into the camera itself, so intrinsics returns the new value from here on.
    camera.params[0] = f;
    if (!single) camera.params[1] = f;
    lensFocals[id] = f;
  }
}

// Bilinear sampling across a depth edge blends both sides into a depth where no surface lies. This
// picks the extreme of the surrounding window that is closer to the sample. It returns 0 when
// nothing usable is found, which unproject rejects.
double depthAtOutline(const DepthMap& map, D2 keypoint, double sampled, int width, int height, int radius) {
  if (!std::isfinite(keypoint.x) || !std::isfinite(keypoint.y) || !(sampled > 0.0) || map.width <= 0 || map.height <= 0)
    return 0.0;
  // A keypoint on the right or bottom border would land one cell past the map, hence the clamp.
  const int c = static_cast<int>(std::clamp(std::floor(map.width * (keypoint.x / width)), 0.0, map.width - 1.0));
  const int l = static_cast<int>(std::clamp(std::floor(map.height * (keypoint.y / height)), 0.0, map.height - 1.0));
  double largest = 0.0;
  double smallest = 0.0;
  bool any = false;
  for (int row = std::max(l - radius, 0); row <= std::min(l + radius, map.height - 1); ++row) {
    for (int column = std::max(c - radius, 0); column <= std::min(c + radius, map.width - 1); ++column) {
      const double v = map.depth[static_cast<std::size_t>(row) * map.width + column];
      if (!(v > 0.0)) continue;
      largest = any ? std::max(largest, v) : v;
      smallest = any ? std::min(smallest, v) : v;
      any = true;
    }
  }
  if (!any) return 0.0;
  // With 0.2 and 1.0 in the window, a sample of 0.7 becomes 1.0 and one of 0.4 becomes 0.2. A tie
  // goes to the larger value.
  return sampled - smallest >= largest - sampled ? largest : smallest;
}

// The result has one entry per keypoint even if the image cannot be read, so addPoint can index it
// directly; grey marks the unknown ones.
std::vector<std::array<std::uint8_t, 3>> keypointColours(const std::vector<D2>& keypoints, const std::string& imagePath) {
  std::vector<std::array<std::uint8_t, 3>> colours(keypoints.size(), {128, 128, 128});
  const std::optional<gs::RGB8Image> image = gs::readImage(imagePath, false);
  if (!image || image->width < 1 || image->height < 1) return colours;
  for (std::size_t k = 0; k < keypoints.size(); ++k) {
    if (!std::isfinite(keypoints[k].x) || !std::isfinite(keypoints[k].y)) continue;
    // Truncated, not rounded, since 12.7 lies within pixel 12. The clamp comes before the cast so
    // that far-off coordinates still fit an int.
    const int x = static_cast<int>(std::clamp(std::trunc(keypoints[k].x), 0.0, image->width - 1.0));
    const int y = static_cast<int>(std::clamp(std::trunc(keypoints[k].y), 0.0, image->height - 1.0));
    const std::uint8_t* p = &image->pixels[(static_cast<std::size_t>(y) * image->width + x) * 3];
    colours[k] = {p[0], p[1], p[2]};
  }
  return colours;
}

}  // namespace vesk::depth
