/*
 * Turns the depth maps of posed views into coloured world points and appends them to a model on
 * disk. addDensePoints ranks neighbours for each view, then walks pixel grids; a pixel becomes a
 * point when densePointAt lifts it to the world and enough neighbours' own depths agree. DenseStep
 * gathers the survivors of all passes in parallel vectors. After the last view these are merged
 * into voxels, shuffled, cut to the budget and written in one call, so the order of the passes and
 * of the random draws shapes the result.
 */
#include "depth/dense_points.h"

#include "files/colmap_observations.h"
#include "files/image_io.h"
#include "gs/train/focus_region.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <unordered_map>

namespace vesk::depth {

// Needs one agreeing neighbour and skips the edge test, but still averages. With relaxMinViews
// off, minViews stays 1 however few views saw the point. densePointAt does not read
// neighbourCount; the list passed to it decides which views are asked.
DenseOptions DenseOptions::loose() {
  DenseOptions rule;
  rule.checkEdges = false;
  rule.neighbourCount = 2;
  rule.minViews = 1;
  rule.relaxMinViews = false;
  rule.fillHoles = false;
  return rule;
}

// Inverts pointIds into id → views, so shared points are counted without comparing all pairs of
// lists. Views sharing nothing are used only to fill up to k, nearest centre first. Needs one
// centre per view; a view gets fewer than k entries when there are not enough others.
std::vector<std::vector<std::size_t>> viewNeighbours(
    const std::vector<std::vector<std::uint64_t>>& pointIds, const std::vector<D3>& centres,
    std::size_t k) {
  const std::size_t n = pointIds.size();
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> viewsOf;
  for (std::size_t v = 0; v < n; ++v)
    for (std::uint64_t id : pointIds[v]) viewsOf[id].push_back(v);
  std::vector<std::vector<std::size_t>> result(n);
  std::vector<std::size_t> counts(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::fill(counts.begin(), counts.end(), 0);
    for (std::uint64_t id : pointIds[i]) {
      for (std::size_t j : viewsOf[id])
        if (j != i) ++counts[j];
    }
    std::vector<std::size_t> shared;
    for (std::size_t j = 0; j < n; ++j)
      if (counts[j] > 0) shared.push_back(j);
    // Stable, so views with equal counts stay in index order and the lists are reproducible.
    std::stable_sort(shared.begin(), shared.end(),
                     [&](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
    std::vector<std::size_t>& taken = result[i];
    for (std::size_t j : shared) {
      if (taken.size() >= k) break;
      taken.push_back(j);
    }
    if (taken.size() >= k) continue;
    std::vector<std::size_t> rest;
    for (std::size_t j = 0; j < n; ++j)
      if (j != i && counts[j] == 0) rest.push_back(j);
    const auto distance = [&](std::size_t j) {
      const D3 d{centres[j].x - centres[i].x, centres[j].y - centres[i].y, centres[j].z - centres[i].z};
      return d.x * d.x + d.y * d.y + d.z * d.z;
    };
    std::stable_sort(rest.begin(), rest.end(),
                     [&](std::size_t a, std::size_t b) { return distance(a) < distance(b); });
    for (std::size_t j : rest) {
      if (taken.size() >= k) break;
      taken.push_back(j);
    }
  }
  return result;
}

std::vector<std::vector<std::size_t>> denseViewNeighbours(const std::vector<DenseView>& views,
                                                          std::size_t k) {
  std::vector<std::vector<std::uint64_t>> ids;
  std::vector<D3> centres;
  for (const DenseView& view : views) {
    ids.push_back(view.pointIds);
    centres.push_back(view.pose.centre());
  }
  return viewNeighbours(ids, centres, k);
}

// Tests second differences of inverse depth along the row and column through the pixel. A plane
// has inverse depth linear in pixel position, so a + c − 2b is near 0 even on a slanted one, while
// a depth step stands out: with centre 0.5 and tolerance 0.01 the limit is 0.005, and 0.5, 0.5,
// 0.6 gives 0.1 and fails. Radius 3 reads cells up to 4 away.
bool isSmoothAt(const DepthMap& map, double scale, double offset, int width, int height, D2 pixel,
                double tolerance, int radius) {
  const int mw = map.width;
  const int mh = map.height;
  if (mw <= 0 || mh <= 0 || !std::isfinite(pixel.x) || !std::isfinite(pixel.y)) return false;
  const double fx = std::floor(mw * (pixel.x / width));
  const double fy = std::floor(mh * (pixel.y / height));
  if (!std::isfinite(fx) || !std::isfinite(fy)) return false;
  // Bounded before the cast, because converting a double outside the integer's range is undefined.
  const long long mx = static_cast<long long>(std::clamp(fx, -1e9, 1e9));
  const long long my = static_cast<long long>(std::clamp(fy, -1e9, 1e9));
  // Cells beyond the border repeat the border cell. A cell that is missing, NaN or not positive
  // after the fit makes the whole test fail, so pixels beside gaps count as edges.
  const auto inverse = [&](long long c, long long l, double& value) {
    const long long column = std::clamp<long long>(c, 0, mw - 1);
    const long long row = std::clamp<long long>(l, 0, mh - 1);
    const double v = map.depth[static_cast<std::size_t>(row) * mw + column];
    if (!(v > 0.0)) return false;
    value = v * scale + offset;
    return value > 1e-12;
  };
  double centre = 0.0;
  if (!inverse(mx, my, centre)) return false;
  const double limit = centre * tolerance;
  for (int k = -radius; k <= radius; ++k) {
    for (const auto& [dx, dy] : {std::pair{1, 0}, std::pair{0, 1}}) {
      double a = 0.0, b = 0.0, c = 0.0;
      if (!inverse(mx + (k - 1) * dx, my + (k - 1) * dy, a) || !inverse(mx + k * dx, my + k * dy, b) ||
          !inverse(mx + (k + 1) * dx, my + (k + 1) * dy, c))
        return false;
      if (std::abs(a + c - 2 * b) > limit) return false;
    }
  }
  return true;
}

bool inFocus(const Focus& focus, const D3& point) {
  if (!focus.found) return false;
  const double dx = point.x - focus.centre.x;
  const double dy = point.y - focus.centre.y;
  const double dz = point.z - focus.centre.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz) <= focus.radius;
}

// Each axis is sorted by itself, so the corners need not be input points. With 201 points the
// picks are sorted entries 2 and 198; with 100 or fewer the low pick is the plain minimum.
std::pair<D3, D3> robustBounds(const std::vector<D3>& points) {
  if (points.empty()) return {};
  const std::size_t n = points.size();
  std::vector<double> axis(n);
  double low[3];
  double high[3];
  for (int a = 0; a < 3; ++a) {
    for (std::size_t i = 0; i < n; ++i) axis[i] = a == 0 ? points[i].x : a == 1 ? points[i].y : points[i].z;
    std::sort(axis.begin(), axis.end());
    low[a] = axis[(n - 1) / 100];
    high[a] = axis[99 * (n - 1) / 100];
  }
  return {{low[0], low[1], low[2]}, {high[0], high[1], high[2]}};
}

namespace {

// Scales the pixel's ray to depth d along the camera's z axis, then undoes the world-to-camera
// pose: subtract the translation, then apply the transposed rotation, which is its inverse.
D3 lift(const DenseView& view, double u, double v, double d) {
  const D3 camera{(u - view.cx) / view.fx * d, (v - view.cy) / view.fy * d, d};
  const D3 shifted{camera.x - view.pose.translation.x, camera.y - view.pose.translation.y,
                   camera.z - view.pose.translation.z};
  return view.pose.rotation.transposed().apply(shifted);
}

}  // namespace

// Lifts the pixel by its own depth, then projects that point into each neighbour and compares
// depths there. Cheap rejections come first, and test sees the point before any averaging.
std::optional<D3> densePointAt(const std::vector<DenseView>& views, std::size_t index, D2 pixel,
                               const std::vector<std::size_t>& neighbours, const DenseOptions& rule,
                               const std::function<bool(const D3&)>& test) {
  const DenseView& r = views[index];
  const double s = sampleBilinear(r.depth, pixel.x, pixel.y, r.width, r.height);
  if (!(s > 0.0)) return std::nullopt;
  // With scale 0.1 and offset 0.05 a map value of 2 gives 0.25, so depth 4. The comparisons are
  // written as !(x > limit) so that NaN is rejected too.
  const double inv = s * r.scale + r.offset;
  if (!(inv > 1e-9)) return std::nullopt;
  const double d = 1.0 / inv;
  if (d >= r.maxDepth) return std::nullopt;
  if (rule.checkEdges &&
      !isSmoothAt(r.depth, r.scale, r.offset, r.width, r.height, pixel, rule.edgeTolerance, rule.edgeRadius))
    return std::nullopt;
  const D3 X = lift(r, pixel.x, pixel.y, d);
  if (test && !test(X)) return std::nullopt;
  int seen = 0;
  int agree = 0;
  D3 sum = X;
  for (std::size_t n : neighbours) {
    const DenseView& other = views[n];
    const D3 q = other.pose.apply(X);
    if (!(q.z > 0.0)) continue;
    const double u = other.fx * q.x / q.z + other.cx;
    const double v = other.fy * q.y / q.z + other.cy;
    if (!(u >= 0.0) || !(v >= 0.0) || u >= other.width || v >= other.height) continue;
    const double sn = sampleBilinear(other.depth, u, v, other.width, other.height);
    if (!(sn > 0.0)) continue;
    const double invn = sn * other.scale + other.offset;
    if (!(invn > 1e-9)) continue;
    // Counts only neighbours that could judge the point: it lies in front of them, inside their
    // image and on a usable depth. The others are neither for nor against it.
    ++seen;
    const double dn = 1.0 / invn;
    // The neighbour's depth may differ by 3 %: at q.z = 10 it must lie between 9.7 and 10.3.
    if (std::abs(dn - q.z) > 0.03 * q.z) continue;
    ++agree;
    const D3 Y = lift(other, u, v, dn);
    sum = {sum.x + Y.x, sum.y + Y.y, sum.z + Y.z};
    if (!rule.average && agree >= rule.minViews) break;
  }
  // With minViews 2 and relaxing on, a point seen by one neighbour needs that one to agree. A
  // point seen by none still needs 1 and is dropped, so no point rests on a single view.
  int need = rule.minViews;
  if (rule.relaxMinViews && seen < need) need = seen;
  need = std::max(1, need);
  if (agree < need) return std::nullopt;
  if (!rule.average) return X;
  // The sum started with X itself, hence agree + 1. The mean can lie slightly off the pixel's ray.
  return D3{sum.x / (agree + 1), sum.y / (agree + 1), sum.z / (agree + 1)};
}

namespace {

// The focus flag belongs to the key because focused points use smaller cells: the same x, y, z
// would otherwise name two different places.
struct VoxelKey {
  std::int64_t x, y, z;
  bool focus;
  bool operator==(const VoxelKey&) const = default;
};

struct VoxelHash {
  std::size_t operator()(const VoxelKey& k) const {
    std::size_t h = std::hash<std::int64_t>()(k.x);
    h = h * 1000003u ^ std::hash<std::int64_t>()(k.y);
    h = h * 1000003u ^ std::hash<std::int64_t>()(k.z);
    return h * 2u + (k.focus ? 1u : 0u);
  }
};

// Holds running sums; the division by count waits until the points are written. One point from the
// hole pass is enough to set holes.
struct Voxel {
  double x = 0, y = 0, z = 0, r = 0, g = 0, b = 0, count = 0;
  bool focus = false;
  bool holes = false;
};

// A uniform draw from 0 … m − 1 that takes whole 32-bit words, so the order never depends on
// the library's distribution.
std::uint32_t uniformBelow(std::mt19937& generator, std::uint32_t m) {
  // Plain w % m would favour small results when m does not divide 2^32, so words from the
  // incomplete last block are redrawn. For m = 3 only 4294967295 is redrawn; for m = 4 the last
  // block is complete and every word counts. m must not be 0.
  const std::uint64_t top = 0xFFFFFFFFull;
  for (;;) {
    const std::uint32_t w = generator();
    if (w / m < top / m || top % m == m - 1) return w % m;
  }
}

// Forward Fisher–Yates shuffle with at least one draw per step. It makes a later cut of the list's
// tail a random sample instead of one biased towards the first views.
void shuffle(std::vector<std::size_t>& list, std::mt19937& generator) {
  for (std::size_t i = 1; i < list.size(); ++i) {
    const std::size_t r = uniformBelow(generator, static_cast<std::uint32_t>(i + 1));
    if (r != i) std::swap(list[i], list[r]);
  }
}

// Keeps references to the views and the focus, so both must outlive it. Entry i of the four
// vectors describes the same point.
class DenseStep {
 public:
  DenseStep(const std::vector<DenseView>& views, const Focus& focus) : views_(views), focus_(focus) {}

  // Appends to all four vectors or to none. The sample sits at the pixel's centre, hence + 0.5;
  // without a readable image the point is mid-grey.
  bool tryPixel(std::size_t index, int x, int y, bool focusOnly, const DenseOptions& rule,
                const std::vector<std::size_t>& list, bool fromHoles, const std::optional<gs::RGB8Image>& image) {
    std::function<bool(const D3&)> test = [&](const D3& point) { return !focusOnly || inFocus(focus_, point); };
    const std::optional<D3> point = densePointAt(views_, index, {x + 0.5, y + 0.5}, list, rule, test);
    if (!point) return false;
    std::array<std::uint8_t, 3> colour{128, 128, 128};
    if (image && image->width > 0 && image->height > 0) {
      const int cx = std::clamp(x, 0, image->width - 1);
      const int cy = std::clamp(y, 0, image->height - 1);
      const std::uint8_t* p = &image->pixels[(static_cast<std::size_t>(cy) * image->width + cx) * 3];
      colour = {p[0], p[1], p[2]};
    }
    positions.push_back(*point);
    colours.push_back(colour);
    // Tested again on the final point: averaging may have moved it across the focus boundary after
    // the test passed.
    focusFlags.push_back(inFocus(focus_, *point));
    holeFlags.push_back(fromHoles);
    return true;
  }

  std::vector<D3> positions;
  std::vector<std::array<std::uint8_t, 3>> colours;
  std::vector<bool> focusFlags;
  std::vector<bool> holeFlags;

 private:
  const std::vector<DenseView>& views_;
  const Focus& focus_;
};

}  // namespace

std::int32_t addDensePoints(const std::vector<DenseView>& views,
                            const std::function<void(const std::string&, double)>& progress,
                            const std::function<bool()>& cancelled, std::int32_t budget,
                            std::optional<float> focusScale,
                            const std::function<void(const std::string&)>& log,
                            const std::string& modelFolder) {
  const DenseOptions strict;
  const DenseOptions loose = DenseOptions::loose();
  Focus focus;
  if (focusScale) {
    std::vector<gs::FocusRay> rays;
    for (const DenseView& view : views) {
      const D3 c = view.pose.centre();
      // The third row of a world-to-camera rotation is the camera's viewing axis in world
      // coordinates.
      const D3& axis = view.pose.rotation.rows[2];
      rays.push_back({{c.x, c.y, c.z}, {axis.x, axis.y, axis.z}});
    }
    if (const std::optional<gs::FocusRegion> region = gs::findFocusRegion(rays, *focusScale)) {
      focus = {{region->centre[0], region->centre[1], region->centre[2]}, region->radius, true};
    } else if (log) {
      log("Depmap: no focus for the dense points \xE2\x80\x94 the cameras do not look toward a common subject.");
    }
  }
  const std::vector<std::vector<std::size_t>> strictLists = denseViewNeighbours(views, strict.neighbourCount);
  const std::vector<std::vector<std::size_t>> holeLists =
      strict.fillHoles ? denseViewNeighbours(views, 2) : std::vector<std::vector<std::size_t>>(views.size());

  DenseStep step(views, focus);
  std::size_t emptyCells = 0;
  std::size_t filledCells = 0;
  const std::size_t m = views.size();
  for (std::size_t k = 0; k < m; ++k) {
    // The model is written only after the last view, so cancelling here leaves it unchanged.
    if (cancelled()) throw Cancelled();
    progress("Dense points " + std::to_string(k + 1) + "/" + std::to_string(m),
             static_cast<double>(k) / static_cast<double>(m));
    const DenseView& view = views[k];
    const int W = view.width;
    const int H = view.height;
    const std::optional<gs::RGB8Image> image = gs::readImage(view.imagePath, false);
    // A 1920 × 1080 view gets stride 9 and cells of 36 pixels, so 54 × 30 cells with up to 16
    // samples each. Rounding up keeps a partial cell at the right and bottom edges.
    const int stride = std::max(4, std::min(W, H) / 120);
    const int cell = 4 * stride;
    const int cols = (W + cell - 1) / cell;
    const int rows = (H + cell - 1) / cell;
    std::vector<std::uint8_t> occupied(static_cast<std::size_t>(std::max(0, cols)) * std::max(0, rows), 0);
    const auto mark = [&](int x, int y) { occupied[static_cast<std::size_t>(y / cell) * cols + x / cell] = 1; };
    // Cells that already hold a sparse observation count as occupied, which keeps the looser rule
    // out of them.
    for (const DenseView::Observation& o : view.observations) {
      if (std::isfinite(o.x) && std::isfinite(o.y) && o.x >= 0 && o.x < W && o.y >= 0 && o.y < H)
        mark(static_cast<int>(o.x), static_cast<int>(o.y));
    }
    for (int y = stride / 2; y < H; y += stride)
      for (int x = stride / 2; x < W; x += stride)
        if (step.tryPixel(k, x, y, false, strict, strictLists[k], false, image)) mark(x, y);
    if (focus.found) {
      // A third of the stride gives about nine times the samples, kept only where the lifted point
      // is in focus. This pass does not mark cells.
      const int fine = std::max(1, stride / 3);
      for (int y = fine / 2; y < H; y += fine)
        for (int x = fine / 2; x < W; x += fine) step.tryPixel(k, x, y, true, strict, strictLists[k], false, image);
    }
    if (strict.fillHoles) {
      for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < cols; ++column) {
          if (occupied[static_cast<std::size_t>(row) * cols + column]) continue;
          ++emptyCells;
          bool filled = false;
          // Retries the strict pass's grid positions within this cell. tryPixel stands before the
          // ||, so the remaining samples still run after the first success.
          for (int y = row * cell + stride / 2; y < std::min(H, (row + 1) * cell); y += stride)
            for (int x = column * cell + stride / 2; x < std::min(W, (column + 1) * cell); x += stride)
              filled = step.tryPixel(k, x, y, false, loose, holeLists[k], true, image) || filled;
          if (filled) ++filledCells;
        }
      }
    }
  }
  if (strict.fillHoles && emptyCells > 0 && log) {
    log("Depmap: " + std::to_string(filledCells) + " of " + std::to_string(emptyCells) +
        " empty patches of the views filled with dense points by the looser rule for holes");
  }
  if (step.positions.empty()) return 0;

