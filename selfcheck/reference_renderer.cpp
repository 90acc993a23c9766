/*
 * Renders splats on the CPU by direct arithmetic, to give the GPU passes something to be compared
 * with. The first path projects in double precision and computes an L1 loss whose splat lists can
 * be recorded and replayed; the second renders an image in single precision, testing each valid
 * splat at each pixel. The tiled path runs in fixed order: project, bin into tiles, then rasterize
 * colour or mesh depth from the same projection and bins. The paths share the spherical harmonics
 * helpers but differ in cutoffs and constants, so they are not interchangeable.
 */
#include "selfcheck/reference_renderer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

namespace vesk {
namespace {

// Real SH basis constants with their signs: Y1 = -c1·y, Y2 = c1·z, Y3 = -c1·x, then c2 and c3.
template <typename T>
struct ShConstants {
  T c0, c1;
  T c2[5];
  T c3[7];
};

constexpr ShConstants<double> kShDouble{
    0.28209479177387814,
    0.4886025119029199,
    {1.0925484305920792, -1.0925484305920792, 0.31539156525252005, -1.0925484305920792,
     0.5462742152960396},
    {-0.5900435899266435, 2.890611442640554, -0.4570457994644658, 0.3731763325901154,
     -0.4570457994644658, 1.445305721320277, -0.5900435899266435}};

// Rounded from the double table, so the two precisions cannot drift apart.
constexpr ShConstants<float> kShSingle{
    static_cast<float>(kShDouble.c0),
    static_cast<float>(kShDouble.c1),
    {static_cast<float>(kShDouble.c2[0]), static_cast<float>(kShDouble.c2[1]),
     static_cast<float>(kShDouble.c2[2]), static_cast<float>(kShDouble.c2[3]),
     static_cast<float>(kShDouble.c2[4])},
    {static_cast<float>(kShDouble.c3[0]), static_cast<float>(kShDouble.c3[1]),
     static_cast<float>(kShDouble.c3[2]), static_cast<float>(kShDouble.c3[3]),
     static_cast<float>(kShDouble.c3[4]), static_cast<float>(kShDouble.c3[5]),
     static_cast<float>(kShDouble.c3[6])}};

// The renderer's own float literals.
constexpr ShConstants<float> kShRenderer{
    0.2820948f,
    0.48860252f,
    {1.0925485f, -1.0925485f, 0.31539157f, -1.0925485f, 0.54627424f},
    {-0.5900436f, 2.8906114f, -0.4570458f, 0.37317634f, -0.4570458f, 1.4453057f, -0.5900436f}};

// Basis values Y_0..Y_15 for direction (x, y, z); those above the degree are 0.
template <typename T>
std::array<T, 16> shBasis(T x, T y, T z, int degree, const ShConstants<T>& k) {
  // Starts at zero, so terms above the degree add nothing. The direction must have unit length:
  // the terms use 2zz - xx - yy for 3zz - 1, which holds only then. The order here is the order of
  // the stored coefficients.
  std::array<T, 16> b{};
  b[0] = k.c0;
  if (degree >= 1) {
    b[1] = -k.c1 * y;
    b[2] = k.c1 * z;
    b[3] = -k.c1 * x;
  }
  if (degree >= 2) {
    const T xx = x * x, yy = y * y, zz = z * z;
    b[4] = k.c2[0] * x * y;
    b[5] = k.c2[1] * y * z;
    b[6] = k.c2[2] * (2 * zz - xx - yy);
    b[7] = k.c2[3] * x * z;
    b[8] = k.c2[4] * (xx - yy);
    if (degree >= 3) {
      b[9] = k.c3[0] * y * (3 * xx - yy);
      b[10] = k.c3[1] * x * y * z;
      b[11] = k.c3[2] * y * (4 * zz - xx - yy);
      b[12] = k.c3[3] * z * (2 * zz - 3 * xx - 3 * yy);
      b[13] = k.c3[4] * x * (4 * zz - xx - yy);
      b[14] = k.c3[5] * z * (xx - yy);
      b[15] = k.c3[6] * x * (xx - 3 * yy);
    }
  }
  return b;
}

// max(Σ Y_k·c_k + 0.5, 0) per channel over the first (degree + 1)² coefficients of splat i.
template <typename T>
std::array<T, 3> shColour(const gs::SplatParams& model, std::size_t i, int degree,
                          const std::array<T, 16>& basis) {
  // Degree 2 gives 9 coefficients. The first is held apart in shDc; the other 15 per splat sit in
  // shRest as channel triples, so coefficient 2 of green is rest[3 · 1 + 1] = rest[4].
  const int coefficients = (degree + 1) * (degree + 1);
  const float* dc = &model.shDc()[3 * i];
  const float* rest = &model.shRest()[45 * i];
  std::array<T, 3> colour{};
  for (int c = 0; c < 3; ++c) {
    T sum = basis[0] * static_cast<T>(dc[c]);
    for (int k = 1; k < coefficients; ++k) sum += basis[k] * static_cast<T>(rest[3 * (k - 1) + c]);
    // Negative light is cut to 0, but values above 1 pass through.
    colour[c] = std::max(sum + static_cast<T>(0.5), static_cast<T>(0));
  }
  return colour;
}

// The screen-space covariance J·R·Σ·(J·R)ᵀ of a splat with M = rotation × scale, widened by 0.3 px
// on the diagonal, its inverse (the conic a, b, c) and the 3-sigma radius of its larger axis.
template <typename T>
struct Footprint {
  T a, c, det, radius;
  std::array<T, 3> conic;
};

template <typename T>
Footprint<T> footprint(const T (&JR)[2][3], const T (&M)[3][3]) {
  // Rotation times scale, multiplied by its own transpose, gives the 3D covariance, which is
  // symmetric by construction.
  T sigma[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) sigma[r][c] = M[r][0] * M[c][0] + M[r][1] * M[c][1] + M[r][2] * M[c][2];
  T cov[2][2];
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) {
      T sum = 0;
      for (int k = 0; k < 3; ++k)
        for (int l = 0; l < 3; ++l) sum += JR[r][k] * sigma[k][l] * JR[c][l];
      cov[r][c] = sum;
    }
  Footprint<T> f;
  // The widening goes on the diagonal only, so a splat much smaller than a pixel still has an area
  // and a determinant above 0.
  f.a = cov[0][0] + T(0.3);
  const T b = cov[0][1];
  f.c = cov[1][1] + T(0.3);
  f.det = f.a * f.c - b * b;
  // The floor guards the divisions below. The conic is the 2×2 inverse: diagonal entries swapped,
  // the other negated, divided by the determinant.
  const T detFloor = std::max(f.det, T(1e-12));
  f.conic = {f.c / detFloor, -b / detFloor, f.a / detFloor};
  // The larger eigenvalue is the mean of the diagonal plus the root of its square less the
  // determinant. With a = 4, c = 1, b = 0: 2.5 + sqrt(6.25 - 4) = 4, so the radius is 3 · 2 = 6.
  // For round splats rounding can make the difference slightly negative, hence the inner max.
  const T mid = T(0.5) * (f.a + f.c);
  const T lambda = std::max(mid + std::sqrt(std::max(T(0), mid * mid - detFloor)), T(1e-12));
  f.radius = T(3) * std::sqrt(lambda);
  return f;
}

// The basis has 16 terms, so degree 3 is the highest that can be evaluated.
int clampDegree(int degree) { return std::clamp(degree, 0, 3); }

// Must run before the arrays are indexed, since the loops trust the splat count.
void checkModel(const gs::SplatParams& model) {
  if (!model.consistent()) throw std::logic_error("splat arrays do not match the splat count");
}

// Stable depth order of the valid splats, nearest first.
template <typename Splats, typename Depth, typename Valid>
std::vector<std::uint32_t> validByDepth(const Splats& splats, Depth depth, Valid valid) {
  // Invalid splats are left out before sorting. Both callers demand a depth above 0.01 for
  // validity, which also keeps NaN away from the comparison. Equal depths keep their index order,
  // so results are repeatable.
  std::vector<std::uint32_t> order;
  for (std::uint32_t i = 0; i < splats.size(); ++i)
    if (valid(splats[i])) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return depth(splats[a]) < depth(splats[b]);
  });
  return order;
}

