#pragma once

// Double-precision geometry shared by the camera solve, the depth work and scan placement.
// Every function is pure except fitScaleOffset, whose random generator is per thread.

#include <optional>
#include <vector>

namespace vesk::depth {

struct D2 {
  double x = 0.0;
  double y = 0.0;
};

struct D3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

// Row-major 3x3 matrix; the identity by default.
struct Mat3 {
  D3 rows[3] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};

  D3 apply(const D3& v) const;
  Mat3 compose(const Mat3& other) const;  // this * other
  Mat3 transposed() const;
};

// Scalar first, as COLMAP stores QW QX QY QZ.
struct Quaternion {
  double w = 1.0;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

// World to camera: a world point p lies at rotation * p + translation.
struct Pose {
  Mat3 rotation;
  D3 translation;

  D3 apply(const D3& p) const;
  D3 centre() const;  // -rotation^T * translation
};

// p maps to scale * (rotation * p) + translation.
struct Similarity {
  double scale = 1.0;
  Mat3 rotation;
  D3 translation;
};

// Pixels: u = fx * x / z + cx, v = fy * y / z + cy.
struct Pinhole {
  double fx = 1.0;
  double fy = 1.0;
  double cx = 0.0;
  double cy = 0.0;
};

// y = scale * x + offset, with the number of pairs that agreed with it.
struct ScaleOffset {
  double scale = 1.0;
  double offset = 0.0;
  int inliers = 0;
};

using Matrix = std::vector<std::vector<double>>;  // n rows of n entries

Mat3 rotationFromQuaternion(const Quaternion& q);
Mat3 rotationFromAxisAngle(const D3& axis, double angle);
Quaternion quaternionFromRotation(const Mat3& r);  // unit length, w >= 0

std::optional<std::vector<double>> solveLinear(Matrix a, std::vector<double> b);
// Eigenvalues unsorted; column i of vectors belongs to values[i].
void symmetricEigen(Matrix m, std::vector<double>& values, Matrix& vectors);

std::optional<Similarity> fitSimilarity(const std::vector<D3>& from, const std::vector<D3>& to);
// tolerance is relative to y: a pair agrees when |scale * x + offset - y| <= tolerance * y.
std::optional<ScaleOffset> fitScaleOffset(const std::vector<double>& xs,
                                          const std::vector<double>& ys, double tolerance);
// How far the cameras look, in units of their own spread; +infinity when they have no spread.
double cameraSpread(const std::vector<D3>& cameras, const std::vector<D3>& points);
// Robust Gauss-Newton on the reprojection error; huber in pixels.
Pose estimatePose(Pose initial, const Pinhole& pinhole, const std::vector<D3>& points,
                  const std::vector<D2>& pixels, double huber, int iterations);
std::optional<D3> triangulatePoint(const std::vector<Pose>& poses,
                                   const std::vector<Pinhole>& pinholes,
                                   const std::vector<D2>& pixels);
// Largest angle in degrees between the rays from any two centres to the point.
double triangulationAngle(const D3& point, const std::vector<D3>& centres);

}  // namespace vesk::depth
