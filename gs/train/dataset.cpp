/*
 * Builds the training set in memory from a COLMAP reconstruction. Dataset::load filters the sparse
 * points, then lets a group of threads claim images by index and run makeView on them, which
 * decodes, undistorts and scales a photo and fits a pinhole camera to the result. Finished views
 * land in slots kept in model order, so the split into training and held-out views does not depend
 * on which thread finished first. The centre, extent and up direction are worked out after that
 * split, from the training cameras and, for the extent, the kept points. The map loaders then fill
 * in optional guidance on the training views.
 */
#include "gs/train/dataset.h"

#include "platform/error.h"
#include "core/text.h"
#include "files/colmap_model.h"
#include "files/image_io.h"
#include "files/image_resize.h"
#include "files/scene_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

namespace vesk::gs {
namespace {

namespace fs = std::filesystem;

// Each loading thread holds a full-size decoded photo, and for a distorted camera its undistorted
// copy too, so the cap limits peak memory as well as the thread count.
constexpr unsigned kMaxLoadThreads = 8;
// The standard 64-bit FNV-1a offset basis and prime. Changing either one changes the fingerprints,
// so those stored with earlier checkpoints would no longer match.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// These COLMAP models have at most the k1, k2, p1, p2 distortion that undistortImage handles;
// higher ids, such as the fisheye models, need other formulas.
bool trainable(std::int32_t modelId) { return modelId >= 0 && modelId <= 4; }  // SIMPLE_PINHOLE..OPENCV

// The image's file, when its name stays inside the images folder.
fs::path imagePath(const std::string& imagesDir, const std::string& name) {
  // Checked first because the name is converted as UTF-8 just below.
  if (!isValidUtf8(name))
    throw Error("An image name in the COLMAP model is not valid UTF-8, so it cannot be read.");
  const fs::path relative = pathFromUtf8(name);
  const fs::path normal = relative.lexically_normal();
  // Normalising first exposes climbs hidden in the middle of a name: "a/../../b" becomes "../b"
  // and is refused, while "a/../b" becomes "b" and passes. The root test covers absolute names,
  // which would replace imagesDir in the join below instead of extending it.
  if (relative.has_root_path() || (!normal.empty() && *normal.begin() == ".."))
    throw Error("The image " + name + " of the COLMAP model lies outside the images folder " +
                imagesDir + ", so it cannot be read.");
  return pathFromUtf8(imagesDir) / relative;
}

// One view, or none when its image cannot be decoded. Throws for faults of the model itself.
std::unique_ptr<TrainingView> makeView(const colmap::Image& entry,
                                       const colmap::CameraModel& model,
                                       const std::string& imagesDir, std::int32_t resolution) {
  const fs::path path = imagePath(imagesDir, entry.name);
  std::optional<RGB8Image> decoded = readImage(utf8FromPath(path), false);
  // A null view is not an error: load lists the image as unreadable and carries on, whereas an
  // exception from here fails the whole load.
  if (!decoded || decoded->width <= 0 || decoded->height <= 0) return nullptr;

  double fx = 0, fy = 0, cx = 0, cy = 0;
  if (model.width == 0 || model.height == 0 || !model.intrinsics(fx, fy, cx, cy))
    throw Error("Camera " + std::to_string(model.id) + " of the COLMAP model has no size or " +
                "intrinsics, so image " + entry.name + " cannot be trained.");
  // The intrinsics are in pixels of the size the model recorded, and the file on disk may have
  // another size. With a model width of 4000 and a decoded width of 2000, sx is 0.5, so fx 3200
  // becomes 1600 and cx 2000 becomes 1000.
  const double sx = static_cast<double>(decoded->width) / static_cast<double>(model.width);
  const double sy = static_cast<double>(decoded->height) / static_cast<double>(model.height);
  fx *= sx;
  cx *= sx;
  fy *= sy;
  cy *= sy;

  auto view = std::make_unique<TrainingView>();
  view->image = std::move(*decoded);
  double k1 = 0, k2 = 0, p1 = 0, p2 = 0;
  model.distortionCoefficients(k1, k2, p1, p2);
  // The coefficients act on coordinates already divided by the focal length, so they need no
  // rescaling. Undistortion comes before the reduction below because fx, fy, cx and cy are at this
  // point in pixels of the decoded image. Without distortion the resampling is skipped.
  if (k1 != 0 || k2 != 0 || p1 != 0 || p2 != 0)
    view->image = undistortImage(view->image, static_cast<float>(fx), static_cast<float>(fy),
                                 static_cast<float>(cx), static_cast<float>(cy),
                                 static_cast<float>(k1), static_cast<float>(k2),
                                 static_cast<float>(p1), static_cast<float>(p2));

  const int w = view->image.width, h = view->image.height;
  const int longest = std::max(w, h);
  if (resolution > 0 && longest > resolution) {
    const double r = resolution;
    // A 4000 x 3000 photo with resolution 1600 becomes 1600 x 1200 and gets a photoScale of 2.5.
    // The floor of 1 keeps a very thin image from rounding to zero pixels.
    const int newWidth = std::max(1, static_cast<int>(std::lround(w * r / longest)));
    const int newHeight = std::max(1, static_cast<int>(std::lround(r / longest * h)));
    // Uses the ratio of the rounded sizes, not r / longest, so that the camera matches the pixels
    // exactly: a height of 2999 becomes 1200, and fy is scaled by 1200 / 2999 rather than by 0.4.
    fx *= static_cast<double>(newWidth) / w;
    cx *= static_cast<double>(newWidth) / w;
    fy *= static_cast<double>(newHeight) / h;
    cy *= static_cast<double>(newHeight) / h;
    view->image = resizeImage(view->image, newWidth, newHeight);
    view->photoScale = static_cast<float>(longest) / static_cast<float>(std::max(1, std::max(newWidth, newHeight)));
  }

  view->name = entry.name;
  view->camera.width = view->image.width;
  view->camera.height = view->image.height;
  view->camera.fx = static_cast<float>(fx);
  view->camera.fy = static_cast<float>(fy);
  view->camera.cx = static_cast<float>(cx);
  view->camera.cy = static_cast<float>(cy);
  view->camera.rotation = entry.rotation();
  view->camera.translation = {static_cast<float>(entry.tx), static_cast<float>(entry.ty),
                              static_cast<float>(entry.tz)};
  return view;
}

// Size after halving level times, rounded down but never below 1: 1000 at level 3 gives 125, and 5
// at level 3 gives 1. Levels from 31 up skip the shift, since shifting an int by its full width or
// more is undefined.
int levelSize(int size, int level) { return std::max(1, level >= 31 ? 0 : size >> level); }

// Nearest-neighbour resampling to at most maxSide on the longer side; samples copied whole.
template <class Image, class Sample>
Image nearestResized(const Image& source, const std::vector<Sample>& samples,
                     std::vector<Sample> Image::*field, int channels, int maxSide) {
  const int w = source.width, h = source.height;
  // Capped at 1, so a small map is never enlarged. A 1000 x 500 map with maxSide 400 gives 0.4 and
  // an output of 400 x 200.
  const double e = std::min(static_cast<double>(maxSide) / std::max(w, h), 1.0);
  Image out;
  out.width = std::max(1, static_cast<int>(std::lround(w * e)));
  out.height = std::max(1, static_cast<int>(std::lround(h * e)));
  // The member pointer picks which vector of the image type receives the samples, which lets one
  // function serve depth, normal and mask images.
  std::vector<Sample>& target = out.*field;
  target.resize(static_cast<std::size_t>(out.width) * out.height * channels);
  for (int i = 0; i < out.height; ++i) {
    // Takes the source row under the centre of the output row. Going from 500 rows to 200, row 0
    // reads source row 1 (1.25) and row 199 reads row 498 (498.75). The min keeps rounding from
    // reaching past the last row.
    const int si = std::min(static_cast<int>((i + 0.5) * h / out.height), h - 1);
    for (int j = 0; j < out.width; ++j) {
      const int sj = std::min(static_cast<int>((j + 0.5) * w / out.width), w - 1);
      // Widened before multiplying, so that the index of a large map does not overflow int.
      const std::size_t from = (static_cast<std::size_t>(si) * w + sj) * channels;
      const std::size_t to = (static_cast<std::size_t>(i) * out.width + j) * channels;
      std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(from), channels,
                  target.begin() + static_cast<std::ptrdiff_t>(to));
    }
  }
  return out;
}

// The image's extension is replaced, so views named a.jpg and a.png would share the map a.png.
std::string mapFile(const std::string& folder, const std::string& viewName) {
  return utf8FromPath(pathFromUtf8(folder) / pathFromUtf8(stripExtension(viewName) + ".png"));
}

// FNV-1a step: xor the byte in, then multiply. The hash is passed by reference and carries over
// between calls, so the order of calls is part of the result.
void fnvBytes(std::uint64_t& hash, const void* data, std::size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < bytes; ++i) hash = (hash ^ p[i]) * kFnvPrime;
}