// Single-precision counterpart of ReferenceSplat for renderReferenceImage.
struct SingleSplat {
  float x = 0, y = 0, a = 0, b = 0, c = 0, opacity = 0, depth = 0;
  std::array<float, 3> colour{};
  bool valid = false;
};

}  // namespace

std::vector<ReferenceSplat> projectReference(const gs::SplatParams& model,
                                             const gs::ViewCamera& camera, int shDegree) {
  // Projects in double precision, so that small parameter steps for finite differences are not
  // lost in rounding. Each splat gets an entry, valid or not, which keeps the result's indices
  // equal to the model's.
  checkModel(model);
  const int degree = clampDegree(shDegree);
  double R[9], t[3];
  for (int i = 0; i < 9; ++i) R[i] = camera.rotation[i];
  for (int i = 0; i < 3; ++i) t[i] = camera.translation[i];
  const double fx = camera.fx, fy = camera.fy, cx = camera.cx, cy = camera.cy;
  const double width = camera.width, height = camera.height;
  // The camera centre in the world is -Rᵀt, as R is row-major and maps world to camera.
  const double centre[3] = {-(R[0] * t[0] + R[3] * t[1] + R[6] * t[2]),
                            -(R[1] * t[0] + R[4] * t[1] + R[7] * t[2]),
                            -(R[2] * t[0] + R[5] * t[1] + R[8] * t[2])};

  std::vector<ReferenceSplat> out(static_cast<std::size_t>(model.count));
  for (std::size_t i = 0; i < out.size(); ++i) {
    ReferenceSplat& s = out[i];
    const float* mean = &model.means()[3 * i];
    const double m[3] = {mean[0], mean[1], mean[2]};
    double p[3];
    for (int r = 0; r < 3; ++r) p[r] = R[3 * r] * m[0] + R[3 * r + 1] * m[1] + R[3 * r + 2] * m[2] + t[r];
    // The clamp only keeps the divisions finite. The true depth is stored beside it, and the
    // validity test below rejects splats behind the limit.
    const double z = std::max(p[2], 0.01);
    s.depth = p[2];
    s.x = fx * p[0] / z + cx;
    s.y = fy * p[1] / z + cy;

    // Far off axis the linear approximation of the projection blows up, so its offset is held to
    // 1.3 times the half field of view. With width 1000 and fx 500 the half extent is 1.0 and the
    // limit 1.3. The projected centre itself is not clamped.
    const double limX = 0.65 * width / fx, limY = 0.65 * height / fy;
    const double tx = z * std::clamp(p[0] / z, -limX, limX);
    const double ty = z * std::clamp(p[1] / z, -limY, limY);
    // The derivative of fx·X/Z and fy·Y/Z with respect to the camera-space point. Multiplied by R
    // it takes a world-space covariance straight to pixels.
    const double J[2][3] = {{fx / z, 0.0, -fx * tx / (z * z)}, {0.0, fy / z, -fy * ty / (z * z)}};
    double JR[2][3];
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 3; ++c) JR[r][c] = J[r][0] * R[c] + J[r][1] * R[3 + c] + J[r][2] * R[6 + c];

    const float* q = &model.quats()[4 * i];
    const std::array<double, 9> rot = rotationFromQuaternion(q[0], q[1], q[2], q[3]);
    const float* ls = &model.scales()[3 * i];
    double M[3][3];
    // Scales are stored as logarithms, and each one stretches a column, an axis of the splat.
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) M[r][c] = rot[3 * r + c] * std::exp(static_cast<double>(ls[c]));
    const Footprint<double> f = footprint(JR, M);
    const double a = f.a, c = f.c, det = f.det, radius = f.radius;
    s.a = f.conic[0];
    s.b = f.conic[1];
    s.c = f.conic[2];

    s.opacity = 1.0 / (1.0 + std::exp(-static_cast<double>(model.opacity()[i])));
    // The distance, in standard deviations, at which alpha falls to 1/255: for opacity 0.1, sqrt(2
    // · ln 25.5) = 2.55. At full opacity it is 3.33, where the 3-sigma radius may take over.
    // Opacity of 1/255 or less gives 0 and so an invalid splat.
    const double k = std::sqrt(2.0 * std::log(std::max(1.0, 255.0 * s.opacity)));
    const double ex = std::min(radius, std::sqrt(std::max(0.0, a)) * k);
    const double ey = std::min(radius, std::sqrt(std::max(0.0, c)) * k);
    // Beyond the depth and determinant limits, the box around the splat has to overlap the
    // picture.
    s.valid = p[2] > 0.01 && det > 1e-12 && ex > 0 && ey > 0 && s.x + ex > 0 && s.x - ex < width &&
              s.y + ey > 0 && s.y - ey < height;

    double d[3] = {m[0] - centre[0], m[1] - centre[1], m[2] - centre[2]};
    const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // A splat exactly at the camera centre keeps a zero direction instead of dividing by zero.
    if (length > 0)
      for (double& v : d) v /= length;
    s.colour = shColour<double>(model, i, degree, shBasis<double>(d[0], d[1], d[2], degree, kShDouble));
  }
  return out;
}

