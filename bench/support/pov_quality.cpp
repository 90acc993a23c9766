/*
 * Trains Gaussian splat scenes on a rendered table-top scene and scores them while they train. The
 * options are read first, then the scene is made or reused, and each chosen resolution is loaded
 * as a dataset and trained once per chosen technique. A run alternates between stepping the
 * trainer up to a checkpoint and stopping there to score its views, sort its splats by size and
 * place, and write pictures. Two datasets of the same folder are in play, one at the training size
 * and one at the photos' own size, matched by view name. The image measures share one format:
 * interleaved floats from 0 to 1, row by row.
 */
#include "bench/support/pov_quality.h"

#include "bench/support/pov_scene.h"
#include "core/technique.h"
#include "files/image_io.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/vulkan_context.h"
#include "gs/train/dataset.h"
#include "gs/train/trainer.h"
#include "mesh/trainer_exports.h"
#include "pipeline/train_job.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vesk::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Defaults here describe a full run without any flags. Several fields use 0 or a negative number
// to mean "leave it to the trainer or the project", so runOne has to test for that before it
// copies them.
struct Settings {
  PovSceneOptions scene;
  int steps = 7000;
  std::vector<int> resolutions{320, 0};  // 0: native
  // Crossed with the resolutions: the defaults of two sizes and two techniques make four training
  // runs, both techniques at 320 first and then both at native size.
  std::vector<gs::Technique> techniques{gs::Technique::Vanilla, gs::Technique::MCMC};
  std::uint64_t budget = 0;  // 0: the automatic budget
  float noiseScale = -1.0f;   // MCMC position noise; below 0: the trainer's own
  std::string background = "sky";    // black, random or sky; a new project's is the sky
  int schedule = 0;                   // steps per coarse-to-fine level; 0: the trainer's own
  int resetEvery = 3000;              // Vanilla opacity reset period
  std::string tag;                    // added to the pairs folder's name
  float ssimWeight = -1.0f;           // below 0: the trainer's own
  int levels = -1;                    // coarse-to-fine levels; below 0: the trainer's own
  int shDegree = -1;                  // highest SH degree; below 0: a new project's
  bool plain = false;                 // without a new project's sharper growth and cleanup
  bool antialiasing = false;
  bool cameraRefinement = false;
  double farFloor = 0.0;              // > 0: the solve plus far-floor points at this spacing
};

// Empty text gives an empty list, which parse refuses for the techniques. Two commas in a row give
// an empty part between them.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) parts.push_back(part);
  return parts;
}

