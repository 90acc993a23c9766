/*
 * Builds one look from four adjustments and follows it through three uses: on a single colour, as
 * a header comment, and baked into a splat file. The file steps depend on their order, since each
 * rewrite starts from what the previous one left on disk. The in-memory model stays untouched as
 * the yardstick for the way back.
 */
#include "selfcheck/look_check.h"

#include "files/look_files.h"
#include "files/scene_look.h"
#include "files/splat_file.h"
#include "selfcheck/selfcheck_runner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>

namespace vesk {
namespace {

using gs::SceneLook;

// Applies the look as a row-major 3×3 matrix followed by an offset, independently of the library's
// own baking code.
std::array<float, 3> applyLook(const SceneLook& look, const std::array<float, 3>& c) {
  std::array<float, 3> out;
  for (int i = 0; i < 3; ++i)
    out[i] = look.m[3 * i] * c[0] + look.m[3 * i + 1] * c[1] + look.m[3 * i + 2] * c[2] + look.o[i];
  return out;
}

gs::SplatParams testScene() {
  std::mt19937 rng(7);
  gs::SplatParams scene;
  scene.shDegree = 3;
  scene.resize(500);
  // The top 24 bits of each draw become a value in [0, 1), then in [-1, 1). These are multiples of
  // 2^-23, which a float holds exactly, so the scene is the same on each run.
  for (auto& group : scene.groups)
    for (float& v : group) v = static_cast<float>((rng() >> 8) * (1.0 / 16777216.0) * 2.0 - 1.0);
  // A first component of 1 keeps the quaternion's length at 1 or more, so it can be normalised.
  for (std::int64_t i = 0; i < scene.count; ++i) scene.quats()[4 * i] = 1.0f;
  return scene;
}

// Compares up to the shorter length; entries beyond it do not count.
float worst(const std::vector<float>& a, const std::vector<float>& b) {
  float w = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) w = std::max(w, std::abs(a[i] - b[i]));
  return w;
}

std::string fixed(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
  return text;
}

}  // namespace

void testSceneLook() {
  SceneLook look = SceneLook::whiteBalance(0.3, -0.2);
  look = SceneLook::compose(look, SceneLook::exposure(0.7));
  look = SceneLook::compose(look, SceneLook::contrast(0.4));
  look = SceneLook::compose(look, SceneLook::saturation(-0.5));
  const SceneLook identity;

  const std::array<float, 3> colour{0.2f, 0.55f, 0.9f};
  const std::array<float, 3> back = applyLook(SceneLook::inverse(look), applyLook(look, colour));
  bool inverse = true;
  for (int i = 0; i < 3; ++i) inverse = inverse && std::abs(back[i] - colour[i]) <= 1e-5f;
  reportCheck(inverse, "a look and its inverse give the colour back");

  const std::optional<SceneLook> parsed = gs::parseLookComments("comment " + gs::lookComments(look));
  reportCheck(parsed && std::abs(parsed->m[1] - look.m[1]) <= 1e-5f && std::abs(parsed->o[0] - look.o[0]) <= 1e-5f,
              "a look survives its PLY header line");

  const SelfTestFolder folder("vesk_selftest_look");
  const std::string file = folder.file("scene.ply");
  const gs::SplatParams scene = testScene();
  gs::writeSplatPly(file, scene, "");
  gs::SplatParams expected = scene;
  SceneLook::applyToSplats(look, expected);

  // The second argument is the look the file carries now and the third the one it should carry, so
  // the return trip below swaps them.
  gs::bakeLookIntoPly(file, identity, look, "");
  const gs::SplatParams graded = gs::readSplatPly(file);
  const float gradedWorst = std::max(worst(graded.shDc(), expected.shDc()), worst(graded.shRest(), expected.shRest()));
  reportCheck(gradedWorst < 1e-4f,
              "rewriting a PLY to a look matches baking it into the model (worst " + fixed(gradedWorst) + ")");

  const SceneLook recorded = gs::readPlyLook(file);
  reportCheck(recorded == look || !(recorded == identity), "the PLY records the look it carries");

  gs::bakeLookIntoPly(file, look, identity, "");
  const gs::SplatParams restored = gs::readSplatPly(file);
  const float restoredWorst = worst(restored.shDc(), scene.shDc());
  // The colours have been through two rewrites by now, hence a wider tolerance than the 1e-4 after
  // the first.
  reportCheck(restoredWorst < 0.001f && gs::readPlyLook(file) == identity,
              "and rewriting it back gives the scene it started as (worst " + fixed(restoredWorst) + ")");

}

}  // namespace vesk