double referenceL1Loss(const gs::SplatParams& model, const gs::ViewCamera& camera, int shDegree,
                       const gs::RGB8Image& truth, const std::array<double, 3>& background,
                       PixelLists& lists, bool record) {
  // Recording picks the splats of each pixel and their order; replaying blends exactly those again
  // with new parameters. Finite differences need the replay, because a splat crossing a cutoff
  // between two evaluations would make the loss jump. Record once before replaying with the same
  // camera size.
  const int width = camera.width, height = camera.height;
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  if (truth.width != width || truth.height != height || truth.pixels.size() != pixels * 3)
    throw std::logic_error("ground truth does not match the camera");
  const std::vector<ReferenceSplat> splats = projectReference(model, camera, shDegree);

  std::vector<std::uint32_t> order;
  // Only recording needs the depth order; a replay takes the order from the lists.
  if (record) {
    order = validByDepth(splats, [](const ReferenceSplat& s) { return s.depth; },
                         [](const ReferenceSplat& s) { return s.valid; });
    lists.assign(pixels, {});
  } else if (lists.size() != pixels) {
    throw std::logic_error("pixel lists do not match the camera");
  }

  double sum = 0;
  for (int py = 0; py < height; ++py)
    for (int px = 0; px < width; ++px) {
      const std::size_t pixel = static_cast<std::size_t>(py) * width + px;
      double colour[3] = {0, 0, 0};
      double weight = 0, T = 1;
      auto power = [&](const ReferenceSplat& s) {
        const double dx = px + 0.5 - s.x, dy = py + 0.5 - s.y;
        return -0.5 * (s.a * dx * dx + 2 * s.b * dx * dy + s.c * dy * dy);
      };
      auto blend = [&](const ReferenceSplat& s, double alpha) {
        // Colour and weight must use the transmittance from before this splat, so it is reduced
        // last.
        for (int c = 0; c < 3; ++c) colour[c] += alpha * T * s.colour[c];
        weight += alpha * T;
        T *= 1 - alpha;
      };
      if (record) {
        std::vector<std::uint32_t>& list = lists[pixel];
        for (std::uint32_t index : order) {
          const ReferenceSplat& s = splats[index];
          const double pw = power(s);
          // A positive exponent arises when the conic is not a proper ellipse, and it would make
          // the splat grow with distance.
          if (pw > 0) continue;
          // The cap keeps some light passing through, so the transmittance never reaches 0 from
          // one splat.
          const double alpha = std::min(0.999, s.opacity * std::exp(pw));
          if (alpha < 1.0 / 255.0) continue;
          // Listed before the transmittance test, so the splat that closes the pixel is replayed
          // too.
          list.push_back(index);
          blend(s, alpha);
          if (T < 1e-4) break;
        }
      } else {
        for (std::uint32_t index : lists[pixel]) {
          const ReferenceSplat& s = splats.at(index);
          // No cutoff applies here, not even validity. A positive exponent is held at 0 instead of
          // being skipped, which keeps the list fixed.
          blend(s, std::min(0.999, s.opacity * std::exp(std::min(power(s), 0.0))));
        }
      }
      for (int c = 0; c < 3; ++c) {
        // The background fills what the splats leave uncovered: with a weight of 0.75 it counts a
        // quarter.
        const double value = colour[c] + background[c] * std::max(0.0, 1 - weight);
        sum += std::abs(value - truth.pixels[pixel * 3 + c] / 255.0);
      }
    }
  return sum / (static_cast<double>(pixels) * 3.0);
}

