/*
 * Resamples a picture in two passes, first across each row and then down the columns, with weights
 * worked out once per axis by resampleWeights. The first pass keeps its results as floats, so
 * rounding to bytes happens only once, at the very end.
 */
#include "files/image_resize.h"

#include <algorithm>
#include <cmath>

namespace vesk::gs {

ResampleWeights resampleWeights(int sourceSize, int outputSize) {
  ResampleWeights weights;
  if (outputSize <= 0 || sourceSize <= 0) return weights;
  weights.resize(static_cast<std::size_t>(outputSize));
  const double scale = static_cast<double>(sourceSize) / outputSize;
  for (int i = 0; i < outputSize; ++i) {
    auto& list = weights[static_cast<std::size_t>(i)];
    if (scale >= 1.0) {
      // Output pixel i covers this stretch of the source. From 5 to 2 the scale is 2.5: output 0
      // covers 0 to 2.5, overlaps of 1, 1 and 0.5, hence weights 0.4, 0.4 and 0.2.
      const double from = i * scale, to = (i + 1) * scale;
      const int last = std::min(sourceSize, static_cast<int>(std::ceil(to)));
      double sum = 0.0;
      std::vector<std::pair<std::int32_t, double>> overlaps;
      for (int j = static_cast<int>(std::floor(from)); j < last; ++j) {
        const double overlap = std::min<double>(j + 1, to) - std::max<double>(j, from);
        if (overlap > 0.0) {
          overlaps.emplace_back(j, overlap);
          sum += overlap;
        }
      }
      for (const auto& [j, overlap] : overlaps)
        list.emplace_back(j, static_cast<float>(overlap / sum));
    } else {
      // The halves align pixel centres. From 2 to 4, output 1 gives s = 0.25, so weights 0.75 and
      // 0.25; output 0 gives -0.25, which the clamps turn into source pixel 0 alone.
      const double s = (i + 0.5) * scale - 0.5;
      const int d = std::clamp(static_cast<int>(std::floor(s)), 0, sourceSize - 1);
      const double t = std::clamp(s - d, 0.0, 1.0);
      if (d + 1 < sourceSize) {
        list.emplace_back(d, static_cast<float>(1.0 - t));
        list.emplace_back(d + 1, static_cast<float>(t));
      } else {
        list.emplace_back(d, 1.0f);
      }
    }
  }
  return weights;
}

RGB8Image resizeImage(const RGB8Image& image, int width, int height, int sourceRows) {
  const std::int32_t tall = std::max(image.height, sourceRows);
  if (width == image.width && height == image.height && tall == image.height) return image;
  RGB8Image out;
  out.width = std::max(0, width);
  out.height = std::max(0, height);
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height * 3, 0);
  const std::int32_t sw = image.width, sh = image.height;
  if (sw <= 0 || sh <= 0 || out.pixels.empty() ||
      image.pixels.size() < static_cast<std::size_t>(sw) * sh * 3)
    return out;

  const ResampleWeights across = resampleWeights(sw, out.width);
  const ResampleWeights down = resampleWeights(tall, out.height);
  const std::size_t rowValues = static_cast<std::size_t>(out.width) * 3;
  // Holds the image's own rows only; those added by sourceRows are never stored.
  std::vector<float> rows(rowValues * static_cast<std::size_t>(sh), 0.0f);
  for (std::int32_t y = 0; y < sh; ++y) {
    const std::uint8_t* src = image.pixels.data() + static_cast<std::size_t>(y) * sw * 3;
    float* dst = rows.data() + rowValues * static_cast<std::size_t>(y);
    for (int x = 0; x < out.width; ++x) {
      for (const auto& [j, w] : across[static_cast<std::size_t>(x)]) {
        const std::uint8_t* p = src + static_cast<std::size_t>(j) * 3;
        dst[3 * x] += w * p[0];
        dst[3 * x + 1] += w * p[1];
        dst[3 * x + 2] += w * p[2];
      }
    }
  }
  for (int y = 0; y < out.height; ++y) {
    std::uint8_t* dst = out.pixels.data() + rowValues * static_cast<std::size_t>(y);
    for (std::size_t v = 0; v < rowValues; ++v) {
      float sum = 0.0f;
      // Skipped rows count as black because the other weights are not scaled up: two white rows
      // taken as four and shrunk to one give 127.5, stored as 128.
      for (const auto& [j, w] : down[static_cast<std::size_t>(y)])
        if (j < sh) sum += w * rows[rowValues * static_cast<std::size_t>(j) + v];
      // Adding 0.5 rounds to nearest, and the clamp comes before the cast because converting an
      // out-of-range float is undefined.
      dst[v] = static_cast<std::uint8_t>(std::clamp(sum + 0.5f, 0.0f, 255.0f));
    }
  }
  return out;
}

}  // namespace vesk::gs