  // Percentile bounds keep a few stray points from inflating the voxel size. A span of 30 gives
  // cells of 0.02, and a third of that in focus; the floor of 1e-9 avoids dividing by zero when
  // all points coincide.
  const auto [lo, hi] = robustBounds(step.positions);
  const double span = std::sqrt((hi.x - lo.x) * (hi.x - lo.x) + (hi.y - lo.y) * (hi.y - lo.y) +
                                (hi.z - lo.z) * (hi.z - lo.z));
  const double base = std::max(1e-9, span / 1500.0);
  std::unordered_map<VoxelKey, std::size_t, VoxelHash> index;
  std::vector<Voxel> voxels;
  for (std::size_t i = 0; i < step.positions.size(); ++i) {
    const D3& p = step.positions[i];
    const bool focused = step.focusFlags[i];
    const double size = focused ? base / 3.0 : base;
    // floor rather than a bare cast, since points below lo are possible: −0.5 must go to cell −1,
    // not share cell 0.
    const VoxelKey key{static_cast<std::int64_t>(std::floor((p.x - lo.x) / size)),
                       static_cast<std::int64_t>(std::floor((p.y - lo.y) / size)),
                       static_cast<std::int64_t>(std::floor((p.z - lo.z) / size)), focused};
    // voxels.size() is the index the new voxel will get, so the push_back has to follow before
    // anything else is added.
    const auto [found, isNew] = index.try_emplace(key, voxels.size());
    if (isNew) voxels.push_back(Voxel{0, 0, 0, 0, 0, 0, 0, focused, false});
    Voxel& voxel = voxels[found->second];
    voxel.holes = voxel.holes || step.holeFlags[i];
    if (isNew || strict.average) {
      voxel.x += p.x;
      voxel.y += p.y;
      voxel.z += p.z;
      voxel.r += step.colours[i][0];
      voxel.g += step.colours[i][1];
      voxel.b += step.colours[i][2];
      voxel.count += 1;
    }
  }
  // a and p hold focused voxels, b and q the rest; p and q are those touched by the hole pass.
  std::vector<std::size_t> a, b, p, q;
  for (std::size_t i = 0; i < voxels.size(); ++i) {
    (voxels[i].focus ? (voxels[i].holes ? p : a) : (voxels[i].holes ? q : b)).push_back(i);
  }
  // The fixed seed makes equal input give equal output. The four lists share one generator, so
  // their order and lengths matter too.
  std::mt19937 generator(0x7665736Bu);
  for (std::vector<std::size_t>* list : {&a, &b, &p, &q}) shuffle(*list, generator);
  // Hole voxels go in front because the cuts below drop entries from the back, so they are the
  // last to be lost.
  a.insert(a.begin(), p.begin(), p.end());
  b.insert(b.begin(), q.begin(), q.end());