std::vector<float> renderReferenceImage(const SyntheticScene& scene, int shDegree) {
  // Works in single precision with one global depth order and no tiles, so binning cannot
  // influence the picture. The result is the blended splat colour alone, three floats per pixel,
  // with no background added.
  const gs::SplatParams& model = scene.model;
  const gs::ViewCamera& camera = scene.camera;
  checkModel(model);
  const int degree = clampDegree(shDegree);
  const std::array<float, 9>& R = camera.rotation;
  const std::array<float, 3>& t = camera.translation;
  const int width = camera.width, height = camera.height;
  const float fW = static_cast<float>(width), fH = static_cast<float>(height);
  const float centre[3] = {-(R[0] * t[0] + R[3] * t[1] + R[6] * t[2]),
                           -(R[1] * t[0] + R[4] * t[1] + R[7] * t[2]),
                           -(R[2] * t[0] + R[5] * t[1] + R[8] * t[2])};

  std::vector<SingleSplat> splats(static_cast<std::size_t>(model.count));
  for (std::size_t i = 0; i < splats.size(); ++i) {
    SingleSplat& s = splats[i];
    const float* m = &model.means()[3 * i];
    float p[3];
    for (int r = 0; r < 3; ++r) p[r] = R[3 * r] * m[0] + R[3 * r + 1] * m[1] + R[3 * r + 2] * m[2] + t[r];
    const float z = std::max(p[2], 0.01f);
    s.depth = p[2];
    s.x = camera.fx * p[0] / z + camera.cx;
    s.y = camera.fy * p[1] / z + camera.cy;

    const float limX = 0.65f * fW / camera.fx, limY = 0.65f * fH / camera.fy;
    const float tx = z * std::clamp(p[0] / z, -limX, limX);
    const float ty = z * std::clamp(p[1] / z, -limY, limY);
    const float J[2][3] = {{camera.fx / z, 0.0f, -camera.fx * tx / (z * z)},
                           {0.0f, camera.fy / z, -camera.fy * ty / (z * z)}};
    float JR[2][3];
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 3; ++c) JR[r][c] = J[r][0] * R[c] + J[r][1] * R[3 + c] + J[r][2] * R[6 + c];

    // A zero quaternion stays as it is, which the formula turns into the identity.
    float q[4] = {model.quats()[4 * i], model.quats()[4 * i + 1], model.quats()[4 * i + 2],
                  model.quats()[4 * i + 3]};
    const float ql = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (ql > 0)
      for (float& v : q) v /= ql;
    const float w = q[0], x = q[1], y = q[2], zq = q[3];
    const float rot[9] = {1 - 2 * (y * y + zq * zq), 2 * (x * y - w * zq),     2 * (x * zq + w * y),
                          2 * (x * y + w * zq),     1 - 2 * (x * x + zq * zq), 2 * (y * zq - w * x),
                          2 * (x * zq - w * y),     2 * (y * zq + w * x),     1 - 2 * (x * x + y * y)};
    float M[3][3];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) M[r][c] = rot[3 * r + c] * std::exp(model.scales()[3 * i + c]);
    const Footprint<float> f = footprint(JR, M);
    const float a = f.a, c = f.c, det = f.det, radius = f.radius;
    s.a = f.conic[0];
    s.b = f.conic[1];
    s.c = f.conic[2];

    s.opacity = 1.0f / (1.0f + std::exp(-model.opacity()[i]));
    const float k = std::sqrt(2.0f * std::log(std::max(1.0f, 255.0f * s.opacity)));
    const float ex = std::min(radius, std::sqrt(std::max(0.0f, a)) * k);
    const float ey = std::min(radius, std::sqrt(std::max(0.0f, c)) * k);
    // Stricter than the double projection: splats at depth 10,000 or more, or with a radius of
    // twice the longer image side or more, are left out too.
    s.valid = p[2] > 0.01f && p[2] < 10000.0f && det > 1e-12f && radius < 2.0f * std::max(fW, fH) &&
              ex > 0 && ey > 0 && s.x + ex > 0 && s.x - ex < fW && s.y + ey > 0 && s.y - ey < fH;

    float d[3] = {m[0] - centre[0], m[1] - centre[1], m[2] - centre[2]};
    const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (length > 1e-20f)
      for (float& v : d) v /= length;
    else
      d[0] = d[1] = d[2] = 0;
    // Uses the constants rounded from the double table, whereas the tiled path uses the renderer's
    // literals.
    s.colour = shColour<float>(model, i, degree, shBasis<float>(d[0], d[1], d[2], degree, kShSingle));
  }

  const std::vector<std::uint32_t> order = validByDepth(
      splats, [](const SingleSplat& s) { return s.depth; }, [](const SingleSplat& s) { return s.valid; });
  std::vector<float> image(static_cast<std::size_t>(width) * height * 3, 0.0f);
  for (int py = 0; py < height; ++py)
    for (int px = 0; px < width; ++px) {
      float colour[3] = {0, 0, 0};
      float T = 1;
      const float cxp = px + 0.5f, cyp = py + 0.5f;
      for (std::uint32_t index : order) {
        const SingleSplat& s = splats[index];
        const float dx = cxp - s.x, dy = cyp - s.y;
        const float power = -0.5f * (s.a * dx * dx + 2 * s.b * dx * dy + s.c * dy * dy);
        if (power > 0) continue;
        const float alpha = std::min(0.999f, s.opacity * std::exp(power));
        if (alpha < 1.0f / 255.0f) continue;
        for (int c = 0; c < 3; ++c) colour[c] += alpha * T * s.colour[c];
        T *= 1 - alpha;
        // Tested after blending, so the splat that brings the transmittance under the limit still
        // counts.
        if (T < 1e-4f) break;
      }
      float* out = &image[(static_cast<std::size_t>(py) * width + px) * 3];
      for (int c = 0; c < 3; ++c) out[c] = colour[c];
    }
  return image;
}

// ---- Tiled model ----

