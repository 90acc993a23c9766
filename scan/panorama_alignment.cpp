/*
 * Finds one levelling and turn that make the panoramas agree best with the colours of the scan's
 * points. Each trial pose projects a fixed sample of points into small grey pictures and
 * correlates the two sets of brightness; a coarse sweep is then refined around its best turn.
 * Poses keep their position throughout, and only the rotation changes. The padding helpers serve
 * pictures that stop short of the nadir, so that rows can be related to the full 180 degrees.
 */
#include "scan/panorama_alignment.h"

#include "files/geometry_kit.h"
#include "files/image_io.h"
#include "files/image_resize.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace vesk {

namespace {

constexpr int kGreyWidth = 1024;
constexpr int kGreyHeight = 512;

depth::Mat3 rotationOf(const E57File::Pose& pose) { return depth::rotationFromQuaternion({pose.w, pose.x, pose.y, pose.z}); }

// The pose is taken by value, so its translation carries over and only the quaternion is replaced.
E57File::Pose withRotation(E57File::Pose pose, const depth::Mat3& r) {
  const depth::Quaternion q = depth::quaternionFromRotation(r);
  pose.w = q.w;
  pose.x = q.x;
  pose.y = q.y;
  pose.z = q.z;
  return pose;
}

depth::D3 column(const depth::Mat3& m, int c) {
  const auto at = [&](const depth::D3& row) { return c == 0 ? row.x : c == 1 ? row.y : row.z; };
  return {at(m.rows[0]), at(m.rows[1]), at(m.rows[2])};
}

double dot(const depth::D3& a, const Up3& b) { return a.x * b[0] + a.y * b[1] + a.z * b[2]; }

}  // namespace

// Keeps the heading while removing the lean: the x axis is flattened into the plane perpendicular
// to up, y is up cross x, and z becomes up itself. Up must have unit length. When x is parallel to
// up there is no heading to keep, and the pose comes back unchanged.
E57File::Pose levelPose(const E57File::Pose& pose, const Up3& up) {
  const depth::D3 x = column(rotationOf(pose), 0);
  const double along = dot(x, up);
  const depth::D3 flat{x.x - along * up[0], x.y - along * up[1], x.z - along * up[2]};
  const double length = std::sqrt(flat.x * flat.x + flat.y * flat.y + flat.z * flat.z);
  if (length < 1e-9) return pose;
  const depth::D3 a{flat.x / length, flat.y / length, flat.z / length};
  const depth::D3 b{up[1] * a.z - up[2] * a.y, up[2] * a.x - up[0] * a.z, up[0] * a.y - up[1] * a.x};
  depth::Mat3 r;
  r.rows[0] = {a.x, b.x, up[0]};
  r.rows[1] = {a.y, b.y, up[1]};
  r.rows[2] = {a.z, b.z, up[2]};
  return withRotation(pose, r);
}

E57File::Pose PanoramaAlignment::apply(const E57File::Pose& pose, const Up3& up) const {
  const E57File::Pose start = level ? levelPose(pose, up) : pose;
  // Composed on the right, the turn acts in the panorama's own frame, after any levelling.
  const depth::Mat3 turned = rotationOf(start).compose(depth::rotationFromAxisAngle({0, 0, 1}, turn * M_PI / 180.0));
  return withRotation(start, turned);
}

Up3 panoramaUp(const std::vector<E57File::Pose>& poses) {
  double sum[3] = {0, 0, 0};
  for (const E57File::Pose& pose : poses) {
    const depth::D3 z = column(rotationOf(pose), 2);
    sum[0] += z.x;
    sum[1] += z.y;
    sum[2] += z.z;
  }
  const double length = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
  // Also the result for an empty list, whose sum is zero.
  if (length < 1e-9) return {0, 0, 1};
  const Up3 mean{sum[0] / length, sum[1] / length, sum[2] / length};
  // cos 45 degrees is about 0.707, so a mean with z = 0.8 becomes exactly +z, while one with z =
  // 0.6 is returned as measured.
  if (mean[2] > std::cos(M_PI / 4)) return {0, 0, 1};
  return mean;
}

double panoramaCoverage(const E57File::Image& image) {
  if (!(image.pixelHeight && *image.pixelHeight > 0 && image.height > 0)) return 1.0;
  // Rows times radians per row, as a share of pi: 800 rows of 0.00314159 give about 0.8.
  const double coverage = std::min(image.height * *image.pixelHeight / M_PI, 1.0);
  // A whole sphere is half as many rows as columns: a smaller pixel height would pad past it.
  if (image.width > 0) return std::max(coverage, std::min(2.0 * image.height / image.width, 1.0));
  return coverage;
}

