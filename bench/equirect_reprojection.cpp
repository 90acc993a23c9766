// Re-projection of a 5760 x 2880 equirectangular picture into the default views (six around the
// horizon, 1400 x 1400, 90 degrees), in views per second.

#include "core/project.h"
#include "ingest/equirect_reprojection.h"
#include "ingest/frame_extractor.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

// The picture is noise from a linear congruential generator with a fixed seed, so each run
// re-projects the same bytes.
vesk::gs::RGB8Image panorama() {
  vesk::gs::RGB8Image image;
  image.width = 5760;
  image.height = 2880;
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  std::uint32_t state = 12345;
  for (std::uint8_t& byte : image.pixels) {
    state = state * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return image;
}

void DefaultViewsOf360Photo(benchmark::State& state) {
  // Static, since the library may call this function several times while it settles the iteration
  // count; the picture is then built once.
  static const vesk::gs::RGB8Image picture = panorama();
  const vesk::IngestSettings settings;
  const std::vector<vesk::SphereView> views = vesk::viewNames(settings);
  for (auto _ : state) {
    for (const vesk::SphereView& view : views) {
      vesk::gs::RGB8Image out = vesk::reprojectEquirect(
          picture, vesk::yawPitchRotation(view.yaw, view.pitch), settings.viewResolution,
          settings.fieldOfView);
      // Keeps the compiler from dropping a view whose pixels nobody reads.
      benchmark::DoNotOptimize(out.pixels.data());
    }
  }
  // Six views over 10 iterations count as 60, divided by wall time because of UseRealTime.
  state.counters["views/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * views.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(DefaultViewsOf360Photo)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
