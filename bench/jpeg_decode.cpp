// Decoding a 12-megapixel JPEG (4000 x 3000, quality 90, made here from a synthetic picture with
// edges and fine texture, as a photo has) through gs::decodeImage, the path every photo, frame
// and texture takes. Prints the best and the median of several decodes. Not a test.

#include "bench/bench_timing.h"
#include "files/image_io.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

int main() {
  constexpr int kWidth = 4000, kHeight = 3000, kRuns = 7;
  vesk::gs::RGB8Image picture{kWidth, kHeight, {}};
  picture.pixels.resize(static_cast<std::size_t>(kWidth) * kHeight * 3);
  std::uint32_t noise = 12345;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int grain = static_cast<int>(noise >> 27);  // 0..31
      const bool tile = ((x / 97) + (y / 61)) % 2 == 0;
      std::uint8_t* p = picture.pixels.data() + (static_cast<std::size_t>(y) * kWidth + x) * 3;
      p[0] = static_cast<std::uint8_t>(std::min(255, x * 200 / kWidth + grain + (tile ? 20 : 0)));
      p[1] = static_cast<std::uint8_t>(std::min(255, y * 200 / kHeight + grain));
      p[2] = static_cast<std::uint8_t>(std::min(255, (x + y) % 256 / 2 + grain + (tile ? 0 : 40)));
    }
  const std::vector<std::uint8_t> jpeg = vesk::gs::encodeJpeg(picture, 90);
  if (jpeg.empty()) {
    std::fprintf(stderr, "the picture could not be encoded\n");
    return 1;
  }

  std::vector<double> times;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = vesk::bench::Clock::now();
    const auto decoded = vesk::gs::decodeImage(jpeg.data(), static_cast<int>(jpeg.size()));
    times.push_back(vesk::bench::seconds(start));
    if (!decoded || decoded->width != kWidth || decoded->height != kHeight) {
      std::fprintf(stderr, "the picture did not decode to its size\n");
      return 1;
    }
  }
  std::sort(times.begin(), times.end());
  std::printf("JPEG %d x %d, %.1f MB: decode best %.0f ms, median %.0f ms (%d runs)\n", kWidth, kHeight,
              static_cast<double>(jpeg.size()) / 1e6, times.front() * 1e3, times[times.size() / 2] * 1e3, kRuns);
  return 0;
}