TiledProjection projectTiled(const gs::SplatParams& model, const gs::ViewCamera& camera,
                             int shDegree, const std::vector<float>* filter3d) {
  // Computes per splat what the later tiled stages read, ending with the depth order and tile
  // counts. These last two steps need the filled arrays, since they read validity, depth, extents
  // and conics from the projection itself.
  checkModel(model);
  const std::size_t n = static_cast<std::size_t>(model.count);
  if (filter3d && filter3d->size() < n) throw std::logic_error("filter3d holds fewer values than splats");
  const int degree = clampDegree(shDegree);
  const std::array<float, 9>& R = camera.rotation;
  const std::array<float, 3>& t = camera.translation;
  const float fx = camera.fx, fy = camera.fy, cx = camera.cx, cy = camera.cy;
  const float W = static_cast<float>(camera.width), H = static_cast<float>(camera.height);
  // The far limit lies near the largest float, so in practice it rejects only overflowed depths.
  const float nearPlane = 0.01f, farPlane = 3e38f, dilation = 0.3f;
  const float radiusLimit = 2.0f * static_cast<float>(std::max(camera.width, camera.height));
  const std::array<float, 3> centre = camera.centre();

  TiledProjection p;
  p.scales.resize(3 * n);
  p.opacity.resize(n);
  p.uv.resize(2 * n);
  p.conic.resize(3 * n);
  p.depth.resize(n);
  p.rxy.resize(2 * n);
  p.valid.resize(n);
  p.color.resize(3 * n);

  for (std::size_t i = 0; i < n; ++i) {
    // Activation, optionally through the 3D filter.
    float s[3];
    float opacity = 1.0f / (1.0f + std::exp(-model.opacity()[i]));
    for (int a = 0; a < 3; ++a) s[a] = std::exp(model.scales()[3 * i + a]);
    if (filter3d) {
      // The filter widens each axis in quadrature and lowers opacity by the same ratios, so
      // opacity times volume is kept. An axis of 0.3 with a filter of 0.4 becomes 0.5, ratio 0.6;
      // three such axes scale the opacity by 0.216.
      const float f = (*filter3d)[i];
      float ratio = 1.0f;
      for (int a = 0; a < 3; ++a) {
        const float wide = std::sqrt(s[a] * s[a] + f * f);
        ratio *= s[a] / wide;
        s[a] = wide;
      }
      opacity *= ratio;
    }
    // The filtered values are stored, so the mesh depth pass sees the same widened splat as the
    // colour pass.
    for (int a = 0; a < 3; ++a) p.scales[3 * i + a] = s[a];
    p.opacity[i] = opacity;

    const float* m = &model.means()[3 * i];
    float c[3];
    for (int r = 0; r < 3; ++r) c[r] = R[3 * r] * m[0] + R[3 * r + 1] * m[1] + R[3 * r + 2] * m[2] + t[r];
    const float z = std::max(c[2], nearPlane);
    const float u = fx * c[0] / z + cx, v = fy * c[1] / z + cy;

    const float* qr = &model.quats()[4 * i];
    // The floor lets a zero quaternion through as four zeros, from which the matrix below comes
    // out as the identity.
    const float ql = std::max(std::sqrt(qr[0] * qr[0] + qr[1] * qr[1] + qr[2] * qr[2] + qr[3] * qr[3]), 1e-12f);
    const float w = qr[0] / ql, x = qr[1] / ql, y = qr[2] / ql, zq = qr[3] / ql;
    const float rot[3][3] = {{1 - 2 * (y * y + zq * zq), 2 * (x * y - w * zq), 2 * (x * zq + w * y)},
                             {2 * (x * y + w * zq), 1 - 2 * (x * x + zq * zq), 2 * (y * zq - w * x)},
                             {2 * (x * zq - w * y), 2 * (y * zq + w * x), 1 - 2 * (x * x + y * y)}};
    float M[3][3];
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) M[r][k] = rot[r][k] * s[k];
    float sigma[3][3];
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) sigma[r][k] = M[r][0] * M[k][0] + M[r][1] * M[k][1] + M[r][2] * M[k][2];

    // Half the field of view as a tangent; 1.3 times this equals the 0.65 · width / fx of the
    // other projections.
    const float lx = 0.5f * W / fx, ly = 0.5f * H / fy;
    const float tx = std::clamp(c[0] / z, -1.3f * lx, 1.3f * lx) * z;
    const float ty = std::clamp(c[1] / z, -1.3f * ly, 1.3f * ly) * z;
    float J0[3], J1[3];
    for (int k = 0; k < 3; ++k) {
      // The two rows of the projection's derivative times R, with the products of its zero entries
      // left out.
      J0[k] = (fx / z) * R[k] - (fx * tx / (z * z)) * R[6 + k];
      J1[k] = (fy / z) * R[3 + k] - (fy * ty / (z * z)) * R[6 + k];
    }
    auto form = [&sigma](const float* l, const float* r) {
      float sum = 0;
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) sum += l[a] * sigma[a][b] * r[b];
      return sum;
    };
    // Widening applies to the two variances, not to the covariance b.
    const float a = form(J0, J0) + dilation, b = form(J0, J1), cc = form(J1, J1) + dilation;
    const float det = a * cc - b * b;
    const float detFloor = std::max(det, 1e-12f);
    const float lambda = 0.5f * (a + cc) + std::sqrt(std::max(0.25f * (a + cc) * (a + cc) - detFloor, 0.0f));
    const float radius = 3.0f * std::sqrt(std::max(lambda, 1e-12f));
    // Beyond this many standard deviations alpha is under 1/255. An opacity at or below 1/255
    // gives 0, which the visibility test turns away.
    const float k = std::sqrt(2.0f * std::log(std::max(255.0f * opacity, 1.0f)));
    const float rx = std::min(k * std::sqrt(std::max(a, 0.0f)), radius);
    const float ry = std::min(k * std::sqrt(std::max(cc, 0.0f)), radius);
    // Written so that a NaN in a compared value makes the splat invisible, since comparisons with
    // NaN are false.
    const bool visible = c[2] > nearPlane && c[2] < farPlane && det > 1e-12f && radius < radiusLimit &&
                         rx > 0 && ry > 0 && u + rx > 0 && u - rx < W && v + ry > 0 && v - ry < H;

    p.uv[2 * i] = u;
    p.uv[2 * i + 1] = v;
    p.conic[3 * i] = cc / detFloor;
    p.conic[3 * i + 1] = -b / detFloor;
    p.conic[3 * i + 2] = a / detFloor;
    p.depth[i] = c[2];
    p.rxy[2 * i] = rx;
    p.rxy[2 * i + 1] = ry;
    p.valid[i] = visible ? 1 : 0;

    float d[3] = {m[0] - centre[0], m[1] - centre[1], m[2] - centre[2]};
    const float length = std::max(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), 1e-12f);
    for (float& value : d) value /= length;
    const std::array<float, 3> colour =
        shColour<float>(model, i, degree, shBasis<float>(d[0], d[1], d[2], degree, kShRenderer));
    for (int ch = 0; ch < 3; ++ch) p.color[3 * i + ch] = colour[ch];
  }

  // Depth keys: the float's bit pattern for visible splats (all above the near plane, so they
  // sort like the floats), all ones for the rest; a stable ascending sort.
  std::vector<std::uint32_t> keys(n);
  for (std::size_t i = 0; i < n; ++i)
    keys[i] = p.valid[i] ? std::bit_cast<std::uint32_t>(p.depth[i]) : 0xFFFFFFFFu;
  // Starting from ascending indices, the stable sort leaves equal depths in index order and moves
  // the invisible splats to the end.
  p.depthOrder.resize(n);
  std::iota(p.depthOrder.begin(), p.depthOrder.end(), 0u);
  std::stable_sort(p.depthOrder.begin(), p.depthOrder.end(),
                   [&keys](std::uint32_t l, std::uint32_t r) { return keys[l] < keys[r]; });

  // Counts follow the depth order: entry k belongs to splat depthOrder[k], not to splat k. Their
  // sum is the number of tile entries that binning will lay down.
  p.counts.resize(n);
  p.keyCount = 0;
  for (std::size_t k = 0; k < n; ++k) {
    p.counts[k] = tilesTouched(p, p.depthOrder[k], camera);
    p.keyCount += p.counts[k];
  }
  return p;
}