// Reads flags as key and value pairs, so even a switch needs its value, as in "--plain 1". An
// unknown key or a refused value gives nullopt, which povQualityMain turns into the usage text and
// exit code 2.
std::optional<Settings> parse(int argc, char** argv) {
  Settings s;
  s.scene.folder = "pov_quality";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--scene") {
      if (value != "pov") return std::nullopt;
    } else if (key == "--folder") {
      s.scene.folder = value;
    } else if (key == "--views") {
      s.scene.views = std::atoi(value.c_str());
    } else if (key == "--size") {
      // Both numbers have to be read: "640x480" converts two fields and passes, while "640"
      // converts one and is refused.
      if (std::sscanf(value.c_str(), "%dx%d", &s.scene.width, &s.scene.height) != 2) return std::nullopt;
    } else if (key == "--steps") {
      s.steps = std::atoi(value.c_str());
    } else if (key == "--background") {
      if (value != "black" && value != "random" && value != "sky") return std::nullopt;
      s.background = value;
    } else if (key == "--schedule") {
      s.schedule = std::atoi(value.c_str());
    } else if (key == "--reset-every") {
      s.resetEvery = std::atoi(value.c_str());
    } else if (key == "--ssim") {
      s.ssimWeight = static_cast<float>(std::atof(value.c_str()));
    } else if (key == "--levels") {
      s.levels = std::atoi(value.c_str());
    } else if (key == "--sh") {
      s.shDegree = std::atoi(value.c_str());
    } else if (key == "--antialiasing") {
      // Just the exact text "1" turns a switch on; other values turn it off.
      s.antialiasing = value == "1";
    } else if (key == "--camera-refinement") {
      s.cameraRefinement = value == "1";
    } else if (key == "--far-floor") {
      s.farFloor = std::atof(value.c_str());
      // addFarFloorPoints multiplies the radius by 1 + spacing until it reaches 40 m and divides a
      // full turn by the spacing, so a tiny value would blow up the work. At 0.01 it tries 232
      // rings of 628 points, at 1.0 four rings of 6.
      if (!(s.farFloor == 0.0 || (s.farFloor >= 0.01 && s.farFloor <= 1.0))) return std::nullopt;
    } else if (key == "--plain") {
      s.plain = value == "1";
    } else if (key == "--tag") {
      s.tag = value;
    } else if (key == "--noise") {
      s.noiseScale = static_cast<float>(std::atof(value.c_str()));
    } else if (key == "--budget") {
      s.budget = std::strtoull(value.c_str(), nullptr, 10);
    } else if (key == "--resolution") {
      // The list replaces the default instead of adding to it: "320,native" becomes {320, 0},
      // where 0 stands for the photos' own size.
      s.resolutions.clear();
      for (const std::string& r : splitList(value)) s.resolutions.push_back(r == "native" ? 0 : std::atoi(r.c_str()));
    } else if (key == "--technique") {
      s.techniques.clear();
      for (const std::string& t : splitList(value)) {
        if (t == "vanilla") s.techniques.push_back(gs::Technique::Vanilla);
        else if (t == "mcmc") s.techniques.push_back(gs::Technique::MCMC);
        else return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  // Checked after the loop so that defaults and flags are judged together. atoi gives 0 for text
  // that is no number, so a mistyped step or view count ends here too.
  if (s.scene.views < 8 || s.scene.width < 32 || s.scene.height < 32 || s.steps < 1 || s.techniques.empty())
    return std::nullopt;
  return s;
}

// 1000, 3000, 5000 and 7000 steps of a 7000-step run; shorter runs are scored at the same
// fractions of their length.
std::vector<int> checkpoints(int steps) {
  // The last entry equals steps, since k = 7 cancels the division; runOne relies on that to know
  // its final score. Very short runs drop zeros and repeats: for 3 steps the products round to 0,
  // 1, 2 and 3, which leaves 1, 2, 3.
  std::vector<int> at;
  for (int k : {1, 3, 5, 7}) {
    const int s = static_cast<int>(std::lround(steps * k / 7.0));
    if (s >= 1 && (at.empty() || s > at.back())) at.push_back(s);
  }
  return at;
}

// Takes the first three bytes of each pixel. The stride is 3 for photos and 4 for renders, whose
// fourth byte is skipped, so both come out in the same layout and can be compared index by index.
std::vector<float> toFloats(const std::uint8_t* bytes, std::size_t pixels, int stride) {
  std::vector<float> out(pixels * 3);
  for (std::size_t p = 0; p < pixels; ++p)
    for (int c = 0; c < 3; ++c) out[3 * p + c] = bytes[stride * p + c] / 255.0f;
  return out;
}

// Separable Gaussian of deviation 1.5 over 11 taps, skipping taps outside the image, as the
// trainer's own score does.
std::vector<float> blur(const std::vector<float>& in, int w, int h, int channels) {
  // Built once, on the first call, and shared by later ones. The divisor 2.25 is 1.5 squared, and
  // dividing by the sum makes the weights add up to 1, so flat areas away from the border keep
  // their value.
  static const std::array<float, 11> k = [] {
    std::array<float, 11> v{};
    float sum = 0.0f;
    for (int i = 0; i < 11; ++i) sum += v[i] = std::exp(-0.5f * (i - 5) * (i - 5) / 2.25f);
    for (float& x : v) x /= sum;
    return v;
  }();
  // One pass along the rows into tmp, then one down the columns into out: 22 taps a pixel instead
  // of the 121 of a full square window.
  std::vector<float> tmp(in.size(), 0.0f), out(in.size(), 0.0f);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int t = -5; t <= 5; ++t) {
        const int xs = x + t;
        // The weights left over are not scaled up again, so borders darken: a plain white image
        // comes out at about 0.63 in the middle of an edge and 0.40 in a corner. Both images of a
        // comparison are treated alike.
        if (xs < 0 || xs >= w) continue;
        for (int c = 0; c < channels; ++c)
          tmp[(y * w + x) * channels + c] += k[t + 5] * in[(y * w + xs) * channels + c];
      }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int t = -5; t <= 5; ++t) {
        const int ys = y + t;
        if (ys < 0 || ys >= h) continue;
        for (int c = 0; c < channels; ++c)
          out[(y * w + x) * channels + c] += k[t + 5] * tmp[(ys * w + x) * channels + c];
      }
  return out;
}

