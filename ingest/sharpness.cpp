/*
 * Scores how sharp frames are and splits a group of them into kept and rejected. Threads score the
 * frames first; once they have joined, each score is held against the group's own median, so the
 * bar follows the scene instead of being a fixed number. A score of -1 marks a frame without one,
 * and such a frame is never rejected.
 */
#include "ingest/sharpness.h"

#include "files/image_io.h"
#include "files/image_resize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vesk {

namespace gs {
std::vector<float> lumaAtWidth(const RGB8Image& image, int largestWidth, int& width,
                               int& height) {
  const RGB8Image* source = &image;
  RGB8Image shrunk;
  // Scores of large images are taken at one common width, as the Laplacian depends on scale: 4000
  // × 3000 becomes 512 × 384. Narrower images are not enlarged.
  if (image.width > largestWidth) {
    const int h = std::max(
        1, static_cast<int>(std::lround(static_cast<double>(largestWidth) * image.height /
                                        image.width)));
    shrunk = resizeImage(image, largestWidth, h);
    source = &shrunk;
  }
  width = source->width;
  height = source->height;
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<float> luma(count);
  const std::uint8_t* p = source->pixels.data();
  // The second condition stops at the end of a pixel buffer shorter than its size promises; the
  // remaining values stay 0.
  for (std::size_t i = 0; i < count && 3 * i + 2 < source->pixels.size(); ++i)
    luma[i] = 0.299f * p[3 * i] + 0.587f * p[3 * i + 1] + 0.114f * p[3 * i + 2];
  return luma;
}
}  // namespace gs

std::optional<double> sharpnessScore(const std::string& path) {
  const std::optional<gs::RGB8Image> image = gs::readImage(path, false);
  if (!image) return std::nullopt;
  int w = 0;
  int h = 0;
  const std::vector<float> luma = gs::lumaAtWidth(*image, 512, w, h);
  // Without an inner pixel the loops would count nothing and the mean would divide by zero.
  if (w < 3 || h < 3) return 0.0;
  double sum = 0.0;
  double sumSquares = 0.0;
  double count = 0.0;
  for (int y = 1; y < h - 1; ++y) {
    const float* row = luma.data() + static_cast<std::size_t>(y) * w;
    for (int x = 1; x < w - 1; ++x) {
      // Zero on flat areas and even gradients, large at edges: a pixel of 10 among zeros gives 40.
      const double l = 4.0 * row[x] - row[x - 1] - row[x + 1] - row[x - w] - row[x + w];
      sum += l;
      sumSquares += l * l;
      count += 1.0;
    }
  }
  const double mean = sum / count;
  return std::max(0.0, sumSquares / count - mean * mean);  // rounding can dip below 0
}

BlurVerdict scoreGroup(const std::vector<std::string>& frames, double threshold, double share,
                       const std::function<void(int, int)>& progress,
                       const std::atomic<bool>* cancel) {
  const std::size_t n = frames.size();
  std::vector<double> scores(n, -1.0);
  {
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const unsigned threadCount = std::clamp(hardware, 1u, 8u);
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::int32_t> scored{0};
    std::mutex progressMutex;
    auto work = [&] {
      for (;;) {
        const std::uint64_t i = next.fetch_add(1);
        if (i >= n) return;
        // Frames not reached keep their -1 and so end up in kept.
        if (cancel && cancel->load()) return;
        scores[i] = sharpnessScore(frames[i]).value_or(-1.0);
        const int done = scored.fetch_add(1) + 1;
        if (progress) {
          std::lock_guard lock(progressMutex);
          progress(done, static_cast<int>(n));
        }
      }
    };
    std::vector<std::jthread> threads;
    for (unsigned t = 0; t < threadCount; ++t) threads.emplace_back(work);
  }

  BlurVerdict verdict;
  std::vector<double> readable;
  for (double s : scores)
    if (s >= 0.0) readable.push_back(s);
  if (readable.empty()) {
    verdict.kept = frames;
    return verdict;
  }
  std::sort(readable.begin(), readable.end());
  // With an even number this is the upper of the middle two: 10, 20, 30, 40 gives 30. A threshold
  // of 0.5 then sets the bar at 15, and only the first frame is a candidate.
  verdict.median = readable[readable.size() / 2];

  const double bar = threshold * verdict.median;
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < n; ++i)
    if (scores[i] >= 0.0 && scores[i] < bar) candidates.push_back(i);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](std::size_t a, std::size_t b) { return scores[a] < scores[b]; });
  const auto limit = static_cast<std::size_t>(std::max(0.0, static_cast<double>(n) * share));
  // The candidates are sorted blurriest first, so the cut spares the sharper ones. With 25 frames
  // and a share of 0.1, two may go.
  if (candidates.size() > limit) candidates.resize(limit);

  std::vector<bool> reject(n, false);
  for (std::size_t i : candidates) reject[i] = true;
  for (std::size_t i = 0; i < n; ++i)
    (reject[i] ? verdict.rejected : verdict.kept).push_back(frames[i]);
  return verdict;
}

}  // namespace vesk
