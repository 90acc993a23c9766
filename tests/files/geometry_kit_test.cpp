/*
 * Checks the rotation, pose, equation, fitting and triangulation functions by starting from a
 * known answer, building the input from it and asking for the answer back within a small
 * tolerance. The expectNear overloads do much of the comparing and go element by element; the
 * matrix one hands its rows to the vector one. Beside the solvable cases stand inputs with no
 * single answer, such as coinciding points or parallel rays, where an empty optional is expected.
 * The tests share no state and do not depend on their order.
 */
#include "files/geometry_kit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vesk::depth {
namespace {

constexpr double kPi = 3.141592653589793;

// Compares component by component, so q and -q fail against one another although they are the same
// rotation; expected values must carry the sign the code chooses.
void expectNear(const Quaternion& a, const Quaternion& b, double tol = 1e-12) {
  EXPECT_NEAR(a.w, b.w, tol);
  EXPECT_NEAR(a.x, b.x, tol);
  EXPECT_NEAR(a.y, b.y, tol);
  EXPECT_NEAR(a.z, b.z, tol);
}

void expectNear(const D3& a, const D3& b, double tol) {
  EXPECT_NEAR(a.x, b.x, tol);
  EXPECT_NEAR(a.y, b.y, tol);
  EXPECT_NEAR(a.z, b.z, tol);
}

void expectNear(const Mat3& a, const Mat3& b, double tol) {
  for (int i = 0; i < 3; ++i) expectNear(a.rows[i], b.rows[i], tol);
}

// Writes half turns exactly, free of the rounding that sin(kPi) would bring.
Mat3 diagonal(double a, double b, double c) {
  Mat3 m;
  m.rows[0] = {a, 0, 0};
  m.rows[1] = {0, b, 0};
  m.rows[2] = {0, 0, c};
  return m;
}

TEST(GeometryKit, QuaternionFromRotationBranches) {
  // Each row reaches a different branch; all must come out with w >= 0.
  struct Case {
    const char* what;
    Mat3 rotation;
    Quaternion expected;
  };
  const double h = std::sqrt(0.5);
  // A half turn has trace -1, so w squared = (1 + trace) / 4 = 0 and the axis cannot be found by
  // dividing by w. The quarter turns have trace 1 and w = cos 45 degrees = h.
  const Case cases[] = {
      {"identity", Mat3{}, {1, 0, 0, 0}},
      {"180 about x", diagonal(1, -1, -1), {0, 1, 0, 0}},
      {"180 about y", diagonal(-1, 1, -1), {0, 0, 1, 0}},
      {"180 about z", diagonal(-1, -1, 1), {0, 0, 0, 1}},
      {"90 about z", rotationFromAxisAngle({0, 0, 1}, kPi / 2), {h, 0, 0, h}},
      {"-90 about x", rotationFromAxisAngle({1, 0, 0}, -kPi / 2), {h, -h, 0, 0}},
      // 270 degrees about z: the branches give w < 0, the sign is turned.
      {"270 about z", rotationFromAxisAngle({0, 0, 1}, 1.5 * kPi), {h, 0, 0, -h}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Quaternion q = quaternionFromRotation(c.rotation);
    expectNear(q, c.expected);
    // The tolerance above would let a w of -1e-13 through; this does not.
    EXPECT_GE(q.w, 0.0);
  }
}

TEST(GeometryKit, QuaternionRoundTripNormalisesAndCorrectsSign) {
  // Lengths other than 1, a negative w, and w = 0, where the result must come out with x and y
  // positive.
  const Quaternion inputs[] = {{2, 0, 0, 0}, {-0.3, 0.5, -0.7, 0.1}, {0.1, -0.9, 0.2, 0.4},
                               {0, 0.6, 0.8, 0}};
  for (const Quaternion& in : inputs) {
    const double n = std::sqrt(in.w * in.w + in.x * in.x + in.y * in.y + in.z * in.z);
    // The matrix is the same for q and -q, so an input with negative w comes back negated.
    const double sign = in.w < 0 ? -1.0 : 1.0;
    const Quaternion expected{sign * in.w / n, sign * in.x / n, sign * in.y / n, sign * in.z / n};
    expectNear(quaternionFromRotation(rotationFromQuaternion(in)), expected, 1e-12);
  }
  // A zero quaternion is used unchanged and gives the identity.
  expectNear(rotationFromQuaternion({0, 0, 0, 0}), Mat3{}, 0.0);
}

TEST(GeometryKit, MatrixAndPoseOperations) {
  const Mat3 rz = rotationFromAxisAngle({0, 0, 1}, kPi / 2);
  expectNear(rz.apply({1, 0, 0}), {0, 1, 0}, 1e-15);
  expectNear(rz.compose(rz), diagonal(-1, -1, 1), 1e-15);
  expectNear(rz.compose(rz.transposed()), Mat3{}, 1e-15);
  const Pose pose{rz, {1, 2, 3}};
  // The centre is the point the pose sends to the origin: here (-2, 1, -3), which turns to (-1,
  // -2, -3) and is then moved by (1, 2, 3).
  expectNear(pose.apply(pose.centre()), {0, 0, 0}, 1e-14);
  // Rotation comes before translation: (1, 0, 0) turns to (0, 1, 0), then moves to (1, 3, 3).
  expectNear(pose.apply({1, 0, 0}), {1, 3, 3}, 1e-15);
}

TEST(GeometryKit, SolveLinear) {
  const auto x = solveLinear({{0, 2, 1}, {1, 1, 1}, {2, 1, 3}}, {5, 5, 12});
  ASSERT_TRUE(x);
  ASSERT_EQ(x->size(), 3u);
  EXPECT_NEAR((*x)[0], 1, 1e-12);  // needs the row swap: the first pivot is 0
  EXPECT_NEAR((*x)[1], 1, 1e-12);
  EXPECT_NEAR((*x)[2], 3, 1e-12);

  // x0 = 1 solves both rows, but x1 is free, so there is no single answer to give.
  EXPECT_FALSE(solveLinear({{1, 0}, {2, 0}}, {1, 2}));  // a zero column
  // A system without unknowns counts as solved: the optional is set and holds an empty vector,
  // unlike the refusal above.
  const auto empty = solveLinear({}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(GeometryKit, SymmetricEigenReconstructs) {
  const Matrix m = {{4, 1, 2}, {1, 3, 0.5}, {2, 0.5, 5}};
  std::vector<double> values;
  Matrix vectors;
  symmetricEigen(m, values, vectors);
  ASSERT_EQ(values.size(), 3u);
  // Eigenvector i is column i and belongs to values[i]; mv is component r of m times that column.
  // The order of the values is left open.
  for (size_t i = 0; i < 3; ++i) {
    for (size_t r = 0; r < 3; ++r) {
      double mv = 0;
      for (size_t k = 0; k < 3; ++k) mv += m[r][k] * vectors[k][i];
      EXPECT_NEAR(mv, values[i] * vectors[r][i], 1e-10);
    }
  }
  std::vector<double> none;
  Matrix noVectors;
  symmetricEigen({}, none, noVectors);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(noVectors.empty());
}

TEST(GeometryKit, FitSimilarityRecoversKnownTransform) {
  // The axis has squared length 0.98, not 1; r must be a true rotation all the same, or the fit
  // could not return it.
  const Mat3 r = rotationFromAxisAngle({0.3, -0.5, 0.8}, 0.9);
  const double scale = 2.5;
  const D3 t{1, -2, 0.5};
  const std::vector<D3> from = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 2, 3}};
  std::vector<D3> to;
  for (const D3& p : from) {
    const D3 q = r.apply(p);
    // Rotate, scale, then move: this order defines what the three parts of the fit mean. The
    // origin lands on t itself.
    to.push_back({scale * q.x + t.x, scale * q.y + t.y, scale * q.z + t.z});
  }
  const auto fit = fitSimilarity(from, to);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->scale, scale, 1e-9);
  expectNear(fit->rotation, r, 1e-9);
  expectNear(fit->translation, t, 1e-9);

  // Two points leave the turn about their line open, coinciding points give no scale, and the last
  // call has five points against four.
  EXPECT_FALSE(fitSimilarity({{0, 0, 0}, {1, 0, 0}}, {{0, 0, 0}, {1, 0, 0}}));
  EXPECT_FALSE(fitSimilarity({{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}));
  EXPECT_FALSE(fitSimilarity(from, {to.begin(), to.end() - 1}));
}

TEST(GeometryKit, FitScaleOffset) {
  std::vector<double> xs = {-1, 0, 0.5, 1, 1.5, 2, 3, 4.5};  // the first two are ignored
  std::vector<double> ys;
  for (double x : xs) ys.push_back(2 * x + 1);
  const auto fit = fitScaleOffset(xs, ys, 0.01);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->scale, 2, 1e-9);
  EXPECT_NEAR(fit->offset, 1, 1e-9);
  // The ignored pairs lie on the same line y = 2x + 1, so only this count shows that they were
  // dropped.
  EXPECT_EQ(fit->inliers, 6);

  // Outliers are outvoted and left out of the refit.
  std::vector<double> noisyX, noisyY;
  for (int i = 1; i <= 20; ++i) {
    noisyX.push_back(0.1 * i);
    noisyY.push_back(3 * 0.1 * i + 0.5);
  }
  // These five agree with one another on y = x + 10, so a false line has five votes against
  // twenty.
  for (double x : {0.15, 0.45, 0.95, 1.35, 1.75}) {
    noisyX.push_back(x);
    noisyY.push_back(10 + x);
  }
  const auto robust = fitScaleOffset(noisyX, noisyY, 0.02);
  ASSERT_TRUE(robust);
  EXPECT_NEAR(robust->scale, 3, 1e-9);
  EXPECT_NEAR(robust->offset, 0.5, 1e-9);
  EXPECT_EQ(robust->inliers, 20);

  struct Case {
    const char* what;
    std::vector<double> xs, ys;
  };
  // Six pairs with positive x were enough above; here -1 drops out and leaves five. In the last
  // row the x values span 6e-5, too little to tell slope from offset.
  const Case failing[] = {
      {"five kept pairs", {-1, 1, 2, 3, 4, 5}, {-1, 3, 5, 7, 9, 11}},
      {"lengths differ", {1, 2, 3, 4, 5, 6}, {1, 2, 3}},
      {"x within 1e-4", {1, 1.00001, 1.00002, 1.00003, 1.00004, 1.00005, 1.00006},
       {3, 3, 3, 3, 3, 3, 3}},
  };
  for (const Case& c : failing) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(fitScaleOffset(c.xs, c.ys, 0.05));
  }
}