struct Score {
  double psnr = 0.0, ssim = 0.0;
};

// Decibels for values from 0 to 1, so the peak is 1 and drops out of the formula: a mean squared
// error of 0.001 gives 30 dB. The floor of 1e-10 keeps identical images finite, at 100 dB. Both
// images must have the same size and not be empty.
double psnrOf(const std::vector<float>& a, const std::vector<float>& b) {
  double se = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * (a[i] - b[i]);
  return -10.0 * std::log10(std::max(1e-10, se / a.size()));
}

// PSNR, and SSIM averaged over pixels and colour channels alike. The local means, variances and
// covariance that SSIM needs all come from blur, by blurring the images and their products.
Score score(const std::vector<float>& a, const std::vector<float>& b, int w, int h) {
  std::vector<float> aa(a.size()), bb(a.size()), ab(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    aa[i] = a[i] * a[i];
    bb[i] = b[i] * b[i];
    ab[i] = a[i] * b[i];
  }
  const auto ma = blur(a, w, h, 3), mb = blur(b, w, h, 3), eaa = blur(aa, w, h, 3), ebb = blur(bb, w, h, 3),
             eab = blur(ab, w, h, 3);
  double ssim = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Variance as the mean of the squares less the square of the mean, and the covariance
    // likewise, each under the Gaussian window around this pixel.
    const double sa = eaa[i] - ma[i] * ma[i], sb = ebb[i] - mb[i] * mb[i], sab = eab[i] - ma[i] * mb[i];
    // 1e-4 and 9e-4 are SSIM's usual constants, 0.01 and 0.03 squared for a peak of 1. They keep
    // the quotient finite where both images are black or flat.
    ssim += ((2 * ma[i] * mb[i] + 1e-4) * (2 * sab + 9e-4)) /
            ((ma[i] * ma[i] + mb[i] * mb[i] + 1e-4) * (sa + sb + 9e-4));
  }
  return {psnrOf(a, b), ssim / a.size()};
}

// One value a pixel, so its result has to be blurred with one channel, not three.
std::vector<float> luminance(const std::vector<float>& rgb) {
  std::vector<float> y(rgb.size() / 3);
  for (std::size_t p = 0; p < y.size(); ++p) y[p] = 0.299f * rgb[3 * p] + 0.587f * rgb[3 * p + 1] + 0.114f * rgb[3 * p + 2];
  return y;
}

