/*
 * Makes a ball of coloured splats, puts a ring of cameras around it, renders every view and can
 * write the result as a COLMAP text dataset. makeSyntheticDataset checks the options, fills the
 * splats from one seeded generator, then builds the cameras and renders the views in parallel.
 * writeSyntheticDataset takes that result without checking it again and needs at least one camera.
 * Colours are stored as spherical harmonic coefficients in the first step and turned back into
 * bytes in the second, so the two conversions must stay inverse to each other.
 */
#include "selfcheck/synthetic_dataset.h"

#include "platform/error.h"
#include "core/parallel_for.h"
#include "files/geometry_kit.h"
#include "files/image_io.h"
#include "selfcheck/reference_renderer.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

namespace vesk {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Distinct hues by direction, so views of the ball differ from each other.
std::array<float, 3> patternColour(double x, double y, double z) {
  const double lon = std::atan2(z, x);
  // Rounding can push y slightly past 1, where asin would return NaN.
  const double lat = std::asin(std::clamp(y, -1.0, 1.0));
  // Cells are 45 degrees wide. floor keeps the cells on both sides of zero apart, where a plain
  // cast would merge them. Longitude -0.5 and latitude 0.2 fall in cells -1 and 0; the sum is odd,
  // so the cell is dark.
  const bool checker = (static_cast<int>(std::floor(lon * 4.0 / kPi)) +
                        static_cast<int>(std::floor(lat * 4.0 / kPi))) % 2 == 0;
  const double base = checker ? 0.85 : 0.25;
  return {static_cast<float>(base * (0.6 + 0.4 * std::cos(lon))),
          static_cast<float>(base * (0.6 + 0.4 * std::sin(lat * 2.0))),
          static_cast<float>(base * (0.6 + 0.4 * std::sin(lon + 1.0)))};
}

// World to camera for a camera at centre looking at the origin, with world -y as up.
gs::ViewCamera lookAtOrigin(const depth::D3& centre, int width, int height) {
  auto normalise = [](depth::D3 v) {
    const double n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return depth::D3{v.x / n, v.y / n, v.z / n};
  };
  auto cross = [](const depth::D3& a, const depth::D3& b) {
    return depth::D3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
  };
  const depth::D3 forward = normalise({-centre.x, -centre.y, -centre.z});
  const depth::D3 down{0.0, 1.0, 0.0};
  // The order of the operands sets the handedness. From (0, 0, -3.2) forward is +z, and down cross
  // forward gives +x as right; swapped, the picture would be mirrored.
  const depth::D3 right = normalise(cross(down, forward));
  // Needs no normalisation, being the product of two perpendicular unit vectors.
  const depth::D3 camDown = cross(forward, right);
  gs::ViewCamera camera;
  camera.width = width;
  camera.height = height;
  camera.fx = camera.fy = 0.9f * static_cast<float>(width);
  camera.cx = 0.5f * static_cast<float>(width);
  camera.cy = 0.5f * static_cast<float>(height);
  const depth::D3 rows[3] = {right, camDown, forward};
  for (int r = 0; r < 3; ++r) {
    camera.rotation[3 * r + 0] = static_cast<float>(rows[r].x);
    camera.rotation[3 * r + 1] = static_cast<float>(rows[r].y);
    camera.rotation[3 * r + 2] = static_cast<float>(rows[r].z);
    // The translation is minus the rotation times the centre, so the camera's own position maps to
    // the origin of camera space.
    camera.translation[r] = static_cast<float>(
        -(rows[r].x * centre.x + rows[r].y * centre.y + rows[r].z * centre.z));
  }
  return camera;
}

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a full disk may show only now. A failed open also leaves the
  // stream in a failed state, so the one test below covers opening, writing and closing.
  out.close();
  if (!out) throw Error("Could not write " + path.string() + " (disk full?)");
}

}  // namespace

