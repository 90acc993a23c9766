#pragma once

#include "files/image.h"
#include "scan/e57_file.h"

#include <array>
#include <cstdint>
#include <vector>

namespace vesk {

using Up3 = std::array<double, 3>;

// One correction shared by every panorama of a scan: optionally level each (its z axis set to
// the scan's up), then turn it about its own z axis. Kept only when it clearly beats the poses
// as stored.
struct PanoramaAlignment {
  bool level = false;
  double turn = 0.0;          // degrees about the panorama's own z axis, after levelling
  double tilt = 0.0;          // degrees: the largest lean of a panorama's z axis from up
  double score = 0.0;         // colour agreement reached
  double scoreAsGiven = 0.0;  // colour agreement of the stored poses

  E57File::Pose apply(const E57File::Pose& pose, const Up3& up) const;
  bool changes() const { return level || !(turn == 0.0); }  // a NaN turn counts as a change
};

// A panorama's grey picture (1024 x 512) with its pose, as the search scores it.
struct AlignmentSample {
  E57File::Pose pose;
  std::vector<std::uint8_t> grey;
};

// Searches turns (3 degrees, then a quarter degree) and, when the panoramas lean more than
// 1 degree, levelled poses, on at most 3 pictures and 20,000 of the cloud's coloured points.
PanoramaAlignment alignPanoramaToScan(const E57File& file, std::size_t cloud, const std::vector<E57File::Image>& panoramas,
                                      const Up3& up);

// The mean of the panoramas' z axes; exactly (0, 0, 1) when that leans less than 45 degrees
// from +z or the axes cancel.
Up3 panoramaUp(const std::vector<E57File::Pose>& poses);
// The fraction of the 180 degrees from straight up that the picture covers (its top row is the
// zenith); 1 without a pixel height, and never less than its rows make of a whole sphere.
double panoramaCoverage(const E57File::Image& image);
// The rows of the picture padded to a whole sphere: black rows added below one that covers less
// than 0.99 of the sphere's height, up to at most a whole sphere (half as many rows as columns).
// The views sample past the picture's own rows instead of holding a padded copy.
std::int32_t paddedPanoramaHeight(const gs::RGB8Image& picture, double coverage);
// The picture with those black rows.
gs::RGB8Image padPanoramaToSphere(const gs::RGB8Image& picture, double coverage);
E57File::Pose levelPose(const E57File::Pose& pose, const Up3& up);
double colourAgreement(const std::vector<AlignmentSample>& samples, const std::vector<std::size_t>& pointSample,
                       const E57File::Points& points, const Up3& up, bool level, double turn);
double pearsonCorrelation(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace vesk