// Bilinear sample of a single-channel image, with positions outside clamped to the border, so
// imageShift may ask for points beyond the edge. The image must be at least 2 pixels wide and
// high.
float sampleAt(const std::vector<float>& img, int w, int h, double x, double y) {
  x = std::clamp(x, 0.0, w - 1.0);
  y = std::clamp(y, 0.0, h - 1.0);
  // Capped at the last pixel but one so that x0 + 1 and y0 + 1 stay inside: with w = 100 and x =
  // 99, x0 is 98 and fx is 1, which picks pixel 99 exactly.
  const int x0 = std::min(static_cast<int>(x), w - 2), y0 = std::min(static_cast<int>(y), h - 2);
  const double fx = x - x0, fy = y - y0;
  const auto at = [&](int xx, int yy) { return img[static_cast<std::size_t>(yy) * w + xx]; };
  return static_cast<float>((at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
                            (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy);
}

// Global shift (dx, dy) of the render against the photo, in pixels: positive dy means the
// render shows the scene lower than the photo. Gauss-Newton on the blurred luminance, a margin
// of 8 pixels left out.
std::array<double, 2> imageShift(const std::vector<float>& photo, const std::vector<float>& render, int w, int h) {
  // Blurring first widens the edges, so that the gradient still points the right way when the
  // images are more than a fraction of a pixel apart.
  const std::vector<float> p = blur(luminance(photo), w, h, 1), r = blur(luminance(render), w, h, 1);
  double dx = 0.0, dy = 0.0;
  for (int iteration = 0; iteration < 6; ++iteration) {
    // Sums for the 2x2 normal equations: a, b and c make the symmetric matrix of gradient
    // products, ex and ey the gradient times the error. They start afresh in each iteration
    // because the photo is sampled at a new shift.
    double a = 0, b = 0, c = 0, ex = 0, ey = 0;
    for (int y = 8; y < h - 8; ++y)
      for (int x = 8; x < w - 8; ++x) {
        // The photo moved by d: P(x − d), with its gradient there.
        const double px = x - dx, py = y - dy;
        const double v = sampleAt(p, w, h, px, py);
        const double gx = 0.5 * (sampleAt(p, w, h, px + 1, py) - sampleAt(p, w, h, px - 1, py));
        const double gy = 0.5 * (sampleAt(p, w, h, px, py + 1) - sampleAt(p, w, h, px, py - 1));
        const double e = r[static_cast<std::size_t>(y) * w + x] - v;
        a += gx * gx;
        b += gx * gy;
        c += gy * gy;
        ex += gx * e;
        ey += gy * e;
      }
    const double det = a * c - b * b;
    // A picture without detail, or with edges in one direction only, gives a matrix that cannot be
    // inverted. The shift found so far is kept, which is (0, 0) on the first pass; an image too
    // small to have pixels inside the margin ends the same way.
    if (std::abs(det) < 1e-12) break;
    // r ≈ P(x − d) − ∇P·δ, so δ solves (∇P∇Pᵀ) δ = −Σ ∇P e.
    dx += (-(c * ex) + b * ey) / det;
    dy += (b * ex - a * ey) / det;
  }
  return {dx, dy};
}

// Photo on the left, render on the right. The render must have exactly the photo's width and
// height, since one index serves both. A failed write is reported but does not stop the run.
void writePair(const std::string& path, const gs::RGB8Image& photo, const std::uint32_t* render) {
  gs::RGB8Image pair;
  pair.width = photo.width * 2;
  pair.height = photo.height;
  pair.pixels.resize(static_cast<std::size_t>(pair.width) * pair.height * 3);
  for (int y = 0; y < photo.height; ++y)
    for (int x = 0; x < photo.width; ++x) {
      const std::size_t from = static_cast<std::size_t>(y) * photo.width + x;
      const std::size_t left = (static_cast<std::size_t>(y) * pair.width + x) * 3;
      const std::size_t right = left + static_cast<std::size_t>(photo.width) * 3;
      const std::uint32_t rgba = render[from];
      for (int c = 0; c < 3; ++c) {
        pair.pixels[left + c] = photo.pixels[3 * from + c];
        // The render packs red into the lowest byte, then green and blue, so channel c sits 8 * c
        // bits up.
        pair.pixels[right + c] = static_cast<std::uint8_t>((rgba >> (8 * c)) & 0xFF);
      }
    }
  if (!gs::writePng(path, pair)) std::fprintf(stderr, "could not write %s\n", path.c_str());
}

// Copies the pixels out at once, so callers do not depend on how long the pointer from renderView
// stays good.
std::vector<float> renderFloats(gs::TrainerExports& exports, const gs::ViewCamera& camera, float dilation) {
  const std::uint32_t* rgba = exports.renderView(camera, dilation);
  return toFloats(reinterpret_cast<const std::uint8_t*>(rgba), static_cast<std::size_t>(camera.width) * camera.height, 4);
}

// The photo at its own size, undistorted as training sees it: the view of that name in the
// dataset loaded at the native resolution.
const gs::TrainingView* nativeView(const gs::Dataset& native, const std::string& name) {
  // Searches both lists, so a view is found whichever side of the split it is on. The pointer
  // belongs to the dataset, and the caller has to cope with null.
  for (const auto* list : {&native.training, &native.heldOut})
    for (const auto& view : *list)
      if (view->name == name) return view.get();
  return nullptr;
}

// One training run from start to finish: builds the trainer, then for each checkpoint steps up to
// it, prints the scores and writes the pairs. Errors leave as exceptions, which povQualityMain
// reports.
void runOne(gs::VulkanContext& context, gs::KernelRegistry& registry, const gs::Dataset& dataset,
            const gs::Dataset& native, const Settings& settings, gs::Technique technique, int resolution, const fs::path& pairsFolder) {
  // Trained as a new project trains: its settings' defaults, then the run's own choices.
  TrainingSettings project;
  project.technique = technique;
  project.iterations = settings.steps;
  project.splatBudget = settings.budget;
  project.backgroundMode = settings.background == "sky"      ? TrainingSettings::Background::Sky
                           : settings.background == "random" ? TrainingSettings::Background::Random
                                                             : TrainingSettings::Background::Black;
  // The negative defaults fail these tests, so a flag that was not given leaves the project's own
  // value alone.
  if (settings.ssimWeight >= 0.0f) project.ssimWeight = settings.ssimWeight;
  if (settings.levels >= 0) project.numDownscales = settings.levels;
  if (settings.shDegree >= 0) project.shDegree = settings.shDegree;
  if (settings.plain) project.sharperGrowth = project.cleanup = false;
  project.antialiasing = settings.antialiasing;
  project.cameraRefinement = settings.cameraRefinement;
  gs::TrainerOptions options = trainerOptionsFor(project);
  // Set on the converted options, after trainerOptionsFor, since that call would otherwise replace
  // them.
  options.resolutionSchedule = settings.schedule;
  options.opacityResetEvery = settings.resetEvery;
  if (settings.noiseScale >= 0.0f) options.mcmcNoiseScale = settings.noiseScale;
  gs::Trainer trainer(context, registry, dataset, options, [](const std::string& line) {
    std::printf("    %s\n", line.c_str());
  });
  // Built from references to the trainer's buffers, so it is declared after the trainer and is
  // destroyed before it.
  gs::TrainerExports exports(
      context, registry, trainer,
      {&trainer.exposureBuffer(), &trainer.skyBuffer(), &trainer.poseDeltas(), trainer.shDegreeFloor()});
  const std::string name = gs::techniqueName(technique) + " " + (resolution > 0 ? std::to_string(resolution) : "native");
  // The seconds column counts from here, so from the second checkpoint on it includes the scoring
  // and picture writing of those before it, not training alone.
  const Clock::time_point start = Clock::now();
  std::printf("  %-12s %6s %9s %7s %9s %7s %9s %6s %7s %7s %8s\n", "run", "step", "train dB", "SSIM", "held dB", "SSIM", "splats", "s",
              "large", "near", "floaters");
  // Pairs at the photos' own size: every held-out view and the training views, and the shift of
  // the training renders against their photos; written at each score, so that a run cut short
  // still leaves its latest pictures.
  const fs::path folder = pairsFolder / (gs::techniqueName(technique) + "_" +
                                         (resolution > 0 ? std::to_string(resolution) : std::string("native")) +
                                         (settings.tag.empty() ? "" : "_" + settings.tag));
  // The folder's name holds technique, resolution and tag, so a second run with the same three
  // writes over the pictures of the first. A different tag keeps both.
  fs::create_directories(folder);
  const auto writePairs = [&](int step) {
    double sumX = 0, sumY = 0, worst = 0;
    int shifts = 0;
    // PSNR at the photos' size, as a viewer shows a scene trained smaller: training, held out.
    std::array<double, 2> psnrSum{0.0, 0.0};
    std::array<int, 2> psnrViews{0, 0};
    // Renders one view at its photo's size, writes the pair and adds to the sums above. measure is
    // true for training views: it selects slot 0 of the PSNR sums rather than slot 1, and asks for
    // the shift as well.
    const auto writeView = [&](const gs::TrainingView& view, const std::string& kind, bool measure) {
      const gs::TrainingView* full = nativeView(native, view.name);
      if (!full) return;
      const gs::RGB8Image* photo = &full->image;
      // Rescaled to the photo's size so that render and photo have the same number of pixels,
      // which writePair, psnrOf and imageShift rely on.
      const gs::ViewCamera camera = view.camera.rescaled(photo->width, photo->height);
      const std::uint32_t* rgba = exports.renderView(camera);
      writePair((folder / (kind + "_" + fs::path(view.name).stem().string() + ".png")).string(), *photo, rgba);
      const auto render = toFloats(reinterpret_cast<const std::uint8_t*>(rgba), static_cast<std::size_t>(camera.width) * camera.height, 4);
      const auto photoFloats = toFloats(photo->pixels.data(), photo->pixels.size() / 3, 3);
      // A native run is already scored at the photos' size by the table, so these sums stay at
      // zero views and the line that reports them is left out.
      if (resolution > 0) {
        psnrSum[measure ? 0 : 1] += psnrOf(render, photoFloats);
        ++psnrViews[measure ? 0 : 1];
      }
      if (!measure) return;
      const auto shift = imageShift(photoFloats, render, camera.width, camera.height);
      sumX += shift[0];
      sumY += shift[1];
      worst = std::max({worst, std::abs(shift[0]), std::abs(shift[1])});
      ++shifts;
    };
    for (const auto& view : dataset.heldOut) writeView(*view, "heldout", false);
    for (std::size_t v = 0; v < dataset.training.size(); ++v)
      writeView(*dataset.training[v], "train", true);
    if (shifts > 0)
      std::printf("  %-12s %6d training renders at the photos' size sit (%+.3f, %+.3f) px from the photos (mean x, y; "
                  "largest %.3f px); pairs in %s\n",
                  name.c_str(), step, sumX / shifts, sumY / shifts, worst, folder.string().c_str());
    if (psnrViews[0] > 0 && psnrViews[1] > 0)
      std::printf("  %-12s %6d at the photos' size: training views %.2f dB, held out %.2f dB\n", name.c_str(), step,
                  psnrSum[0] / psnrViews[0], psnrSum[1] / psnrViews[1]);
    std::fflush(stdout);
  };
  // Counts across checkpoints and does not start again: after the score at 1000 the next stretch
  // trains 2000 more steps, up to 3000.
  int step = 0;
  for (const int until : checkpoints(settings.steps)) {
    bool reset = false;  // the score's step ended with Vanilla's opacity reset
    while (step < until) {
      const gs::StepStats stats = trainer.step(false);
      ++step;
      if (!stats.note.empty() && step % 500 == 0) std::printf("    step %d: %s\n", step, stats.note.c_str());
      // Overwritten at each step, so after the loop it tells of the checkpoint's own step and not
      // of an earlier reset. It depends on the wording of the trainer's note.
      reset = stats.note.find("opacity reset") != std::string::npos;
    }
    Score train;
    std::array<double, 2> trainShift{0.0, 0.0};  // at the training size, mean over the views
    const bool last = until == settings.steps;
    for (const auto& view : dataset.training) {
      const auto photo = toFloats(view->image.pixels.data(), view->image.pixels.size() / 3, 3);
      // At the training size as training drew it; the pairs above are drawn at the photos'
      // size as any viewer draws them.
      const auto render = renderFloats(exports, view->camera, gs::trainingDilation(view->photoScale));
      const Score s = score(photo, render, view->camera.width, view->camera.height);
      // Divides as it adds, so the result is the mean of the views' decibels, not the decibels of
      // their pooled error.
      train.psnr += s.psnr / dataset.training.size();
      train.ssim += s.ssim / dataset.training.size();
      // The shift takes several blurs and six passes over the image, so it is measured for the
      // final score alone.
      if (!last) continue;
      const auto shift = imageShift(photo, render, view->camera.width, view->camera.height);
      for (int a = 0; a < 2; ++a) trainShift[a] += shift[a] / dataset.training.size();
    }
    const gs::HeldOutScores held = exports.evaluateHeldOut();
    // Splats larger than a tenth of the scene scale: near the cameras they are floaters.
    const gs::SplatParams splats = exports.splatsForExport();
    std::uint64_t large = 0, largeNear = 0, floaters = 0;
    // In the same units as the splats' sizes, with which it is compared below.
    const float limit = 0.1f * trainer.sceneScale();
    // Floaters: splats that show (opacity above 0.05) within a third of the way from a camera
    // to the scene's middle, where nothing of the scene stands.
    std::vector<std::array<float, 3>> eyes;
    for (const auto& view : dataset.training) eyes.push_back(view->camera.centre());
    // Where the splats stand, by distance from the cameras' centre in scene extents (the ring of
    // cameras is at about 1): the table, the floor inside the ring, the crates, the far floor,
    // the pillars and beyond; and how many of each show (opacity above 0.05).
    constexpr std::array<double, 4> kRings{0.5, 1.0, 2.0, 4.0};
    std::array<std::uint64_t, 5> byDistance{}, showingByDistance{};
    for (std::int64_t i = 0; i < splats.count; ++i) {
      const float* m = splats.means().data() + 3 * i;
      double r2 = 0.0;
      for (int a = 0; a < 3; ++a) r2 += (m[a] - dataset.centre[a]) * (m[a] - dataset.centre[a]);
      // The lower bound on the extent keeps the division finite when the cameras all stand in one
      // place.
      const double r = std::sqrt(r2) / std::max(1e-6f, dataset.extent);
      // Finds the bin by counting the bounds that r has reached: r = 1.3 passes 0.5 and 1.0 and
      // lands in bin 2, the 1-2 column. A distance equal to a bound goes to the outer bin, and
      // anything from 4 up to the fifth.
      std::size_t ring = 0;
      while (ring < kRings.size() && r >= kRings[ring]) ++ring;
      ++byDistance[ring];
      // Opacity is stored before the sigmoid, so the limit is ln(0.05 / 0.95) = -2.944 and no
      // sigmoid is needed for each splat.
      const bool shows = splats.opacity()[i] > -2.944f;
      if (shows) ++showingByDistance[ring];
      if (shows)
        for (const auto& eye : eyes) {
          const double dx = m[0] - eye[0], dy = m[1] - eye[1], dz = m[2] - eye[2];
          if (dx * dx + dy * dy + dz * dz < 1.0) {
            ++floaters;
            // Stops at the first camera that is near, so a splat close to several cameras counts
            // once.
            break;
          }
        }
      const float* sc = splats.scales().data() + 3 * i;
      // Sizes are stored as logarithms, and the longest of the three axes decides. The loop body
      // ends here for ordinary splats, so a count meant for all of them has to stand above this
      // line.
      if (std::exp(std::max({sc[0], sc[1], sc[2]})) <= limit) continue;
      ++large;
      double d2 = 0.0;
      for (int a = 0; a < 3; ++a) {
        const double d = splats.means()[3 * i + a] - dataset.centre[a];
        d2 += d * d;
      }
      // "Near" means within one scene scale of the dataset's centre; the rest of the large splats
      // lie out in the background.
      if (std::sqrt(d2) <= trainer.sceneScale()) ++largeNear;
    }
    std::printf("  %-12s %6d %9.2f %7.4f %9.2f %7.4f %9llu %6.0f %7llu %7llu %8llu\n", name.c_str(), step, train.psnr,
                train.ssim, held.psnr, held.ssim, static_cast<unsigned long long>(trainer.liveSplats()),
                std::chrono::duration<double>(Clock::now() - start).count(), static_cast<unsigned long long>(large),
                static_cast<unsigned long long>(largeNear), static_cast<unsigned long long>(floaters));
    std::printf("  %-12s %6d splats by distance (extents) <0.5, 0.5-1, 1-2, 2-4, >4:", name.c_str(), step);
    for (std::size_t ring = 0; ring < byDistance.size(); ++ring)
      std::printf(" %llu (%llu show)", static_cast<unsigned long long>(byDistance[ring]),
                  static_cast<unsigned long long>(showingByDistance[ring]));
    std::printf("\n");
    // Warns that a dip in this row says little about the run. With the default period of 3000, the
    // checkpoint at step 3000 is one that can fall on a reset.
    if (reset) std::printf("  %-12s %6d scored right after an opacity reset: the splats are faded\n", name.c_str(), step);
    if (last)
      std::printf("  %-12s training renders at the training size sit (%+.3f, %+.3f) px from their images\n",
                  name.c_str(), trainShift[0], trainShift[1]);
    std::fflush(stdout);
    // Comes after the table row, so the scores are already on the console if writing the pictures
    // fails.
    writePairs(step);
    // The finished scene beside its pairs, for a splat viewer.
    if (last) exports.exportPly((folder / "scene.ply").string(), gs::SceneLook{});
  }
}

}  // namespace

// Returns 0 when all runs finished, 1 when the scene could not be made or a run was refused, and 2
// for bad arguments.
int povQualityMain(int argc, char** argv) {
  const std::optional<Settings> parsed = parse(argc, argv);
  if (!parsed) {
    std::fprintf(stderr,
                 "usage: bench_train_quality --scene pov [--folder DIR] [--views 48] [--size 640x480] [--steps 7000]\n"
                 "       [--resolution 320,native] [--technique vanilla,mcmc] [--budget N] [--noise K]\n"
                 "       [--background black|random|sky] [--schedule steps per level]\n"
                 "       [--reset-every steps] [--ssim weight] [--levels n] [--sh degree] [--plain 1]\n"
                 "       [--antialiasing 1] [--camera-refinement 1] [--far-floor spacing]\n"
                 "       [--tag name]\n");
    return 2;
  }
  const Settings& settings = *parsed;
  std::string folder;
  try {
    std::printf("making the scene in %s (POV-Ray, then COLMAP; kept for the next run)\n",
                settings.scene.folder.c_str());
    std::fflush(stdout);
    // Done before Vulkan is opened, so a failure here can return without anything to close. With a
    // far floor the folder becomes a subfolder such as far_floor_0.05, and the pairs then go
    // there, apart from those of the plain solve.
    folder = makePovScene(settings.scene);
    if (settings.farFloor > 0.0) folder = addFarFloorPoints(folder, settings.scene.views, settings.farFloor);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  int status = 0;
  gs::prepareVulkanLoader();
  gs::VulkanContext& context = gs::openVulkanContext();
  {
    // The inner block ends the life of the registry, and of the datasets and trainers made inside
    // it, before closeVulkanContext takes away the context they were built on.
    gs::KernelRegistry registry(context);
    std::printf("device: %s\n", context.info().describe().c_str());
    gs::DatasetOptions datasetOptions;
    datasetOptions.evalMode = true;
    // Has to agree with addFarFloorPoints, which leaves out every 8th image when it colours its
    // points. With another number, held-out photos would lend their colours to the training
    // points.
    datasetOptions.testEvery = 8;
    std::unique_ptr<gs::Dataset> native;
    for (const int resolution : settings.resolutions) {
      try {
        // Loaded once and shared by all resolutions. It has to come before trainingResolution is
        // set below; if it throws, that field is still untouched and the next resolution tries
        // again.
        if (!native) native = gs::loadDataset(folder, datasetOptions, {}, nullptr);
        datasetOptions.trainingResolution = resolution;
        const auto dataset = gs::loadDataset(folder, datasetOptions, {}, nullptr);
        std::printf("%zu training and %zu held-out views at %dx%d, %llu sparse points, extent %.3f\n",
                    dataset->training.size(), dataset->heldOut.size(), dataset->maxWidth, dataset->maxHeight,
                    static_cast<unsigned long long>(dataset->pointCount()), dataset->extent);
        std::fflush(stdout);
        for (const gs::Technique technique : settings.techniques)
          runOne(context, registry, *dataset, *native, settings, technique, resolution, fs::path(folder) / "pairs");
      } catch (const std::exception& e) {
        // Gives up the remaining techniques at this resolution but goes on with the next one, so a
        // size that does not fit the device costs only its own runs. The exit code still tells of
        // it.
        std::printf("  refused: %s\n", e.what());
        status = 1;
      }
    }
  }
  gs::closeVulkanContext();
  return status;
}

}  // namespace vesk::bench
