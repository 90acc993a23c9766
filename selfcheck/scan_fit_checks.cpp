/*
 * Checks sparse-model editing and scan fitting against inputs whose right answer is known
 * beforehand. The track group writes a small binary COLMAP model byte by byte, adds points through
 * the library and reads the model back from disk. The fitting group invents a similarity, a
 * disturbed point set and a two-layer scene in memory, then expects the fit, the ICP and the depth
 * map to recover the numbers they were made from. Outcomes go through `reportCheck`.
 */
#include "selfcheck/scan_fit_checks.h"

#include "core/text.h"
#include "files/colmap_observations.h"
#include "scan/look_rotation.h"
#include "scan/scan_maps.h"
#include "scan/scan_placement.h"
#include "scan/scan_surface.h"
#include "selfcheck/selfcheck_runner.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace vesk {

namespace {

// Appends the value's bytes in the machine's own order, unpadded. The explicit template argument
// at each call sets the field's width, so changing it shifts everything after it in the file.
template <typename T>
void put(std::string& bytes, T value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Binary mode keeps newline bytes as they are, and truncation stops an older, longer file from
// leaving a tail.
void writeString(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// The model has two images with ten keypoints each and one point, and both sides of each link are
// written: the keypoint names the point, and the point's track names the keypoint. The two must
// agree for the later checks to mean anything.
void testTracks() {
  namespace fs = std::filesystem;
  std::printf("points added with their tracks:\n");
  const SelfTestFolder fixture("vesk_selftest_tracks");
  const fs::path folder = pathFromUtf8(fixture.path());
  std::string images;
  put<std::uint64_t>(images, 2);
  for (std::uint32_t id = 1; id <= 2; ++id) {
    put<std::uint32_t>(images, id);
    for (double v : {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}) put<double>(images, v);
    put<std::uint32_t>(images, 1);
    images += "f" + std::to_string(id) + ".jpg";
    images += '\0';
    put<std::uint64_t>(images, 10);
    for (int j = 0; j < 10; ++j) {
      put<double>(images, j);
      put<double>(images, j);
      // Keypoint 0 belongs to point 1; -1 leaves the other nine free to be claimed.
      put<std::int64_t>(images, j == 0 ? 1 : -1);
    }
  }
  std::string points;
  put<std::uint64_t>(points, 1);
  put<std::uint64_t>(points, 1);
  for (double v : {1.0, 2.0, 3.0}) put<double>(points, v);
  points += std::string("\x0a\x14\x1e", 3);
  put<double>(points, 0.5);
  put<std::uint64_t>(points, 2);
  // Track pairs of image id and keypoint index: (1, 0) and (2, 0), matching the keypoints above.
  for (std::uint32_t v : {1u, 0u, 2u, 0u}) put<std::uint32_t>(points, v);
  writeString(folder / "images.bin", images);
  writeString(folder / "points3D.bin", points);
  // Taken before the first call, so the comparison shows that an empty offer leaves the file's
  // bytes as they were.
  const std::string kept = readWholeFile((folder / "points3D.bin").string());

  reportCheck(gs::colmap::addPointsBinary(folder.string(), {}) == 0 && readWholeFile((folder / "points3D.bin").string()) == kept,
              "nothing to add leaves the model alone");
  std::vector<gs::colmap::PointRecord> offered(3);
  // Only this offer can be added: keypoint 1 is free in both images. The second wants keypoint 0,
  // which point 1 holds, and the third names image 9, which the model lacks.
  offered[0] = {4, 5, 6, 128, 128, 128, 0, {{1, 1}, {2, 1}}};
  offered[1] = {7, 8, 9, 128, 128, 128, 0, {{1, 0}, {2, 0}}};
  offered[2] = {1, 1, 1, 128, 128, 128, 0, {{1, 2}, {9, 2}}};
  const int added = gs::colmap::addPointsBinary(folder.string(), offered);
  const std::vector<gs::colmap::PointRecord> read = gs::colmap::readPointList(folder.string());
  reportCheck(added == 1 && read.size() == 2, "one point added (" + std::to_string(added) + ")");
  reportCheck(read.size() == 2 && read[0].x == 1 && read[0].y == 2 && read[0].z == 3 && read[1].x == 4 && read[1].y == 5 &&
                  read[1].z == 6 && read[1].track == std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}, {2, 1}},
              "the model's own points first, unchanged; the new one with its track");
  const gs::colmap::Observations observed = gs::colmap::readImages(folder.string());
  bool linked = observed.size() == 2;
  // Ten keypoints were written per image, but two are expected back, those with a point. Index 1
  // is therefore the newly linked one, and the new point's id is 2.
  for (const auto& [id, keypoints] : observed) linked = linked && keypoints.size() == 2 && keypoints[1].point3DId == 2;
  reportCheck(linked, "its keypoints point at it in images.bin");
}

void testScanFit() {
  std::mt19937 random(7);
  const auto uniform = [&] {
    // Joins 32 bits of `b` with the top 21 of `a` into a 53-bit integer, scaled to the range from
    // -1 up to but not including 1. The generator's output is fixed by the standard, unlike that
    // of the library's distributions, so the poses are the same everywhere.
    const std::uint64_t a = random(), b = random();
    return static_cast<double>((b << 21) + (a >> 11)) * std::ldexp(1.0, -53) * 2 - 1;
  };
  depth::Similarity truth;
  truth.scale = 2.5;
  truth.rotation = depth::rotationFromAxisAngle(depth::normalised({0.3, 1, 0.2}), 0.7);
  truth.translation = {4, -2, 1};
  std::vector<ScanPlacement::CameraPose> walk, scan;
  for (int k = 0; k < 12; ++k) {
    const double angle = 3 * uniform();
    const double x = uniform(), y = uniform(), z = uniform();
    ScanPlacement::CameraPose pose;
    pose.rotation = depth::rotationFromAxisAngle(depth::normalised({x, y, z}), angle);
    pose.centre = {0.5 * k, 0.1 * uniform(), 0.05 * uniform()};
    walk.push_back(pose);
    // The similarity turns world directions, so its inverse rotation goes on the right: a turned
    // direction then gives the same camera direction as before.
    scan.push_back({pose.rotation.compose(truth.rotation.transposed()), ScanPlacement::applySimilarity(truth, pose.centre)});
  }
  const auto fit = ScanPlacement::fitPoses(walk, scan);
  bool onto = fit && std::fabs(fit->scale - 2.5) < 1e-9;
  // Testing `onto` first keeps `*fit` from being read when no fit was found.
  for (std::size_t k = 0; onto && k < walk.size(); ++k) {
    const depth::D3 moved = ScanPlacement::applySimilarity(*fit, walk[k].centre);
    onto = std::fabs(moved.x - scan[k].centre.x) < 1e-9 && std::fabs(moved.y - scan[k].centre.y) < 1e-9 &&
           std::fabs(moved.z - scan[k].centre.z) < 1e-9;
  }
  reportCheck(onto, "scan: the pose fit takes a walk's cameras onto the scan's");

  E57File::Points planes;
  for (int l = 0; l < 240; ++l)
    for (int m = 0; m < 240; ++m) {
      const float v = static_cast<float>(l) / 60, w = static_cast<float>(m) / 60;
      // One point on each of the planes z = 0, y = 0 and x = 0. A single plane would let the
      // points slide along it unnoticed; three at right angles fix the position on every axis.
      planes.positions.insert(planes.positions.end(), {v, w, 0, v, 0, w, 0, v, w});
    }
  const depth::Mat3 turn = depth::rotationFromAxisAngle(depth::normalised({1, 2, 3}), 0.01);
  std::vector<ScanPlacement::Vec3> solve;
  // A step of 7 shares no factor with 3, so the samples take the three planes in turn.
  for (std::size_t i = 0; i < planes.positions.size() / 3; i += 7) {
    const depth::D3 p = turn.apply({planes.positions[3 * i], planes.positions[3 * i + 1], planes.positions[3 * i + 2]});
    solve.push_back({p.x + 0.02, p.y - 0.015, p.z + 0.01});
  }
  const auto surface = ScanPlacement::Surface::build(planes, 1000000);
  const auto icp = surface ? ScanPlacement::fitToSurface(solve, *surface, depth::Similarity{}) : std::nullopt;
  char distances[96] = "none";
  if (icp) std::snprintf(distances, sizeof distances, "%f to %f", icp->medianBefore, icp->medianAfter);
  // A missing surface or fit fails here with "none" in the label; otherwise the median must fall
  // below a quarter of its start and below 0.005.
  reportCheck(icp && icp->medianAfter < icp->medianBefore / 4 && icp->medianAfter < 0.005,
              std::string("scan: ICP puts a solve's points back on the scan's surface (") + distances + ")");

  E57File::Points scene;
  for (int m = -100; m < 100; ++m)
    for (int i = -100; i < 100; ++i) {
      const float x = static_cast<float>(m) / 50, y = static_cast<float>(i) / 50;
      scene.positions.insert(scene.positions.end(), {x, y, 5});
      // A smaller square at depth 2 in front of the wall at depth 5, so the middle of the view has
      // two candidates.
      if (std::fabs(x) < 0.5f && std::fabs(y) < 0.5f) scene.positions.insert(scene.positions.end(), {x, y, 2});
    }
  const depth::DepthMap map = ScanPlacement::scanDepthMap(scene, depth::Mat3{}, {}, 64, 64, 40, 40, 32, 32);
  // The map holds inverse depth. The middle pixel sees the square, 1 / 2 = 0.5. Pixel 18 looks (18
  // - 32) / 40 = -0.35 sideways per unit of depth, which is -0.7 at depth 2, past the square's
  // edge at 0.5, so it sees the wall, 1 / 5 = 0.2.
  reportCheck(std::fabs(map.depth[32 * 64 + 32] - 0.5f) < 1e-4f && std::fabs(map.depth[18 * 64 + 18] - 0.2f) < 1e-4f,
              "scan: a view's depth is the nearest of the scan's points");
}

}  // namespace vesk