void fnvName(std::uint64_t& hash, const std::string& name) {
  fnvBytes(hash, name.data(), name.size());
  // Has the same effect as hashing a zero byte after the name.
  hash *= kFnvPrime;  // so that "ab","c" and "a","bc" differ
}

void fnvFloat(std::uint64_t& hash, float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  // Splits the value low byte first by shifting, so the hash is the same whatever the machine's
  // byte order. It works on the bit pattern: 0.0 and -0.0 hash differently.
  const unsigned char bytes[4] = {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
                                  static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
  fnvBytes(hash, bytes, 4);
}

}  // namespace

// Uses the same levelSize as imageAtLevel, so camera and image agree in size at a given level.
ViewCamera TrainingView::cameraAtLevel(int level) const {
  if (level <= 0) return camera;
  return camera.rescaled(levelSize(camera.width, level), levelSize(camera.height, level));
}

RGB8Image TrainingView::imageAtLevel(int level) const {
  if (level <= 0) return image;
  return resizeImage(image, levelSize(image.width, level), levelSize(image.height, level));
}

std::vector<bool> twoViewPointsToDrop(const colmap::Points& points) {
  // An empty result and an all-false one both mean that nothing is dropped, so a caller has to
  // compare its index with the size before reading, as load does.
  const std::size_t count = points.positions.size() / 3;
  std::vector<bool> drop;
  if (points.views.size() != count) return drop;  // no tracks read: nothing to judge by
  drop.resize(count, false);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Exactly two: a point with no recorded track has a count of 0 and is kept.
    drop[i] = points.views[i] == 2;
    if (!drop[i]) ++kept;
  }
  if (kept < kMinTrackedPoints) drop.assign(count, false);
  return drop;
}

