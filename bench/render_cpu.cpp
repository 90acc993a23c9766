// The CPU reference renderers at the size the forward check uses (3000 splats, 200 x 150).
#include "selfcheck/reference_renderer.h"
#include "selfcheck/synthetic_scene.h"

#include <benchmark/benchmark.h>

namespace {

// The scene is built before the loop, so only the rendering is timed; DoNotOptimize keeps the
// compiler from dropping a call whose image goes unused.
void plainReference(benchmark::State& state) {
  const vesk::SyntheticScene scene = vesk::makeSyntheticScene(static_cast<int>(state.range(0)), 200, 150, 7);
  for (auto _ : state) benchmark::DoNotOptimize(vesk::renderReferenceImage(scene, 3));
}
BENCHMARK(plainReference)->Arg(300)->Arg(3000)->Unit(benchmark::kMillisecond);

// Takes the same splat counts, image size and seed as plainReference, so the two timings can be
// compared directly.
void tiledReference(benchmark::State& state) {
  const vesk::SyntheticScene scene = vesk::makeSyntheticScene(static_cast<int>(state.range(0)), 200, 150, 7);
  for (auto _ : state) benchmark::DoNotOptimize(vesk::renderTiled(scene.model, scene.camera, 3, {0, 0, 0}));
}
BENCHMARK(tiledReference)->Arg(300)->Arg(3000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