namespace {

// Rounds up, so a picture one pixel wider than a tile has two columns, the second mostly outside
// the picture.
struct TileGrid {
  int tilesX, tilesY;
  explicit TileGrid(const gs::ViewCamera& camera)
      : tilesX((camera.width + kTileSize - 1) / kTileSize),
        tilesY((camera.height + kTileSize - 1) / kTileSize) {}
};

// Calls visit(tx, ty) for every tile that splat g reaches with at least 1/255 of its opacity,
// rows outer, columns inner, ascending.
template <typename Visit>
void forEachTile(const TiledProjection& p, std::uint32_t g, const gs::ViewCamera& camera, Visit visit) {
  const float opacity = p.opacity[g];
  // The negated comparison also turns away a NaN opacity, and it ensures that the logarithm below
  // is positive.
  if (p.valid[g] == 0 || !(255.0f * opacity > 1.0f)) return;
  const TileGrid grid(camera);
  const float s = static_cast<float>(kTileSize);
  const float u = p.uv[2 * g], v = p.uv[2 * g + 1];
  const float rx = p.rxy[2 * g], ry = p.rxy[2 * g + 1];
  const float alpha = std::max(p.conic[3 * g], 1e-12f), beta = p.conic[3 * g + 1],
              gamma = std::max(p.conic[3 * g + 2], 1e-12f);
  // Clamping happens before the conversion to int, so a far-off or huge extent cannot overflow it.
  auto tileRange = [](float value, int last) {
    return static_cast<int>(std::clamp(std::floor(value), 0.0f, static_cast<float>(last)));
  };
  const int ty0 = tileRange((v - ry) / s, grid.tilesY - 1), ty1 = tileRange((v + ry) / s, grid.tilesY - 1);
  const int tx0 = tileRange((u - rx) / s, grid.tilesX - 1), tx1 = tileRange((u + rx) / s, grid.tilesX - 1);
  // Alpha is opacity · exp(-q/2), which exceeds 1/255 exactly while q is below 2 · ln(255 ·
  // opacity), about 11.08 at full opacity.
  const float threshold = 2.0f * std::log(255.0f * opacity);
  auto quad = [&](float dx, float dy) { return alpha * dx * dx + 2 * beta * dx * dy + gamma * dy * dy; };
  for (int ty = ty0; ty <= ty1; ++ty)
    for (int tx = tx0; tx <= tx1; ++tx) {
      // Tiles at the right and bottom edge end with the picture, so a splat reaching only beyond
      // it does not count.
      const float x0 = tx * s, x1 = std::min((tx + 1) * s, static_cast<float>(camera.width));
      const float y0 = ty * s, y1 = std::min((ty + 1) * s, static_cast<float>(camera.height));
      float q = 0;
      // With the centre inside the tile the smallest q is 0.
      if (!(u >= x0 && u <= x1 && v >= y0 && v <= y1)) {
        q = 3.4e38f;
        // Otherwise the smallest q lies on the tile's border. On each edge one offset is fixed,
        // the best other offset follows from the conic, and it is clamped to the edge. For a unit
        // circle at (5, 5) and a tile from x = 16 to 32, y = 0 to 16, the left edge gives 11² =
        // 121, well over 11.08.
        for (float ey : {y0, y1}) {
          const float dy = ey - v;
          const float dx = std::clamp(u - beta * dy / alpha, x0, x1) - u;
          q = std::min(q, quad(dx, dy));
        }
        for (float ex : {x0, x1}) {
          const float dx = ex - u;
          const float dy = std::clamp(v - beta * dx / gamma, y0, y1) - v;
          q = std::min(q, quad(dx, dy));
        }
      }
      if (q < threshold) visit(tx, ty);
    }
}

}  // namespace

// Shares the tile walk with binTiles, so the counts agree with the entries made there.
std::uint32_t tilesTouched(const TiledProjection& p, std::uint32_t splat, const gs::ViewCamera& camera) {
  std::uint32_t count = 0;
  forEachTile(p, splat, camera, [&count](int, int) { ++count; });
  return count;
}

// Lists, for each tile, the splats that reach it from front to back. A splat appears once in each
// tile it reaches.
TileBins binTiles(const TiledProjection& p, const gs::ViewCamera& camera) {
  const TileGrid grid(camera);
  const std::size_t tiles = static_cast<std::size_t>(grid.tilesX) * grid.tilesY;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  pairs.reserve(p.keyCount);
  // Laid down in depth order; the stable sort by tile keeps each tile front to back.
  for (std::uint32_t g : p.depthOrder)
    forEachTile(p, g, camera, [&](int tx, int ty) {
      pairs.emplace_back(static_cast<std::uint32_t>(ty * grid.tilesX + tx), g);
    });
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& l, const auto& r) { return l.first < r.first; });
  TileBins bins;
  bins.keys.reserve(pairs.size());
  bins.ids.reserve(pairs.size());
  for (const auto& [key, id] : pairs) {
    bins.keys.push_back(key);
    bins.ids.push_back(id);
  }
  // Tile t owns the positions from offsets[t] up to but not including offsets[t + 1]. With keys 0,
  // 0, 2 and three tiles the offsets are 0, 2, 2, 3: tile 1 is empty, and the extra last entry
  // closes tile 2.
  bins.offsets.resize(tiles + 1);
  for (std::size_t tile = 0; tile <= tiles; ++tile)
    bins.offsets[tile] = static_cast<std::int32_t>(
        std::lower_bound(bins.keys.begin(), bins.keys.end(), static_cast<std::uint32_t>(tile)) -
        bins.keys.begin());
  return bins;
}