// Works backwards from the output: for each undistorted pixel it applies the lens model to find
// where that ray fell in the source, then blends the four pixels around it. The lens model needs
// no inverting this way, and the output gets no holes.
RGB8Image undistortImage(const RGB8Image& image, float fx, float fy, float cx, float cy, float k1,
                         float k2, float p1, float p2) {
  const int width = image.width, height = image.height;
  RGB8Image out;
  out.width = width;
  out.height = height;
  out.pixels.assign(static_cast<std::size_t>(width) * height * 3, 0);
  const std::uint8_t* s = image.pixels.data();
  for (int i = 0; i < height; ++i) {
    for (int j = 0; j < width; ++j) {
      // Pixel centres lie at half-integers, hence the 0.5 added here and taken off again for u and
      // v, which are then plain array indices.
      const float x = (static_cast<float>(j) + 0.5f - cx) / fx;
      const float y = (static_cast<float>(i) + 0.5f - cy) / fy;
      const float r2 = x * x + y * y;
      // With k1 = -0.1 and the rest 0, a ray at x = 0.5, y = 0 has r2 = 0.25 and radial = 0.975,
      // so xd = 0.4875: at fx = 1000, the pixel 500 to the right of the centre reads the source
      // 487.5 to the right.
      const float radial = 1.0f + k1 * r2 + k2 * r2 * r2;
      const float xd = x * radial + 2.0f * p1 * x * y + p2 * (r2 + 2.0f * x * x);
      const float yd = y * radial + p1 * (r2 + 2.0f * y * y) + 2.0f * p2 * x * y;
      const float u = xd * fx + cx - 0.5f;
      const float v = yd * fy + cy - 0.5f;
      // Written so that NaN stays black too.
      if (!(u >= 0.0f && v >= 0.0f && u <= static_cast<float>(width - 1) &&
            v <= static_cast<float>(height - 1)))
        continue;
      // The range test above has to come first, because converting a NaN or an out-of-range float
      // to int is undefined.
      const int x0 = static_cast<int>(std::floor(u)), y0 = static_cast<int>(std::floor(v));
      // At u = width - 1 the right neighbour would be one past the row; it is clamped to the last
      // column, where its weight a is 0 anyway.
      const int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
      const float a = u - static_cast<float>(x0), b = v - static_cast<float>(y0);
      const auto at = [&](int row, int column, int c) {
        return static_cast<float>(s[(static_cast<std::size_t>(row) * width + column) * 3 + c]);
      };
      for (int c = 0; c < 3; ++c) {
        // The 0.5 turns the truncating cast into rounding: 99.6 becomes 100.1 and is stored as
        // 100. At full white, 255.5 is clamped to 255.
        const float value = (at(y0, x0, c) * (1 - a) + at(y0, x1, c) * a) * (1 - b) +
                            (at(y1, x0, c) * (1 - a) + at(y1, x1, c) * a) * b + 0.5f;
        out.pixels[(static_cast<std::size_t>(i) * width + j) * 3 + c] =
            static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
      }
    }
  }
  return out;
}