std::int32_t paddedPanoramaHeight(const gs::RGB8Image& picture, double coverage) {
  // The negated comparisons send a NaN coverage here too, leaving the height as it is.
  if (!(coverage < 0.99) || picture.height <= 0 || !(coverage > 0)) return picture.height;
  // 800 rows at coverage 0.8 become 1000, which is also the cap for a width of 2000. The cap can
  // fall below the picture's own height, and the next line then keeps that height.
  const double rows = std::min(std::round(picture.height / coverage), std::max(picture.width / 2.0, 0.0));
  return rows > picture.height ? static_cast<std::int32_t>(rows) : picture.height;
}

gs::RGB8Image padPanoramaToSphere(const gs::RGB8Image& picture, double coverage) {
  const std::int32_t rows = paddedPanoramaHeight(picture, coverage);
  if (rows == picture.height) return picture;
  gs::RGB8Image padded;
  padded.width = picture.width;
  padded.height = rows;
  padded.pixels.assign(static_cast<std::size_t>(padded.width) * padded.height * 3, 0);
  // Rows are stored from the top, so copying to the start puts the black rows at the bottom.
  std::copy(picture.pixels.begin(), picture.pixels.end(), padded.pixels.begin());
  return padded;
}

double pearsonCorrelation(const std::vector<double>& a, const std::vector<double>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  // Two points always lie on a line and would score a perfect 1 or -1, so short inputs count as no
  // agreement.
  if (n <= 2) return 0.0;
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= static_cast<double>(n);
  mb /= static_cast<double>(n);
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) * (a[i] - ma);
    bb += (b[i] - mb) * (b[i] - mb);
  }
  // A constant input has no variance; returning 0 avoids dividing by zero.
  if (aa == 0 || bb == 0) return 0.0;
  return ab / std::sqrt(aa * bb);
}

// Averages, over the pictures, the correlation between each point's brightness and the pixel it
// projects to. Each sample's grey must hold 1024 x 512 values. Correlation ignores overall
// brightness and contrast, so scanner and camera exposures need not match.
double colourAgreement(const std::vector<AlignmentSample>& samples, const std::vector<std::size_t>& pointSample,
                       const E57File::Points& points, const Up3& up, bool level, double turn) {
  if (samples.empty()) return 0.0;
  PanoramaAlignment candidate;
  candidate.level = level;
  candidate.turn = turn;
  double total = 0.0;
  std::vector<double> picture, scan;
  for (const AlignmentSample& sample : samples) {
    const E57File::Pose pose = candidate.apply(sample.pose, up);
    const depth::Mat3 r = rotationOf(pose);
    picture.clear();
    scan.clear();
    for (std::size_t index : pointSample) {
      const double dx = points.positions[3 * index] - pose.tx;
      const double dy = points.positions[3 * index + 1] - pose.ty;
      const double dz = points.positions[3 * index + 2] - pose.tz;
      const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
      // Skips points within 0.1 of the camera, which also keeps the divisions below away from
      // zero.
      if (length <= 0.1) continue;
      // Rᵀ d: the direction in the panorama's own frame.
      const depth::D3 d{(r.rows[0].x * dx + r.rows[1].x * dy + r.rows[2].x * dz) / length,
                        (r.rows[0].y * dx + r.rows[1].y * dy + r.rows[2].y * dz) / length,
                        (r.rows[0].z * dx + r.rows[1].z * dy + r.rows[2].z * dz) / length};
      // Direction (1, 0, 0) lands in the middle, u = 0.5; (0, 1, 0) gives atan2(-1, 0), so u =
      // 0.25 and column 256. Straight up gives v = 0, the top row.
      const double u = 0.5 + std::atan2(-d.y, d.x) / (2 * M_PI);
      const double v = 0.5 - std::asin(std::clamp(d.z, -1.0, 1.0)) / M_PI;
      // u can reach exactly 1, which would be column 1024; the clamp holds it at 1023.
      const int px = std::clamp(static_cast<int>(u * kGreyWidth), 0, kGreyWidth - 1);
      const int py = std::clamp(static_cast<int>(v * kGreyHeight), 0, kGreyHeight - 1);
      picture.push_back(sample.grey[static_cast<std::size_t>(py) * kGreyWidth + px]);
      const std::uint8_t* c = points.colours.data() + 3 * index;
      scan.push_back((c[0] + c[1] + c[2]) / 3.0);
    }
    total += pearsonCorrelation(picture, scan);
  }
  return total / static_cast<double>(samples.size());
}