  const std::size_t points = static_cast<std::size_t>(std::max(0, budget));
  std::size_t capA = 0;
  // The subject may take half the budget, or more if the rest leaves room. With a budget of 1000,
  // 300 other voxels allow 700 on the subject, and 800 others allow 500. Without a focus a is
  // empty.
  if (focus.found) capA = std::max(points / 2, points > b.size() ? points - b.size() : 0);
  if (a.size() > capA) a.resize(capA);
  // a never exceeds points here, so the unsigned subtraction cannot wrap. What the subject leaves
  // unused goes to the rest.
  if (b.size() > points - a.size()) b.resize(points - a.size());
  if (focus.found && log) {
    log("Depmap: " + std::to_string(a.size()) + " of " + std::to_string(a.size() + b.size()) +
        " dense points on the subject");
  }
  std::vector<double> xyz;
  std::vector<std::uint8_t> rgb;
  for (const std::vector<std::size_t>* list : {&b, &a}) {
    for (std::size_t i : *list) {
      const Voxel& v = voxels[i];
      xyz.insert(xyz.end(), {v.x / v.count, v.y / v.count, v.z / v.count});
      for (double c : {v.r, v.g, v.b}) rgb.push_back(static_cast<std::uint8_t>(std::lround(c / v.count)));
    }
  }
  gs::colmap::addPoints(modelFolder, xyz, rgb);
  return static_cast<std::int32_t>(xyz.size() / 3);
}

}  // namespace vesk::depth