float sceneRadius(const std::vector<std::array<float, 3>>& centres,
                  const std::vector<float>& pointPositions) {
  if (centres.empty()) return 1.0f;
  // Summed in double so that many centres far from the origin do not lose precision in the mean.
  double sum[3] = {0, 0, 0};
  for (const auto& c : centres)
    for (int a = 0; a < 3; ++a) sum[a] += c[a];
  float mean[3];
  for (int a = 0; a < 3; ++a) mean[a] = static_cast<float>(sum[a] / static_cast<double>(centres.size()));
  float r1 = 0.0f;
  for (const auto& c : centres)
    r1 = std::max(r1, std::hypot(c[0] - mean[0], c[1] - mean[1], c[2] - mean[2]));

  const std::size_t count = pointPositions.size() / 3;
  if (count == 0) return r1;
  // Thins large clouds, since every sampled point is compared with every centre. 100000 points
  // give a step of 25 and 4000 samples; below 8000 points the step is 1 and all are used.
  const std::size_t step = std::max<std::size_t>(1, 3 * count / 12000);
  std::vector<float> distances;
  distances.reserve(count / step + 1);
  for (std::size_t i = 0; i < count; i += step) {
    const float* p = pointPositions.data() + 3 * i;
    float nearest = std::numeric_limits<float>::infinity();
    for (const auto& c : centres) nearest = std::min(nearest, std::hypot(p[0] - c[0], p[1] - c[1], p[2] - c[2]));
    distances.push_back(nearest);
  }
  // For an even count this is the upper of the two middle values: distances 1, 2, 4, 9 give 4,
  // which contributes a radius of 2. The median keeps a few far-off points from inflating the
  // result, and with a single camera, where r1 is 0, it alone sets the scale.
  const auto middle = distances.begin() + static_cast<std::ptrdiff_t>(distances.size() / 2);
  std::nth_element(distances.begin(), middle, distances.end());
  return std::max(r1, 0.5f * *middle);
}