TEST(GeometryKit, CameraSpread) {
  std::vector<D3> ring, points;
  for (int i = 0; i < 30; ++i) {
    const double a = 2 * kPi * i / 30;
    ring.push_back({2 * std::cos(a), 0, 2 * std::sin(a)});
  }
  for (int i = 0; i < 500; ++i)
    points.push_back({(i % 10) * 0.05 - 0.25, ((i / 10) % 10) * 0.05 - 0.25, (i / 100) * 0.1 - 0.25});
  const double inward = cameraSpread(ring, points);
  // The ring has radius 2 and the points lie about 2 from the cameras, near 2 / 2 = 1. Further
  // down, 5 / 0.2 = 25 clears the bound of 20.
  EXPECT_GT(inward, 0.7);
  EXPECT_LT(inward, 1.1);

  std::vector<D3> small, far;
  for (int i = 0; i < 30; ++i) {
    const double a = 2 * kPi * i / 30;
    small.push_back({0.2 * std::cos(a), 0, 0.2 * std::sin(a)});
  }
  for (int i = 0; i < 720; ++i) {
    const double a = 2 * kPi * i / 720;
    far.push_back({5 * std::cos(a), 0, 5 * std::sin(a)});
  }
  EXPECT_GT(cameraSpread(small, far), 20);
  // One camera has no spread of its own, hence infinity; an empty list gives 0 instead.
  EXPECT_EQ(cameraSpread({{1, 1, 1}}, points), std::numeric_limits<double>::infinity());
  EXPECT_EQ(cameraSpread({}, points), 0.0);
}