// Evaluates a degree 3 sky in the direction of the pixel's ray. The 48 values are 16 coefficients
// of three channels each, with the constant term first and not held apart as in the model.
std::array<float, 3> skyColour(const std::vector<float>& sky, const gs::ViewCamera& camera, int x, int y) {
  if (sky.size() < 48) throw std::logic_error("a sky holds 48 coefficients");
  const std::array<float, 9>& R = camera.rotation;
  const float xi = (x + 0.5f - camera.cx) / camera.fx, eta = (y + 0.5f - camera.cy) / camera.fy;
  float d[3];
  // Multiplying by the transpose of R turns the camera ray (xi, eta, 1) into world space. The
  // camera's position plays no part, as the sky is infinitely far away.
  for (int k = 0; k < 3; ++k) d[k] = R[k] * xi + R[3 + k] * eta + R[6 + k];
  const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  for (float& v : d) v /= length;
  const std::array<float, 16> basis = shBasis<float>(d[0], d[1], d[2], 3, kShRenderer);
  std::array<float, 3> colour{};
  for (int c = 0; c < 3; ++c) {
    float sum = 0;
    for (int k = 0; k < 16; ++k) sum += basis[k] * sky[3 * k + c];
    colour[c] = std::max(0.5f + sum, 0.0f);
  }
  return colour;
}

// Blends each pixel from its own tile's list, then fills the uncovered rest with the sky or the
// background. The bins must come from the same projection and camera, because their entries index
// its arrays.
TiledFrame rasterizeTiled(const TiledProjection& p, const TileBins& bins, const gs::ViewCamera& camera,
                          const std::array<float, 3>& background, const std::vector<float>* sky) {
  const TileGrid grid(camera);
  const int W = camera.width, H = camera.height;
  const std::size_t pixels = static_cast<std::size_t>(W) * H;
  TiledFrame frame;
  frame.rgb.assign(3 * pixels, 0.0f);
  frame.alpha.assign(pixels, 0.0f);
  frame.transmittance.assign(pixels, 1.0f);
  frame.stopIndex.assign(pixels, 0);
  for (int ty = 0; ty < grid.tilesY; ++ty)
    for (int tx = 0; tx < grid.tilesX; ++tx) {
      const std::size_t tile = static_cast<std::size_t>(ty) * grid.tilesX + tx;
      const std::int32_t start = bins.offsets.at(tile), end = bins.offsets.at(tile + 1);
      for (int y = ty * kTileSize; y < std::min((ty + 1) * kTileSize, H); ++y)
        for (int x = tx * kTileSize; x < std::min((tx + 1) * kTileSize, W); ++x) {
          float colour[3] = {0, 0, 0};
          float alphaSum = 0, T = 1;
          // One past the last list position that was blended, counted over the whole list; it
          // stays at the tile's start when nothing was.
          std::int32_t stop = start;
          for (std::int32_t pos = start; pos < end; ++pos) {
            const std::uint32_t g = bins.ids[pos];
            const float dx = x + 0.5f - p.uv[2 * g], dy = y + 0.5f - p.uv[2 * g + 1];
            const float power = -0.5f * (p.conic[3 * g] * dx * dx + 2 * p.conic[3 * g + 1] * dx * dy +
                                         p.conic[3 * g + 2] * dy * dy);
            if (power > 0) continue;
            const float a = std::min(0.999f, p.opacity[g] * std::exp(power));
            // 1/255 as a literal. Splats skipped here do not move the stop position.
            if (a < 0.003921569f) continue;
            const float w = a * T;
            for (int c = 0; c < 3; ++c) colour[c] += p.color[3 * g + c] * w;
            alphaSum += w;
            T *= 1 - a;
            stop = pos + 1;
            if (T < 0.0001f) break;  // this splat still counts
          }
          const std::size_t pixel = static_cast<std::size_t>(y) * W + x;
          for (int c = 0; c < 3; ++c) frame.rgb[3 * pixel + c] = colour[c];
          frame.alpha[pixel] = alphaSum;
          frame.transmittance[pixel] = T;
          frame.stopIndex[pixel] = stop;
        }
    }

  // A sky takes the place of the background, which is then ignored.
  if (sky) {
    frame.sky.resize(3 * pixels);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const std::size_t pixel = static_cast<std::size_t>(y) * W + x;
        const std::array<float, 3> s = skyColour(*sky, camera, x, y);
        // The uncovered share comes from the summed weights, not from the transmittance; rounding
        // can push the sum past 1, hence the max.
        const float rest = std::max(1.0f - frame.alpha[pixel], 0.0f);
        for (int c = 0; c < 3; ++c) {
          // The sky is stored at full strength, while the picture receives only its uncovered
          // share.
          frame.sky[3 * pixel + c] = s[c];
          frame.rgb[3 * pixel + c] += rest * s[c];
        }
      }
  } else if (background[0] != 0 || background[1] != 0 || background[2] != 0) {
    for (std::size_t pixel = 0; pixel < pixels; ++pixel) {
      const float rest = std::max(1.0f - frame.alpha[pixel], 0.0f);
      for (int c = 0; c < 3; ++c) frame.rgb[3 * pixel + c] += rest * background[c];
    }
  }
  return frame;
}

// Runs the three tiled stages in order, without the 3D filter.
TiledFrame renderTiled(const gs::SplatParams& model, const gs::ViewCamera& camera, int shDegree,
                       const std::array<float, 3>& background, const std::vector<float>* sky) {
  const TiledProjection p = projectTiled(model, camera, shDegree);
  return rasterizeTiled(p, binTiles(p, camera), camera, background, sky);
}

// Red goes in the lowest byte and opaque alpha in the highest. Adding 0.5 rounds to nearest: (1,
// 0.5, 0) gives 255, 128, 0, packed as 0xFF0080FF.
std::uint32_t packRgba8(float r, float g, float b) {
  auto channel = [](float c) { return static_cast<std::uint32_t>(std::clamp(c, 0.0f, 1.0f) * 255.0f + 0.5f); };
  return channel(r) | channel(g) << 8 | channel(b) << 16 | 0xFFu << 24;
}