std::unique_ptr<Dataset> Dataset::load(const std::string& modelDir, const std::string& imagesDir,
                                       const DatasetOptions& options,
                                       const std::function<void(int, int)>& progress,
                                       const std::atomic<bool>* cancel) {
  auto dataset = std::make_unique<Dataset>();
  dataset->modelDir = modelDir;
  dataset->imagesDir = imagesDir;
  colmap::Reconstruction model = colmap::readReconstruction(modelDir, true);
  // The kd-tree of the initial splats sorts by position: a NaN there is undefined behaviour.
  std::size_t notFinite = 0;
  const std::vector<bool> twoView = twoViewPointsToDrop(model.points);
  const std::size_t dropped = static_cast<std::size_t>(std::count(twoView.begin(), twoView.end(), true));
  {
    const std::vector<float>& positions = model.points.positions;
    const std::vector<std::uint8_t>& colours = model.points.colours;
    for (std::size_t i = 0; 3 * i + 2 < positions.size(); ++i) {
      // Tested before the finite check, so a two-view point with a bad position is counted once,
      // under dropped. The size test covers the empty vector returned when there are no track
      // lengths.
      if (i < twoView.size() && twoView[i]) continue;
      const float* p = positions.data() + 3 * i;
      if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))) {
        ++notFinite;
        continue;
      }
      dataset->pointPositions.insert(dataset->pointPositions.end(), p, p + 3);
      // Skipped points skip their colour as well, which keeps both arrays in step. When the model
      // has fewer colours than positions, pointColours just ends up shorter; nothing is filled in.
      if (3 * i + 2 < colours.size())
        dataset->pointColours.insert(dataset->pointColours.end(), colours.begin() + 3 * i,
                                     colours.begin() + 3 * i + 3);
    }
  }
  if (notFinite > 0)
    dataset->notes.push_back(std::to_string(notFinite) +
                             " sparse point(s) whose position is not a finite number were left out.");
  if (dropped > 0)
    dataset->notes.push_back(std::to_string(dropped) + " of " + std::to_string(model.points.positions.size() / 3) +
                             " sparse points were seen in only two photos and were left out: most such points "
                             "are false matches floating in front of the cameras.");

  // Borrows from model, which has to stay alive and unchanged until the threads have finished and
  // the unreadable names have been collected.
  struct Entry {
    const colmap::Image* image;
    const colmap::CameraModel* camera;
  };
  std::vector<Entry> entries;
  for (const colmap::Image& image : model.images) {
    const auto camera = model.cameras.find(image.cameraId);
    // An image whose camera is not in the model is passed over without a note. An unsupported
    // camera model, in contrast, stops the load here, before any photo is decoded.
    if (camera == model.cameras.end()) continue;
    if (!trainable(camera->second.modelId))
      throw Error(std::string("Camera model ") + colmap::cameraModelName(camera->second.modelId) +
                  " cannot be trained directly. Run COLMAP's image_undistorter first (the Camera "
                  "Solve stage does this).");
    entries.push_back({&image, &camera->second});
  }
  if (entries.empty()) throw Error("The COLMAP model has no registered images.");

  const std::size_t total = entries.size();
  // Sized up front and never resized while the threads run. Each index is claimed once through
  // next, so the threads write to different slots and need no lock.
  std::vector<std::unique_ptr<TrainingView>> slots(total);
  std::atomic<std::size_t> next{0};
  std::atomic<int> done{0};
  std::mutex errorMutex;
  std::string errorText;
  bool failed = false;
  const auto cancelled = [&] { return cancel && cancel->load(); };
  const auto record = [&](const std::exception& error) {
    const std::lock_guard lock(errorMutex);
    // Keeps the first error; later ones are discarded.
    if (!failed) {
      failed = true;
      errorText = error.what();
    }
  };
  const auto work = [&] {
    for (;;) {
      // Checked before each claim, so a cancel lets the images already being decoded finish first.
      if (cancelled()) return;
      const std::size_t i = next.fetch_add(1);
      if (i >= total) return;
      try {
        slots[i] = makeView(*entries[i].image, *entries[i].camera, imagesDir,
                            options.trainingResolution);
      } catch (const std::exception& error) {
        // An exception leaving a thread would end the program, so it is stored and thrown again
        // after the join. The other images are still processed.
        record(error);
      }
      // Counts failed and unreadable images too, so progress reaches the total unless the load is
      // cancelled. The callback runs on several threads at once and may see the numbers out of
      // order.
      const int made = done.fetch_add(1) + 1;
      try {
        if (progress) progress(made, static_cast<int>(total));
      } catch (const std::exception& error) {  // must not escape the thread
        record(error);
      }
    }
  };
  {
    // hardware_concurrency may return 0, hence the floor of 1. With 16 cores and 3 images this
    // gives min(16, 8) = 8, then 3 threads.
    const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(
        std::min(std::max(1u, std::thread::hardware_concurrency()), kMaxLoadThreads), total));
    std::vector<std::jthread> pool;
    // Starts at 1 because the calling thread runs work itself. The pool's destructor joins the
    // threads at the end of this block, and the slots and the error may be read only after that.
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
  }
  // Cancellation comes before any error, and before the slots are read, since unclaimed ones are
  // null and would pass for unreadable images.
  if (cancelled()) throw Cancelled();
  if (failed) throw Error(errorText);

  std::vector<std::string> unreadable;
  for (std::size_t i = 0; i < total; ++i) {
    if (!slots[i]) {
      unreadable.push_back(entries[i].image->name);
      continue;
    }
    // Counts by position in the model, not by images read: with testEvery 8, positions 0, 8 and 16
    // are held out, and an unreadable file does not shift the split for those after it.
    const bool holdOut = options.evalMode && options.testEvery >= 1 &&
                         i % static_cast<std::size_t>(options.testEvery) == 0;
    (holdOut ? dataset->heldOut : dataset->training).push_back(std::move(slots[i]));
  }
  if (!unreadable.empty())
    dataset->notes.push_back(std::to_string(unreadable.size()) +
                             " image(s) could not be read and were skipped (" + unreadable.front() +
                             (unreadable.size() >= 2 ? ", ..." : "") + ").");
  if (dataset->training.empty())
    throw Error("None of the dataset's images could be read from " + imagesDir);

  std::vector<std::array<float, 3>> centres;
  std::vector<std::array<float, 9>> rotations;
  for (const auto& view : dataset->training) {
    centres.push_back(view->camera.centre());
    rotations.push_back(view->camera.rotation);
  }
  double sum[3] = {0, 0, 0};
  for (const auto& c : centres)
    for (int a = 0; a < 3; ++a) sum[a] += c[a];
  for (int a = 0; a < 3; ++a)
    dataset->centre[a] = static_cast<float>(sum[a] / static_cast<double>(centres.size()));
  const float radius = sceneRadius(centres, dataset->pointPositions);
  // A single camera without points gives a radius of 0; 1 replaces it so that the extent is always
  // positive.
  dataset->extent = radius > 1e-6f ? radius : 1.0f;
  dataset->up = sceneUp(rotations, centres);
  for (const auto* views : {&dataset->training, &dataset->heldOut})
    for (const auto& view : *views) {
      dataset->maxWidth = std::max(dataset->maxWidth, view->camera.width);
      dataset->maxHeight = std::max(dataset->maxHeight, view->camera.height);
    }
  return dataset;
}

