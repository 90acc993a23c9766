// Thumbnails a second from 1920 × 1080 and 4000 × 3000 JPEGs with the gallery's two decoder
// threads, and the time to fill the 256 cells the atlas holds.
#include "app/frame_listing.h"
#include "files/image_io.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace fs = std::filesystem;

// count JPEGs of that size with some texture, made once per size.
std::vector<std::string> frames(int width, int height, int count) {
  const fs::path dir = fs::temp_directory_path() /
                       ("vesk_bench_gallery_" + std::to_string(width) + "x" + std::to_string(height));
  std::vector<std::string> paths;
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    const fs::path path = dir / ("f" + std::to_string(i) + ".jpg");
    paths.push_back(path.string());
    if (fs::exists(path)) continue;
    vesk::gs::RGB8Image image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3)};
    for (std::size_t p = 0; p < image.pixels.size(); ++p)
      image.pixels[p] = static_cast<std::uint8_t>((p * 7 + i * 13 + (p / 3 / width) * 5) & 255);
    vesk::gs::writeJpeg(path.string(), image, 90);
  }
  return paths;
}

// Two threads take frames in turn, as the gallery's decoders do.
void decodeAll(const std::vector<std::string>& paths) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next++) < paths.size();)
      benchmark::DoNotOptimize(vesk::decodePicture(paths[i], {}, 256));
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
}

void thumbnails(benchmark::State& state) {
  const std::vector<std::string> paths =
      frames(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 8);
  for (auto _ : state) decodeAll(paths);
  state.counters["thumbnails/s"] =
      benchmark::Counter(double(paths.size()) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(thumbnails)->Args({1920, 1080})->Args({4000, 3000})->Unit(benchmark::kMillisecond)->UseRealTime();

void fill256Cells(benchmark::State& state) {
  const std::vector<std::string> some = frames(1920, 1080, 16);
  std::vector<std::string> paths;
  for (int i = 0; i < 256; ++i) paths.push_back(some[i % some.size()]);
  for (auto _ : state) decodeAll(paths);
}
BENCHMARK(fill256Cells)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