std::vector<std::uint32_t> packFrame(const TiledFrame& frame, const gs::SceneLook* look) {
  const std::size_t pixels = frame.alpha.size();
  std::vector<std::uint32_t> out(pixels);
  // An identity look takes the same route as none, so both give identical bytes.
  const bool plain = look == nullptr || gs::SceneLook::isIdentity(*look);
  for (std::size_t p = 0; p < pixels; ++p) {
    const float* c = &frame.rgb[3 * p];
    if (plain) {
      out[p] = packRgba8(c[0], c[1], c[2]);
      continue;
    }
    float graded[3];
    // The offset is weighted by the pixel's coverage, because the splat colour is already
    // multiplied by it. A pixel without splats receives no offset.
    for (int row = 0; row < 3; ++row)
      graded[row] = look->m[3 * row] * c[0] + look->m[3 * row + 1] * c[1] + look->m[3 * row + 2] * c[2] +
                    look->o[row] * frame.alpha[p];
    out[p] = packRgba8(graded[0], graded[1], graded[2]);
  }
  return out;
}

// Finds, for each pixel, the depth of the splat at which the light passing through falls below one
// half. The first part prepares nine numbers per splat, so that the pixel loop needs no matrix
// work; the second blends like the colour pass.
TiledMeshDepth rasterizeMeshDepthTiled(const gs::SplatParams& model, const TiledProjection& p,
                                       const TileBins& bins, const gs::ViewCamera& camera) {
  const std::size_t n = p.opacity.size();
  const std::array<float, 9>& V = camera.rotation;
  const std::array<float, 3>& t = camera.translation;
  TiledMeshDepth out;
  out.prepared.resize(9 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const float* qr = &model.quats()[4 * i];
    const float ql = std::max(std::sqrt(qr[0] * qr[0] + qr[1] * qr[1] + qr[2] * qr[2] + qr[3] * qr[3]), 1e-12f);
    const float w = qr[0] / ql, x = qr[1] / ql, y = qr[2] / ql, z = qr[3] / ql;
    const float rs[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                            {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                            {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    float rc[3][3];  // the splat's axes in camera space
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) rc[r][c] = V[3 * r] * rs[0][c] + V[3 * r + 1] * rs[1][c] + V[3 * r + 2] * rs[2][c];
    float inv[3];
    for (int a = 0; a < 3; ++a) {
      // The floor limits the inverse variance of a very flat splat to 1e12.
      const float s = std::max(p.scales[3 * i + a], 1e-6f);
      inv[a] = 1.0f / (s * s);
    }
    float P[3][3];
    // The inverse covariance in camera space: the splat's axes, each weighted by its inverse
    // variance.
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) P[r][c] = rc[r][0] * inv[0] * rc[c][0] + rc[r][1] * inv[1] * rc[c][1] + rc[r][2] * inv[2] * rc[c][2];
    const float* m = &model.means()[3 * i];
    float mu[3];
    for (int r = 0; r < 3; ++r) mu[r] = V[3 * r] * m[0] + V[3 * r + 1] * m[1] + V[3 * r + 2] * m[2] + t[r];
    // Stored as the inverse covariance times the mean, then its upper triangle row by row;
    // symmetry supplies the other three entries.
    float* o = &out.prepared[9 * i];
    for (int r = 0; r < 3; ++r) o[r] = P[r][0] * mu[0] + P[r][1] * mu[1] + P[r][2] * mu[2];
    o[3] = P[0][0];
    o[4] = P[0][1];
    o[5] = P[0][2];
    o[6] = P[1][1];
    o[7] = P[1][2];
    o[8] = P[2][2];
  }

  const TileGrid grid(camera);
  const int W = camera.width, H = camera.height;
  // A depth of 0 means that the pixel never became half covered.
  out.depth.assign(static_cast<std::size_t>(W) * H, 0.0f);
  out.coverage.assign(static_cast<std::size_t>(W) * H, 0.0f);
  for (int ty = 0; ty < grid.tilesY; ++ty)
    for (int tx = 0; tx < grid.tilesX; ++tx) {
      const std::size_t tile = static_cast<std::size_t>(ty) * grid.tilesX + tx;
      const std::int32_t start = bins.offsets.at(tile), end = bins.offsets.at(tile + 1);
      for (int y = ty * kTileSize; y < std::min((ty + 1) * kTileSize, H); ++y)
        for (int x = tx * kTileSize; x < std::min((tx + 1) * kTileSize, W); ++x) {
          // The ray has a z of 1, so a distance measured along it in these units is directly the
          // camera-space depth.
          const float xi = (x + 0.5f - camera.cx) / camera.fx, eta = (y + 0.5f - camera.cy) / camera.fy;
          float T = 1, depth = 0;
          for (std::int32_t pos = start; pos < end; ++pos) {
            const std::uint32_t g = bins.ids[pos];
            const float dx = x + 0.5f - p.uv[2 * g], dy = y + 0.5f - p.uv[2 * g + 1];
            const float power = -0.5f * (p.conic[3 * g] * dx * dx + 2 * p.conic[3 * g + 1] * dx * dy +
                                         p.conic[3 * g + 2] * dy * dy);
            if (power > 0) continue;
            const float a = std::min(0.999f, p.opacity[g] * std::exp(power));
            if (a < 0.003921569f) continue;
            const float next = T * (1 - a);
            // Taken once per pixel, at the crossing. Two splats of alpha 0.4 leave 0.6, then 0.36,
            // so the second sets the depth. Blending goes on afterwards for the coverage.
            if (depth == 0 && next < 0.5f) {
              // The camera-space depth of the splat's densest point along the pixel's ray.
              const float* q = &out.prepared[9 * g];
              const float rPr = q[3] * xi * xi + q[6] * eta * eta + q[8] +
                                2 * (q[4] * xi * eta + q[5] * xi + q[7] * eta);
              // The density peaks where the ray's quadratic form is smallest: the ray times
              // P·mean, divided by rPr. For a unit sphere at (0, 0, 5) and the central ray that is
              // 5 / 1 = 5.
              const float along = (q[0] * xi + q[1] * eta + q[2]) / rPr;
              // Where rounding or a degenerate shape gives no usable value, the depth of the
              // splat's centre stands in.
              depth = std::isfinite(along) && along > 0 && rPr > 0 ? along : p.depth[g];
            }
            T = next;
            if (T < 0.0001f) break;
          }
          const std::size_t pixel = static_cast<std::size_t>(y) * W + x;
          out.depth[pixel] = depth;
          out.coverage[pixel] = 1 - T;
        }
    }
  return out;
}

}  // namespace vesk
