/*
 * Places a solved video capture in its scan by the scanner's own trajectory. Frames are matched to
 * trajectory poses by their time in the video, under several candidate picture intervals; the
 * interval that fits best then feeds a joint solve for the similarity and for how each camera sits
 * on the scanner. placeCapture runs the whole: it rejects a fit that strays too far from the
 * trajectory, passes the rest through a check against the scan's surface, and builds the dataset
 * from the outcome. The trajectory's poses stay the yardstick in both steps.
 */
#include "scan/scan_trajectory_fit.h"

#include "core/log_store.h"
#include "core/project.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "files/colmap_database.h"
#include "files/colmap_model.h"
#include "scan/scan_dataset.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <stdexcept>

namespace vesk::ScanPlacement {
namespace {

constexpr double kPi = 3.141592653589793;

depth::D3 add(const depth::D3& a, const depth::D3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
depth::D3 sub(const depth::D3& a, const depth::D3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double norm(const depth::D3& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }
double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}
double component(const depth::D3& v, int a) { return a == 0 ? v.x : a == 1 ? v.y : v.z; }
double entry(const depth::Mat3& m, int r, int c) { return component(m.rows[r], c); }

// One frame with a trajectory pose at its time. The fit seeks s * R * c + t = p + T * o for
// positions and R = T * M * S for rotations, with one offset o and one mount M per camera.
struct Matched {
  std::size_t camera = 0;  // index among the cameras
  depth::Mat3 trajectory;  // T
  depth::D3 position;      // p
  depth::Mat3 solved;      // S
  depth::D3 centre;        // c
};

// With the rotation r held, scale, translation and offsets are linear unknowns: 4 plus 3 per
// camera, so two cameras give 10. If T stayed the same in all frames, an offset couldn't be told
// from the translation, so the fit depends on the scanner turning during the capture. A scale that
// isn't positive and finite counts as a failure.
std::optional<OffsetFit> solveOffsets(const std::vector<Matched>& frames, std::size_t cameras, const depth::Mat3& r) {
  const std::size_t n = 4 + 3 * cameras;
  depth::Matrix ata(n, std::vector<double>(n, 0.0));
  std::vector<double> atb(n, 0.0);
  for (const Matched& f : frames) {
    const depth::D3 rc = r.apply(f.centre);
    for (int a = 0; a < 3; ++a) {
      std::vector<double> row(n, 0.0);
      row[0] = component(rc, a);
      row[1 + a] = 1.0;
      for (int j = 0; j < 3; ++j) row[4 + 3 * f.camera + j] = -entry(f.trajectory, a, j);
      const double b = component(f.position, a);
      for (std::size_t u = 0; u < n; ++u) {
        if (row[u] == 0.0) continue;
        atb[u] += row[u] * b;
        for (std::size_t v = 0; v < n; ++v) ata[u][v] += row[u] * row[v];
      }
    }
  }
  const auto x = depth::solveLinear(ata, atb);
  if (!x || !((*x)[0] > 0) || !std::isfinite((*x)[0])) return std::nullopt;
  OffsetFit fit;
  fit.scale = (*x)[0];
  fit.translation = {(*x)[1], (*x)[2], (*x)[3]};
  for (std::size_t k = 0; k < cameras; ++k) fit.offsets.push_back({(*x)[4 + 3 * k], (*x)[5 + 3 * k], (*x)[6 + 3 * k]});
  return fit;
}

// In a timelapse the video's seconds are not the scanner's, so the picture's number counts: at 30
// frames a second, t = 2 is picture 60, and with an interval of 0.5 s it was taken 30 s after the
// start. Rounding absorbs small errors in t.
double captureTime(double start, double t, double interval, double frameRate) {
  if (interval == 0) return start + t;
  return start + std::round(frameRate * t) * interval;
}

std::string cm(double metres, int decimals) { return fixedDecimals(metres * 100.0, decimals); }

}  // namespace

// A quaternion and its negative are the same rotation, so all are brought to the first one's side
// before summing; otherwise they could cancel. Needs at least one rotation, and suits rotations
// that lie close together.
depth::Mat3 meanRotation(const std::vector<depth::Mat3>& rotations) {
  std::vector<depth::Quaternion> qs;
  for (const depth::Mat3& r : rotations) qs.push_back(depth::quaternionFromRotation(r));
  depth::Quaternion sum{0, 0, 0, 0};
  for (const depth::Quaternion& q : qs) {
    const double sign = q.w * qs[0].w + q.x * qs[0].x + q.y * qs[0].y + q.z * qs[0].z < 0 ? -1.0 : 1.0;
    sum.w += sign * q.w, sum.x += sign * q.x, sum.y += sign * q.y, sum.z += sign * q.z;
  }
  const double length = std::sqrt(sum.w * sum.w + sum.x * sum.x + sum.y * sum.y + sum.z * sum.z);
  return depth::rotationFromQuaternion({sum.w / length, sum.x / length, sum.y / length, sum.z / length});
}

// Picks the interval by how well the camera centres alone follow the trajectory, then refines in
// two stages: centres with offsets, and after that the solved orientations too. Gives none if no
// interval fits or the first offset solve fails; a later failure keeps the last good result.
std::optional<TrajectoryFit> fitTrajectory(const std::vector<PlacedFrame>& frames, const FJDCapture::Data& data,
                                           double start, double frameRate) {
  const std::size_t total = frames.size();
  std::vector<depth::D3> centres;
  for (const PlacedFrame& f : frames) {
    const depth::Pose pose{model::toMat3(f.image.rotation),
                           {f.image.translation[0], f.image.translation[1], f.image.translation[2]}};
    centres.push_back(pose.centre());
  }
  std::optional<double> kept;
  depth::Similarity keptFit;
  double keptMedian = std::numeric_limits<double>::infinity();
  for (double interval : timelapseIntervals) {
    std::vector<depth::D3> from, to;
    for (std::size_t i = 0; i < total; ++i) {
      if (const auto pose = data.poseAt(captureTime(start, frames[i].time, interval, frameRate))) {
        from.push_back(centres[i]);
        to.push_back(pose->position);
      }
    }
    // A long interval can push many frames outside the trajectory, and the few left might fit by
    // chance, so half the frames must have a pose, and three at the least: 101 frames need 50.
    if (from.size() < std::max<std::size_t>(total / 2, 3)) continue;
    const auto fit = depth::fitSimilarity(from, to);
    if (!fit) continue;
    std::vector<double> residuals;
    for (std::size_t i = 0; i < from.size(); ++i) residuals.push_back(norm(sub(applySimilarity(*fit, from[i]), to[i])));
    const double med = median(residuals);
    if (!kept || med < keptMedian) {
      kept = interval;
      keptFit = *fit;
      keptMedian = med;
    }
  }
  if (!kept) return std::nullopt;

  std::vector<std::uint32_t> cameraIds;
  std::vector<Matched> matched;
  std::vector<std::uint32_t> frameCamera;
  for (std::size_t i = 0; i < total; ++i) {
    const auto pose = data.poseAt(captureTime(start, frames[i].time, *kept, frameRate));
    if (!pose) continue;
    Matched m;
    m.trajectory = pose->rotation;
    m.position = pose->position;
    m.solved = model::toMat3(frames[i].image.rotation);
    m.centre = centres[i];
    matched.push_back(m);
    frameCamera.push_back(frames[i].image.cameraId);
    cameraIds.push_back(frames[i].image.cameraId);
  }
  std::sort(cameraIds.begin(), cameraIds.end());
  cameraIds.erase(std::unique(cameraIds.begin(), cameraIds.end()), cameraIds.end());
  // Camera ids become positions in the sorted list: ids 7, 3, 7 become 1, 0, 1.
  for (std::size_t i = 0; i < matched.size(); ++i) {
    matched[i].camera = static_cast<std::size_t>(
        std::lower_bound(cameraIds.begin(), cameraIds.end(), frameCamera[i]) - cameraIds.begin());
  }
  const std::size_t cameras = cameraIds.size();

  depth::Mat3 r = keptFit.rotation;
  std::optional<OffsetFit> offsets = solveOffsets(matched, cameras, r);
  if (!offsets) return std::nullopt;
  // Alternates between fitting a rotation to the offset-corrected positions and solving scale,
  // translation and offsets under that rotation, until it turns by less than 1e-10 radians. r and
  // offsets are replaced together, so leaving early keeps a matching pair.
  for (int iteration = 0; iteration < 200; ++iteration) {
    std::vector<depth::D3> from, targets;
    for (const Matched& m : matched) {
      from.push_back(m.centre);
      targets.push_back(add(m.position, m.trajectory.apply(offsets->offsets[m.camera])));
    }
    const auto s2 = depth::fitSimilarity(from, targets);
    if (!s2) break;
    const auto o2 = solveOffsets(matched, cameras, s2->rotation);
    if (!o2) break;
    const depth::Quaternion q = depth::quaternionFromRotation(s2->rotation.compose(r.transposed()));
    // Taking |w| treats q and -q alike, and atan2 stays precise for tiny angles, where acos would
    // round them to zero.
    const double theta = 2.0 * std::atan2(std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z), std::abs(q.w));
    r = s2->rotation;
    offsets = o2;
    if (theta < 1e-10) break;
  }
  std::vector<depth::Mat3> mounts(cameras);
  // Orientations join here: each camera's mount is averaged from its frames under the current r,
  // then r is averaged from all frames under those mounts. No camera's list is empty, because the
  // camera numbers came from matched frames.
  for (int iteration = 0; iteration < 12; ++iteration) {
    for (std::size_t k = 0; k < cameras; ++k) {
      std::vector<depth::Mat3> list;
      for (const Matched& m : matched) {
        if (m.camera == k) list.push_back(m.trajectory.transposed().compose(r).compose(m.solved.transposed()));
      }
      mounts[k] = meanRotation(list);
    }
    std::vector<depth::Mat3> list;
    for (const Matched& m : matched) list.push_back(m.trajectory.compose(mounts[m.camera]).compose(m.solved));
    const depth::Mat3 rn = meanRotation(list);
    const auto o2 = solveOffsets(matched, cameras, rn);
    if (!o2) break;
    r = rn;
    offsets = o2;
  }
  TrajectoryFit fit;
  fit.interval = *kept;
  fit.similarity.scale = offsets->scale;
  fit.similarity.rotation = r;
  fit.similarity.translation = offsets->translation;
  // Entry i of rotations, centres and placed belongs to the same frame, which poseResiduals relies
  // on. placed is where the trajectory puts the camera, its rotation transposed to world-to-camera
  // like the solved ones.
  for (const Matched& m : matched) {
    fit.rotations.push_back(m.solved);
    fit.centres.push_back(m.centre);
    fit.placed.push_back({m.trajectory.compose(mounts[m.camera]).transposed(),
                          add(m.position, m.trajectory.apply(offsets->offsets[m.camera]))});
  }
  return fit;
}

// Measures how far the similarity puts the solved cameras from where the trajectory has them, in
// metres and degrees. The two medians are taken separately, so they may come from different
// frames.
std::pair<double, double> poseResiduals(const TrajectoryFit& fit, const depth::Similarity& similarity) {
  std::vector<double> distances, angles;
  for (std::size_t i = 0; i < fit.centres.size(); ++i) {
    distances.push_back(norm(sub(applySimilarity(similarity, fit.centres[i]), fit.placed[i].centre)));
    const depth::Mat3 d =
        fit.rotations[i].compose(similarity.rotation.transposed()).compose(fit.placed[i].rotation.transposed());
    const double trace = d.rows[0].x + d.rows[1].y + d.rows[2].z;
    // A rotation's trace is 1 + 2 cos of its angle: 3 gives 0 degrees, 1 gives 90. Rounding can
    // push it a hair past 3, where acos would return NaN without the clamp.
    angles.push_back(std::acos(std::clamp((trace - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / kPi);
  }
  if (distances.empty()) return {0.0, 0.0};
  return {median(distances), median(angles)};
}

Result placeCapture(const Project& project, const std::string& modelFolder, LogStore* log,
                    const ProgressCallback& given, const std::function<bool()>& cancelled) {
  const ProgressCallback progress = given ? given : [](const std::string&, std::optional<double>) {};
  const auto say = [&](std::int32_t level, const std::string& text) {
    if (log) log->add(level, text);
  };
  const ScanRecord scan = projectScan(project.folder);
  if (!scan.capture) throw std::runtime_error("The scan's record is missing \xE2\x80\x94 run Prepare frames again.");
  const FJDCapture::Data data = FJDCapture::readData(scan.capture->data);
  if (data.videoTimes.empty()) {
    throw std::runtime_error(FJDCapture::noVideoTimeMessage(utf8FromPath(pathFromUtf8(scan.capture->data).filename())));
  }
  const gs::colmap::Reconstruction solved = gs::colmap::readReconstruction(modelFolder, false);
  const std::vector<model::Image> images = model::readImages(modelFolder + "/images.bin");
  std::vector<PlacedFrame> frames;
  // Images without a recorded time stay out of the fit but remain in images, which the dataset is
  // built from.
  for (const model::Image& image : images) {
    const auto time = scan.capture->times.find(image.name);
    if (time != scan.capture->times.end()) frames.push_back({image, time->second});
  }
  if (frames.empty()) throw std::runtime_error("None of the scan's video frames solved, so none can be placed by its trajectory.");
  // Two centres would leave the turn about the line between them open.
  if (frames.size() < 3) {
    throw std::runtime_error("Only " + std::to_string(frames.size()) +
                             " of the scan's video frames solved; three are needed to place them by its trajectory.");
  }
  const std::optional<TrajectoryFit> fit = fitTrajectory(frames, data, data.videoTimes.front(), scan.capture->frameRate);
  if (!fit) {
    throw std::runtime_error(
        "The video's frames could not be lined up with the scanner's trajectory: few of them fall within it. Was the "
        "video filmed during this scan?");
  }
  if (fit->interval != 0) {
    char interval[32];
    std::snprintf(interval, sizeof interval, "%g", fit->interval);
    say(0, std::string("The video is a timelapse: a picture every ") + interval + " s, placed by the trajectory at each");
  } else {
    say(0, "The video's frames are placed by the trajectory as they play");
  }
  depth::Similarity sim = fit->similarity;
  const auto [d, a] = poseResiduals(*fit, sim);
  say(0, "The solve placed in the scan by the trajectory at " + std::to_string(fit->centres.size()) +
             " frames' times: they follow it to " + cm(d, 1) + " cm and " + fixedDecimals(a, 2) + "\xC2\xB0 (median)");
  // More than half a metre or more than 5 degrees is enough to stop, before the scan's points are
  // read.
  if (d > 0.5 || a > 5.0) {
    throw std::runtime_error("The video solved, but not along the scanner's trajectory: its frames land " + cm(d, 0) +
                             " cm and " + fixedDecimals(a, 1) +
                             "\xC2\xB0 from where the scanner was when they were taken (median). Was it filmed during "
                             "this scan?");
  }
  progress("Reading the scan's points", 0.0);
  const E57File::Points points = scanPoints(scan, [&](double f) { progress("Reading the scan's points", f); });
  if (cancelled && cancelled()) throw std::runtime_error("Cancelled");
  progress("Fitting the solve onto the scan's surface", std::nullopt);
  const std::vector<Vec3> solvePoints = trackedPoints(modelFolder);
  std::vector<depth::D3> reference;
  for (const ViewPose& pose : fit->placed) reference.push_back(pose.centre);
  SurfaceCheckTexts texts;
  texts.wouldMove = [](double move) {
    return "Fitting onto the scan's surface would move the frames " + cm(move, 0) +
           " cm from the trajectory \xE2\x80\x94 further than they follow it \xE2\x80\x94 so the trajectory's fit stands";
  };
  texts.gainsTooLittle = [](double before, double after) {
    return "The solve sits " + cm(before, 1) + " cm from the scan's surface (median), and fitting it onto it would only take that to " +
           cm(after, 1) + " cm \xE2\x80\x94 the trajectory's fit stands";
  };
  texts.fitted = [](std::uint64_t matched, double before, double after, double d2, double a2) {
    return "Fitted onto the scan's surface: " + std::to_string(matched) + " points, " + cm(after, 1) +
           " cm from it (median) where they were " + cm(before, 1) + " cm; the frames now " + cm(d2, 1) + " cm and " +
           fixedDecimals(a2, 2) + "\xC2\xB0 from the trajectory";
  };
  // The callback measures a candidate similarity against the trajectory, with d as the trajectory
  // fit's own error to compare with. What comes back replaces sim and places the dataset.
  sim = surfaceCheck(solvePoints, points, sim, d, fit->centres, reference,
                     [&](const depth::Similarity& s) { return poseResiduals(*fit, s); }, texts, log);

  const std::size_t solvedCount = images.size();
  std::size_t total = solvedCount;
  // If the database can't be read, the summary counts the solved frames as the total and the
  // warning below stays silent. Otherwise 55 solved of 100 warns and 65 doesn't.
  try {
    ColmapDatabase database(databasePath(project));
    total = database.images().size();
  } catch (...) {
    total = solvedCount;  // only the summary's count depends on it
  }
  say(0, std::to_string(solvedCount) + " of " + std::to_string(total) + " frames solved and placed in the scan");
  if (static_cast<double>(solvedCount) < 0.6 * static_cast<double>(total)) {
    say(2, "Only " + std::to_string(solvedCount) + " of " + std::to_string(total) +
               " frames solved \xE2\x80\x94 more overlap between them would place more");
  }
  return dataset(project, scan, points, sim, images, solved.cameras, log, progress, cancelled);
}

}  // namespace vesk::ScanPlacement