int Dataset::loadDepthMaps(const std::string& folder,
                           const std::map<std::string, DepthParameters>& parameters, int maxSide) {
  int count = 0;
  for (const auto& view : training) {
    const std::string stem = stripExtension(view->name);
    const auto found = parameters.find(stem);
    // Written as a negated comparison so that a NaN scale is rejected along with zero and negative
    // ones.
    if (found == parameters.end() || !(found->second.scale > 0.0f)) continue;
    const std::optional<Gray16Image> map = readGray16(mapFile(folder, view->name));
    if (!map || map->width <= 0 || map->height <= 0) continue;
    // Views passed over above keep whatever depth they had, so after a first load they have none.
    view->depth = nearestResized(*map, map->samples, &Gray16Image::samples, 1, maxSide);
    view->depthScale = found->second.scale;
    view->depthShift = found->second.offset;
    ++count;
  }
  return count;
}

int Dataset::loadNormalMaps(const std::string& folder, int maxSide) {
  int count = 0;
  for (const auto& view : training) {
    const std::optional<RGBA8Image> map = readRGBA8(mapFile(folder, view->name));
    if (!map || map->width <= 0 || map->height <= 0) continue;
    // The four channels of a pixel are copied together, so a stored normal is one from the map and
    // never a blend of neighbours.
    view->normals = nearestResized(*map, map->pixels, &RGBA8Image::pixels, 4, maxSide);
    ++count;
  }
  return count;
}