TEST(GeometryKit, EstimatePoseRefinesTowardTruth) {
  const Pinhole k{300, 300, 160, 120};
  const Pose truth{rotationFromAxisAngle({0, 1, 0}, 0.2), {0.1, -0.2, 4}};
  std::vector<D3> points;
  std::vector<D2> pixels;
  for (int i = 0; i < 40; ++i) {
    // Points i and i + 20 share x and y but differ in z, since 20 is no multiple of 3. Depth in
    // the true camera stays above 3.6, so c.z is never near 0 below.
    const D3 p{(i % 5) - 2.0, (i / 5 % 4) - 1.5, (i % 3) * 0.7};
    const D3 c = truth.apply(p);
    points.push_back(p);
    pixels.push_back({k.fx * c.x / c.z + k.cx, k.fy * c.y / c.z + k.cy});
  }
  const Pose start{rotationFromAxisAngle({0, 1, 0}, 0.25), {0.2, -0.1, 4.3}};
  // The pixels carry no noise, so the true pose fits them and 1e-8 can be asked for.
  const Pose refined = estimatePose(start, k, points, pixels, 2.0, 30);
  expectNear(refined.rotation, truth.rotation, 1e-8);
  expectNear(refined.translation, truth.translation, 1e-8);

  // With a last argument of 0 no refinement takes place, so the translation must match with no
  // tolerance.
  const Pose same = estimatePose(start, k, points, pixels, 2.0, 0);
  expectNear(same.translation, start.translation, 0.0);
  // Every point behind the camera: nothing to fit, the pose stays.
  const Pose behind{Mat3{}, {0, 0, -100}};
  const Pose kept = estimatePose(behind, k, points, pixels, 2.0, 5);
  expectNear(kept.translation, behind.translation, 1e-12);
  expectNear(kept.rotation, behind.rotation, 1e-12);
}

