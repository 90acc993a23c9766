/*
 * Carries a camera solve into a scan's coordinates by the views both of them know, then hands the
 * remaining frames on to become a dataset. finish() pairs solved images with scan views by name,
 * and fitViews() turns the pairs into one similarity, which must pass a limit on its median
 * errors. Only then are the scan's points read, and surfaceCheck() may swap the similarity for one
 * fitted to the surface. Pairs sit at equal indices in two lists, a for the solve and b for the
 * scan. Refusals of the solve leave as exceptions, while a surface fit that is turned down merely
 * keeps the earlier similarity.
 */
#include "scan/scan_view_fit.h"

#include "core/log_store.h"
#include "core/project.h"
#include "core/text.h"
#include "files/colmap_binary.h"
#include "files/colmap_model.h"
#include "scan/scan_dataset.h"

#include <algorithm>
#include <cmath>

namespace vesk::ScanPlacement {
namespace {

constexpr double kPi = 3.141592653589793;

// For unit quaternions this is the cosine of half the angle between two rotations, up to sign,
// which is how fitViews() uses it.
double dot(const depth::Quaternion& a, const depth::Quaternion& b) {
  return a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z;
}

// Signs flipped towards the first, summed and normalised.
depth::Quaternion meanQuaternion(const std::vector<depth::Quaternion>& qs) {
  depth::Quaternion sum{0, 0, 0, 0};
  for (const depth::Quaternion& q : qs) {
    // q and -q are the same rotation, so without the flip two nearly equal rotations could cancel
    // in the sum. The list must not be empty, as the final division would be by zero; both callers
    // pass at least three.
    const double sign = dot(q, qs.front()) < 0 ? -1.0 : 1.0;
    sum.w += sign * q.w, sum.x += sign * q.x, sum.y += sign * q.y, sum.z += sign * q.z;
  }
  const double length = std::sqrt(dot(sum, sum));
  return {sum.w / length, sum.x / length, sum.y / length, sum.z / length};
}

depth::D3 sub(const depth::D3& a, const depth::D3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double length(const depth::D3& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

// Least squares for scale and shift with the rotation r held fixed, over the pairs whose indices
// are in set. With r the identity, a at x = 0, 1, 2 and b at x = 10, 12, 14, the means are 1 and
// 12, num is 4 and den is 2, giving scale 2 and shift 12 - 2 * 1 = 10.
std::optional<depth::Similarity> scaleAndShift(const depth::Mat3& r, const std::vector<ViewPose>& a,
                                               const std::vector<ViewPose>& b,
                                               const std::vector<std::size_t>& set) {
  depth::D3 ma, mb;
  for (std::size_t i : set) {
    ma = {ma.x + a[i].centre.x, ma.y + a[i].centre.y, ma.z + a[i].centre.z};
    mb = {mb.x + b[i].centre.x, mb.y + b[i].centre.y, mb.z + b[i].centre.z};
  }
  const double n = static_cast<double>(set.size());
  ma = {ma.x / n, ma.y / n, ma.z / n};
  mb = {mb.x / n, mb.y / n, mb.z / n};
  double num = 0, den = 0;
  for (std::size_t i : set) {
    const depth::D3 ra = r.apply(sub(a[i].centre, ma));
    const depth::D3 db = sub(b[i].centre, mb);
    num += db.x * ra.x + db.y * ra.y + db.z * ra.z;
    den += ra.x * ra.x + ra.y * ra.y + ra.z * ra.z;
  }
  // den is near zero when the centres coincide, and num at or below zero would mean a collapsed or
  // mirrored scale. The negated comparisons also turn away NaN, which a plain "den <= 1e-12" would
  // let through.
  if (!(den > 1e-12) || !(num > 0)) return std::nullopt;
  depth::Similarity s;
  s.scale = num / den;
  s.rotation = r;
  const depth::D3 rm = r.apply(ma);
  // Chosen so that the mean of a's centres lands exactly on the mean of b's.
  s.translation = {mb.x - s.scale * rm.x, mb.y - s.scale * rm.y, mb.z - s.scale * rm.z};
  return s;
}

// Takes a copy because nth_element reorders it. The list must not be empty; with an even count the
// upper of the two middle values is returned, so 1, 2, 3, 4 gives 3.
double medianOf(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

}  // namespace

std::optional<depth::Similarity> fitViews(const std::vector<ViewPose>& a, const std::vector<ViewPose>& b) {
  const std::size_t n = a.size();
  if (n < 3 || b.size() != n) return std::nullopt;
  std::vector<depth::Quaternion> qs;
  for (std::size_t i = 0; i < n; ++i) {
    // Rotations run from world to camera, so undoing b's after applying a's leads from the solve's
    // world to the scan's. If the pairs agreed perfectly, each would give the same quaternion
    // here.
    qs.push_back(depth::quaternionFromRotation(b[i].rotation.transposed().compose(a[i].rotation)));
  }
  depth::Quaternion m = meanQuaternion(qs);
  std::vector<depth::Quaternion> inliers;
  for (const depth::Quaternion& q : qs) {
    // Twice the arc cosine is the angle to the mean, and the bound is 3 degrees in radians. abs()
    // accepts either sign of the quaternion, and min() keeps rounding from pushing the argument
    // past 1, where acos gives NaN.
    if (2.0 * std::acos(std::min(1.0, std::abs(dot(q, m)))) <= 0.05235987755982988) inliers.push_back(q);
  }
  // With fewer than three pairs near the mean, the mean over all pairs stays in use.
  if (inliers.size() >= 3) m = meanQuaternion(inliers);
  const depth::Mat3 r = depth::rotationFromQuaternion(m);

  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  const std::optional<depth::Similarity> fit = scaleAndShift(r, a, b, all);
  if (!fit) return std::nullopt;
  std::vector<double> residuals;
  for (std::size_t i = 0; i < n; ++i) residuals.push_back(length(sub(applySimilarity(*fit, a[i].centre), b[i].centre)));
  // The floor of 0.01 keeps a very tight fit from dropping pairs over tiny differences: a median
  // of 0.002 gives 0.01, not 0.006, while a median of 0.05 gives 0.15.
  const double bound = std::max(0.01, 3.0 * medianOf(residuals));
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < n; ++i) {
    if (residuals[i] <= bound) kept.push_back(i);
  }
  // A second fit is worth making only if a pair was dropped and three remain. The rotation is not
  // estimated again, and if this fit fails the first one stands.
  if (kept.size() >= 3 && kept.size() < n) {
    if (const auto refit = scaleAndShift(r, a, b, kept)) return refit;
  }
  return fit;
}

std::pair<double, double> viewResiduals(const std::vector<ViewPose>& a, const std::vector<ViewPose>& b,
                                        const depth::Similarity& similarity) {
  std::vector<double> distances, angles;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    distances.push_back(length(sub(applySimilarity(similarity, a[i].centre), b[i].centre)));
    // The rotation left over once the similarity has turned a's view into the scan. It is the
    // identity when the two agree, since similarity.rotation then equals b's transposed rotation
    // times a's.
    const depth::Mat3 d = b[i].rotation.compose(similarity.rotation).compose(a[i].rotation.transposed());
    // The trace of a rotation is 1 + 2 cos(angle), so 3 means 0 degrees and 1 means 90. The clamp
    // below absorbs rounding outside acos's range.
    const double trace = d.rows[0].x + d.rows[1].y + d.rows[2].z;
    angles.push_back(std::acos(std::clamp((trace - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / kPi);
  }
  if (distances.empty()) return {0.0, 0.0};
  return {medianOf(distances), medianOf(angles)};
}

}  // namespace vesk::ScanPlacement

namespace vesk::ScanPlacement {

std::vector<Vec3> trackedPoints(const std::string& modelFolder) {
  std::vector<Vec3> kept;
  for (const model::Point3D& point : model::readPoints(modelFolder + "/points3D.bin")) {
    if (point.track.size() >= 3) kept.push_back(point.xyz);
  }
  return kept;
}

// Each early return gives back the similarity it was passed, so the caller gets a usable result
// whether or not the surface helps. d is the median distance the views already disagree by, in
// scan units.
depth::Similarity surfaceCheck(const std::vector<Vec3>& solvePoints, const E57File::Points& scanPoints,
                               const depth::Similarity& similarity, double d, const std::vector<depth::D3>& moved,
                               const std::vector<depth::D3>& reference,
                               const std::function<std::pair<double, double>(const depth::Similarity&)>& residuals,
                               const SurfaceCheckTexts& texts, LogStore* log) {
  const std::optional<Surface> surface = Surface::build(scanPoints, 1000000);
  if (!surface || moved.empty() || reference.empty()) return similarity;
  const std::optional<SurfaceFit> fit = fitToSurface(solvePoints, *surface, similarity);
  if (!fit) return similarity;
  std::vector<double> moves, spreads;
  for (const depth::D3& q : moved) {
    // How far this camera would shift between the old and the new similarity, measured in the
    // scan.
    moves.push_back(length(sub(applySimilarity(fit->similarity, q), applySimilarity(similarity, q))));
  }
  depth::D3 mean;
  for (const depth::D3& p : reference) mean = {mean.x + p.x, mean.y + p.y, mean.z + p.z};
  const double n = static_cast<double>(reference.size());
  mean = {mean.x / n, mean.y / n, mean.z / n};
  for (const depth::D3& p : reference) spreads.push_back(length(sub(p, mean)));
  const double move = medianOf(moves), spread = medianOf(spreads);
  // Refused only when the shift is large by both measures. With a spread of 10 and d of 0.02 the
  // limits are 0.5 and 0.1, so a move of 0.3 is accepted and one of 0.6 is not.
  if (move > 0.05 * spread && move > 5.0 * d) {
    if (log) log->add(2, texts.wouldMove(move));
    return similarity;
  }
  // The fit has to take at least a quarter off the median distance: from 4 cm it must reach 3 cm
  // or less.
  if (fit->medianAfter > 0.75 * fit->medianBefore) {
    if (log) log->add(0, texts.gainsTooLittle(fit->medianBefore, fit->medianAfter));
    return similarity;
  }
  const auto [d2, a2] = residuals(fit->similarity);
  if (log) log->add(0, texts.fitted(fit->matched, fit->medianBefore, fit->medianAfter, d2, a2));
  return fit->similarity;
}

namespace {

const char* kNonePlaced =
    "None of your photos or video could be placed among the scanner's photos. Are they from the same walk, "
    "and do they overlap?";

std::string cm(double metres, int decimals) { return fixedDecimals(metres * 100.0, decimals); }

// A pose maps a world point X to R X + t, so the camera's centre, the point sent to zero, is -R^T
// t.
ViewPose poseOf(const depth::Mat3& r, const depth::D3& t) {
  const depth::D3 c = r.transposed().apply(t);
  return {r, {-c.x, -c.y, -c.z}};
}

}  // namespace

Result finish(const Project& project, const std::string& modelFolder, LogStore* log, const ProgressCallback& given,
              const std::function<bool()>& cancelled) {
  // Stands in for an empty callback, so the calls below need no test.
  const ProgressCallback progress = given ? given : [](const std::string&, std::optional<double>) {};
  const auto say = [&](std::int32_t level, const std::string& text) {
    if (log) log->add(level, text);
  };
  const ScanRecord scan = projectScan(project.folder);
  const gs::colmap::Reconstruction solved = gs::colmap::readReconstruction(modelFolder, false);
  const std::vector<model::Image> images = model::readImages(modelFolder + "/images.bin");
  std::map<std::string, const ScanRecord::View*> views;
  // The map points into scan.views, so scan has to stay alive and unchanged while views is in use.
  // If two views share a name, the later one is found.
  for (const ScanRecord::View& view : scan.views) views[view.name] = &view;
  std::vector<ViewPose> a, b;
  for (const model::Image& image : images) {
    const auto view = views.find(image.name);
    // Images unknown to the scan are the user's own; they are gathered further down by the same
    // lookup.
    if (view == views.end()) continue;
    a.push_back(poseOf(model::toMat3(image.rotation), {image.translation[0], image.translation[1], image.translation[2]}));
    const ScanRecord::View& v = *view->second;
    // Pushed together with a's entry, which keeps both lists the same length and in matching order
    // for fitViews().
    b.push_back(poseOf(depth::rotationFromQuaternion({v.rotation[0], v.rotation[1], v.rotation[2], v.rotation[3]}),
                       {v.translation[0], v.translation[1], v.translation[2]}));
  }
  std::optional<depth::Similarity> sim = fitViews(a, b);
  if (!sim) {
    if (a.empty()) throw std::runtime_error(kNonePlaced);
    throw std::runtime_error("Only " + std::to_string(a.size()) +
                             " of the scanner's photos have features to place yours by; three are needed.");
  }
  const auto [d, angle] = viewResiduals(a, b, *sim);
  say(0, "The adjusted solve back in the scan by " + std::to_string(a.size()) + " of the scanner's views: they agree with it to " +
             cm(d, 1) + " cm and " + fixedDecimals(angle, 2) + "\xC2\xB0 (median)");
  // Tested before the scan's points are read, so a solve that does not fit is refused without that
  // work. Either limit is enough: 0.3 m with 6 degrees is refused.
  if (d > 0.5 || angle > 5.0) {
    throw std::runtime_error("Your photos and video solved, but not as the scan has them: the scanner's views land " +
                             cm(d, 0) + " cm and " + fixedDecimals(angle, 1) +
                             "\xC2\xB0 from where the scan took them (median). Are they from the same walk?");
  }
  progress("Reading the scan's points", 0.0);
  const E57File::Points points = scanPoints(scan, [&](double f) { progress("Reading the scan's points", f); });
  if (cancelled && cancelled()) throw std::runtime_error("Cancelled");
  progress("Fitting the solve onto the scan's surface", std::nullopt);
  const std::vector<Vec3> solvePoints = trackedPoints(modelFolder);
  // moved stays in the solve's coordinates, because surfaceCheck() applies both similarities to
  // it; reference is already in the scan's.
  std::vector<depth::D3> moved, reference;
  for (const ViewPose& pose : a) moved.push_back(pose.centre);
  for (const ViewPose& pose : b) reference.push_back(pose.centre);
  SurfaceCheckTexts texts;
  texts.wouldMove = [](double move) {
    return "Fitting onto the scan's surface would move the scanner's views " + cm(move, 0) +
           " cm \xE2\x80\x94 further than they disagree \xE2\x80\x94 so the views' own fit stands";
  };
  texts.gainsTooLittle = [](double before, double after) {
    return "The solve sits " + cm(before, 1) + " cm from the scan's surface (median), and fitting it onto it would only take that to " +
           cm(after, 1) + " cm \xE2\x80\x94 the views' own fit stands";
  };
  texts.fitted = [](std::uint64_t matched, double before, double after, double d2, double a2) {
    return "Fitted onto the scan's surface: " + std::to_string(matched) + " points, " + cm(after, 1) +
           " cm from it (median) where they were " + cm(before, 1) + " cm; the scanner's views now " + cm(d2, 1) +
           " cm and " + fixedDecimals(a2, 2) + "\xC2\xB0 from the scan's poses";
  };
  sim = surfaceCheck(solvePoints, points, *sim, d, moved, reference,
                     [&](const depth::Similarity& s) { return viewResiduals(a, b, s); }, texts, log);

  std::vector<model::Image> yours;
  for (const model::Image& image : images) {
    if (!views.count(image.name)) yours.push_back(image);
  }
  std::size_t total = 0;
  for (const CameraGroup& group : project.groups) {
    if (group.kind != "scan") total += group.images.size();
  }
  say(0, std::to_string(yours.size()) + " of your " + std::to_string(total) + " frames registered among the scanner's views");
  if (yours.empty()) throw std::runtime_error(kNonePlaced);
  // This warns without refusing: 59 of 100 frames logs the line and 61 does not. Zero frames has
  // already thrown above.
  if (static_cast<double>(yours.size()) < 0.6 * static_cast<double>(total)) {
    say(2, "Only " + std::to_string(yours.size()) + " of your " + std::to_string(total) +
               " frames could be placed in the scan \xE2\x80\x94 are they from the same walk, and do they overlap the scanner's photos?");
  }
  return dataset(project, scan, points, *sim, yours, solved.cameras, log, progress, cancelled);
}

}  // namespace vesk::ScanPlacement