PanoramaAlignment alignPanoramaToScan(const E57File& file, std::size_t cloud, const std::vector<E57File::Image>& panoramas,
                                      const Up3& up) {
  PanoramaAlignment result;
  for (const E57File::Image& image : panoramas) {
    const depth::D3 z = column(rotationOf(image.pose), 2);
    // Rounding can push the dot product just above 1, where acos would give NaN.
    result.tilt = std::max(result.tilt, std::acos(std::min(dot(z, up), 1.0)) * 180.0 / M_PI);
  }
  if (cloud >= file.clouds.size()) return result;
  const E57File::Points points = file.points(file.clouds[cloud]);
  const std::size_t count = points.positions.size() / 3;
  // On this and the other early returns the result carries the tilt but no correction, and both
  // scores stay 0.
  if (points.colours.size() != 3 * count || count < 1000) return result;

  // The seed is fixed so that repeated runs draw the same points. Draws are independent, so an
  // index may occur twice.
  std::mt19937 random(57);
  std::uniform_int_distribution<std::size_t> pick(0, count - 1);
  std::vector<std::size_t> sample(std::min<std::size_t>(count, 20000));
  for (std::size_t& index : sample) index = pick(random);

  std::vector<AlignmentSample> samples;
  for (const E57File::Image& image : panoramas) {
    // Counts only pictures that decoded, so one that fails is replaced by the next in the list.
    if (samples.size() == 3) break;
    const std::vector<std::uint8_t> bytes = file.picture(image);
    const std::optional<gs::RGB8Image> decoded =
        bytes.size() > 0x7FFFFFFF ? std::nullopt : gs::decodeImage(bytes.data(), static_cast<int>(bytes.size()));
    if (!decoded || decoded->width <= 0 || decoded->height <= 0) continue;
    // colourAgreement spreads the 512 rows over the full 180 degrees, so the padded height is
    // passed along for a picture that covers less.
    const gs::RGB8Image small =
        gs::resizeImage(*decoded, kGreyWidth, kGreyHeight, paddedPanoramaHeight(*decoded, panoramaCoverage(image)));
    AlignmentSample s;
    s.pose = image.pose;
    s.grey.resize(static_cast<std::size_t>(kGreyWidth) * kGreyHeight);
    for (std::size_t i = 0; i < s.grey.size(); ++i)
      s.grey[i] = static_cast<std::uint8_t>((small.pixels[3 * i] + small.pixels[3 * i + 1] + small.pixels[3 * i + 2]) / 3);
    samples.push_back(std::move(s));
  }
  if (samples.empty()) return result;

  const double given = colourAgreement(samples, sample, points, up, false, 0.0);
  bool bestLevel = false;
  double bestTurn = 0.0, best = given;
  std::vector<bool> options{false};
  if (result.tilt > 1.0) options.push_back(true);
  for (bool level : options) {
    // Correlations are never below -1, so starting at -2 lets the first step always set the coarse
    // result.
    double coarse = 0.0, coarseScore = -2.0;
    for (int step = 0; step < 120; ++step) {
      const double score = colourAgreement(samples, sample, points, up, level, step * 3.0);
      if (score > coarseScore) {
        coarseScore = score;
        coarse = step * 3.0;
      }
    }
    // Covers 3 degrees either side, reaching the neighbouring coarse steps: a coarse 90 is refined
    // from 87 to 93.
    for (int k = -12; k <= 12; ++k) {
      const double turn = coarse + k * 0.25;
      const double score = colourAgreement(samples, sample, points, up, level, turn);
      // best starts at the score of the stored poses and is shared by both options, so levelling
      // is chosen only if it beats the best unlevelled turn.
      if (score > best + 1e-9) {
        best = score;
        bestTurn = turn;
        bestLevel = level;
      }
    }
  }
  // A gain of 0.05 or less is not trusted as a correction; the poses then stay as stored.
  if (best > given + 0.05) {
    double turn = std::fmod(bestTurn, 360.0);
    // bestTurn lies between -3 and 360. Turns within half a degree of none, such as -0.25 or
    // 359.75, become exactly 0, which changes() relies on.
    if (std::fabs(turn) < 0.5 || std::fabs(turn - 360.0) < 0.5) turn = 0.0;
    result.level = bestLevel;
    result.turn = turn;
    result.score = best;
    result.scoreAsGiven = given;
    return result;
  }
  result.score = given;
  result.scoreAsGiven = given;
  return result;
}

}  // namespace vesk