TEST(GeometryKit, TriangulatePoint) {
  const Pinhole k{500, 500, 320, 240};
  const D3 x{0.3, -0.2, 5};
  const std::vector<Pose> poses = {{Mat3{}, {0, 0, 0}},
                                   {rotationFromAxisAngle({0, 1, 0}, -0.1), {-1, 0, 0}}};
  std::vector<D2> pixels;
  for (const Pose& p : poses) {
    const D3 c = p.apply(x);
    // Pixel i belongs to pose i. The first camera sees x at 500 * 0.3 / 5 + 320 = 350 and 500 *
    // -0.2 / 5 + 240 = 220.
    pixels.push_back({k.fx * c.x / c.z + k.cx, k.fy * c.y / c.z + k.cy});
  }
  const auto found = triangulatePoint(poses, {k, k}, pixels);
  ASSERT_TRUE(found);
  expectNear(*found, x, 1e-8);

  // One ray leaves the depth open.
  EXPECT_FALSE(triangulatePoint({poses[0]}, {k}, {pixels[0]}));
  // Two cameras side by side seeing the same pixel: parallel rays, a point at infinity.
  const std::vector<Pose> parallel = {{Mat3{}, {0, 0, 0}}, {Mat3{}, {-1, 0, 0}}};
  EXPECT_FALSE(triangulatePoint(parallel, {k, k}, {{320, 240}, {320, 240}}));
}

TEST(GeometryKit, TriangulationAngle) {
  // Seen from the point, the directions are +x, +y and -x; the pairs make 90, 90 and 180 degrees
  // and the largest counts.
  EXPECT_NEAR(triangulationAngle({0, 0, 1}, {{1, 0, 1}, {0, 1, 1}, {-1, 0, 1}}), 180.0, 1e-9);
  EXPECT_NEAR(triangulationAngle({0, 0, 1}, {{0, 0, 0}, {1, 0, 1}}), 90.0, 1e-9);
  // A centre on the point gives a zero direction: 90 degrees against any other.
  EXPECT_NEAR(triangulationAngle({0, 0, 1}, {{0, 0, 1}, {0, 0, 0}}), 90.0, 1e-9);
  // A single centre makes no pair.
  EXPECT_EQ(triangulationAngle({0, 0, 1}, {{0, 0, 0}}), 0.0);
}

}  // namespace
}  // namespace vesk::depth