void SyntheticDatasetOptions::validate() const {
  if (views < 2 || views > 1000)
    throw Error("A synthetic dataset needs 2 to 1000 views; got " + std::to_string(views) + ".");
  if (width < 16 || height < 16 || width > 4096 || height > 4096)
    throw Error("Synthetic views must be 16 to 4096 pixels a side.");
  if (splats < 1 || splats > 1000000)
    throw Error("A synthetic dataset needs 1 to 1000000 splats; got " + std::to_string(splats) +
                ".");
  // Zero is allowed and gives a point file with only its header. The writer takes its point count
  // as a separate argument.
  if (sparsePoints < 0) throw Error("The sparse point count of a synthetic dataset cannot be negative.");
}

SyntheticDataset makeSyntheticDataset(const SyntheticDatasetOptions& options) {
  options.validate();
  SyntheticDataset out;
  gs::SplatParams& model = out.truth;
  model.shDegree = 0;
  model.resize(options.splats);
  // The generator's sequence is fixed by the standard but the distributions are not, so one seed
  // repeats the same scene only with the same standard library.
  std::mt19937 random(options.seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Splat size falls with the square root of the count, so the total area covered stays about the
  // same. With 4000 splats it is 1.6 / 63.2, about 0.025, stored as its logarithm.
  const float logScale = std::log(1.6f / std::sqrt(static_cast<float>(options.splats)));
  for (int i = 0; i < options.splats; ++i) {
    double x = normal(random), y = normal(random), z = normal(random);
    // The lower bound avoids a division by zero if all three draws are zero.
    const double n = std::max(1e-9, std::sqrt(x * x + y * y + z * z));
    x /= n;
    y /= n;
    z /= n;
    const double radius = 0.8 + 0.2 * unit(random);  // a shell, thick enough to hide the back
    model.means()[3 * i + 0] = static_cast<float>(x * radius);
    model.means()[3 * i + 1] = static_cast<float>(y * radius);
    model.means()[3 * i + 2] = static_cast<float>(z * radius);
    for (int k = 0; k < 3; ++k) model.scales()[3 * i + k] = logScale;
    // Only w is written; the rotation is the identity as long as resize leaves the other three
    // parts at zero.
    model.quats()[4 * i + 0] = 1.0f;
    model.opacity()[i] = 2.5f;  // logit: about 0.92
    const std::array<float, 3> colour = patternColour(x, y, z);
    // Inverts the usual colour formula, coefficient times kShC0 plus 0.5, so a channel of 0.5 is
    // stored as 0. The colour depends on direction alone, not on the depth within the shell.
    for (int c = 0; c < 3; ++c) model.shDc()[3 * i + c] = (colour[c] - 0.5f) / gs::kShC0;
  }

  for (int v = 0; v < options.views; ++v) {
    const double angle = 2.0 * kPi * v / options.views;
    // The height goes through three waves per turn, between y = -1.2 and -0.6, which is above the
    // ball as -y is up. The distance of 3.2 from the y axis keeps lookAtOrigin away from its
    // undefined case.
    const depth::D3 centre{3.2 * std::cos(angle), -0.9 - 0.3 * std::sin(3.0 * angle),
                           3.2 * std::sin(angle)};
    out.cameras.push_back(lookAtOrigin(centre, options.width, options.height));
    char name[32];
    std::snprintf(name, sizeof name, "view_%03d.png", v + 1);
    out.names.push_back(name);
  }
  // Sized before the parallel loop so that each index writes only its own element and the vector
  // never reallocates under the workers.
  out.images.resize(out.cameras.size());
  parallelFor(out.cameras.size(), [&](std::uint64_t v) {
    const TiledFrame frame = renderTiled(model, out.cameras[v], 0, {0.0f, 0.0f, 0.0f});
    gs::RGB8Image& image = out.images[v];
    image.width = options.width;
    image.height = options.height;
    image.pixels.resize(static_cast<std::size_t>(options.width) * options.height * 3);
    // Clamping comes before the conversion, since a value above 1 would otherwise wrap around in
    // the byte.
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
      image.pixels[i] = static_cast<std::uint8_t>(
          std::lround(std::clamp(frame.rgb[i], 0.0f, 1.0f) * 255.0f));
  });
  return out;
}

void writeSyntheticDataset(const SyntheticDataset& dataset, const std::string& folder,
                           int sparsePoints) {
  namespace fs = std::filesystem;
  const fs::path root(folder);
  std::error_code ec;
  fs::create_directories(root / "images", ec);
  fs::create_directories(root / "sparse" / "0", ec);
  if (ec) throw Error("Could not create the dataset folder " + folder + ": " + ec.message() + ".");
  for (std::size_t v = 0; v < dataset.images.size(); ++v) {
    const std::string path = (root / "images" / dataset.names[v]).string();
    if (!gs::writePng(path, dataset.images[v])) throw Error("Could not write " + path + " (disk full?)");
  }
  // Every image refers to camera 1, so all views must share the first one's size and intrinsics,
  // as those of makeSyntheticDataset do.
  const gs::ViewCamera& first = dataset.cameras.front();
  char line[512];
  // Nine significant digits are enough to read a float back unchanged.
  std::snprintf(line, sizeof line, "1 PINHOLE %d %d %.9g %.9g %.9g %.9g\n", first.width,
                first.height, first.fx, first.fy, first.cx, first.cy);
  writeText(root / "sparse" / "0" / "cameras.txt",
            "# Camera list with one line of data per camera:\n"
            "#   CAMERA_ID, MODEL, WIDTH, HEIGHT, PARAMS[]\n" + std::string(line));

  std::string images =
      "# Image list with two lines of data per image:\n"
      "#   IMAGE_ID, QW, QX, QY, QZ, TX, TY, TZ, CAMERA_ID, NAME\n"
      "#   POINTS2D[] as (X, Y, POINT3D_ID)\n";
  for (std::size_t v = 0; v < dataset.cameras.size(); ++v) {
    const gs::ViewCamera& c = dataset.cameras[v];
    depth::Mat3 r;
    for (int i = 0; i < 3; ++i)
      r.rows[i] = {c.rotation[3 * i], c.rotation[3 * i + 1], c.rotation[3 * i + 2]};
    const depth::Quaternion q = depth::quaternionFromRotation(r);
    // The second line break writes the empty line of 2D points that the format expects after each
    // image; without it a reader would take the next image for point data. Ids start at 1.
    std::snprintf(line, sizeof line, "%zu %.12g %.12g %.12g %.12g %.9g %.9g %.9g 1 %s\n\n", v + 1,
                  q.w, q.x, q.y, q.z, c.translation[0], c.translation[1], c.translation[2],
                  dataset.names[v].c_str());
    images += line;
  }
  writeText(root / "sparse" / "0" / "images.txt", images);

  std::string points =
      "# 3D point list with one line of data per point:\n"
      "#   POINT3D_ID, X, Y, Z, R, G, B, ERROR, TRACK[] as (IMAGE_ID, POINT2D_IDX)\n";
  const gs::SplatParams& truth = dataset.truth;
  const std::int64_t count = std::min<std::int64_t>(sparsePoints, truth.count);
  for (std::int64_t i = 0; i < count; ++i) {
    // Spreads the picks evenly over the splats: 800 of 4000 takes every fifth, from 0 to 3995.
    // Asking for more points than there are splats gives each splat once.
    const std::int64_t s = i * truth.count / std::max<std::int64_t>(count, 1);
    int rgb[3];
    for (int c = 0; c < 3; ++c)
      rgb[c] = static_cast<int>(std::lround(
          std::clamp(truth.shDc()[3 * s + c] * gs::kShC0 + 0.5f, 0.0f, 1.0f) * 255.0f));
    std::snprintf(line, sizeof line, "%lld %.9g %.9g %.9g %d %d %d 0.5\n",
                  static_cast<long long>(i + 1), truth.means()[3 * s], truth.means()[3 * s + 1],
                  truth.means()[3 * s + 2], rgb[0], rgb[1], rgb[2]);
    points += line;
  }
  writeText(root / "sparse" / "0" / "points3D.txt", points);
}

}  // namespace vesk