int Dataset::loadMasks(const std::string& folder, int maxSide) {
  int count = 0;
  for (const auto& view : training) {
    const std::optional<Gray8Image> map = readGray8(mapFile(folder, view->name));
    if (!map || map->width <= 0 || map->height <= 0) continue;
    view->mask = nearestResized(*map, map->pixels, &Gray8Image::pixels, 1, maxSide);
    ++count;
  }
  return count;
}

std::vector<ViewCamera> Dataset::trainingCameras() const {
  std::vector<ViewCamera> cameras;
  cameras.reserve(training.size());
  for (const auto& view : training) cameras.push_back(view->camera);
  return cameras;
}

std::optional<FocusRegion> Dataset::focusRegion(float sizeScale) const {
  return focusRegionOfViews(trainingCameras(), pointPositions.data(), pointCount(), sizeScale);
}

// Points with a weight below 1 are not counted, even when it is above 0.
std::uint64_t Dataset::countInFocus(const FocusRegion& region) const {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i + 2 < pointPositions.size(); i += 3)
    if (region.weight(pointPositions[i], pointPositions[i + 1], pointPositions[i + 2]) >= 1.0f) ++count;
  return count;
}

// Covers the training list in its order, so turning evaluation on or changing testEvery gives
// another value.
std::uint64_t Dataset::imageListFingerprint() const {
  std::uint64_t hash = kFnvOffset;
  for (const auto& view : training) fnvName(hash, view->name);
  return hash;
}

std::uint64_t Dataset::solveFingerprint() const {
  std::vector<const TrainingView*> views;
  for (const auto* list : {&training, &heldOut})
    for (const auto& view : *list) views.push_back(view.get());
  // Merging both lists and sorting by name makes the result independent of the held-out split.
  // Intrinsics and image sizes are not hashed, so a change of training resolution leaves it the
  // same, while a moved camera or a skipped image changes it.
  std::stable_sort(views.begin(), views.end(),
                   [](const TrainingView* a, const TrainingView* b) { return a->name < b->name; });
  std::uint64_t hash = kFnvOffset;
  for (const TrainingView* view : views) {
    fnvName(hash, view->name);
    for (float r : view->camera.rotation) fnvFloat(hash, r);
    for (float t : view->camera.translation) fnvFloat(hash, t);
  }
  return hash;
}

std::unique_ptr<Dataset> loadDataset(const std::string& datasetDir, const DatasetOptions& options,
                                     const std::function<void(int, int)>& progress,
                                     const std::atomic<bool>* cancel) {
  // An empty result means no model was found; it is reported here with the layout the user needs,
  // before any loading starts.
  const std::string modelDir = colmap::findModel(datasetDir);
  if (modelDir.empty())
    throw Error("No COLMAP model found in " + datasetDir +
                " (expected sparse/0/cameras.bin and images.bin).");
  return Dataset::load(modelDir, colmap::imagesFolder(datasetDir), options, progress, cancel);
}

}  // namespace vesk::gs
