/*
 * Tests the CPU models that serve as a yardstick for the GPU renderer: a plain reference
 * projection and image, an L1 loss that can replay its recorded splat lists, and a tiled model
 * that works in stages. In the tiled model projectTiled gives splats and key counts, binTiles
 * sorts them into tiles, and rasterizeTiled composites them; renderTiled does the whole in one
 * call. Most scenes hold one to three splats placed by hand through axisCamera and makeModel, so
 * the expected values can be worked out on paper. The larger synthetic scenes compare one model
 * with the other.
 */
#include "selfcheck/reference_renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace vesk {
namespace {

// With focal length 50, a point (x, y, z) lands at 50x/z + width/2 and 50y/z + height/2, and a
// point on the z axis lands in the middle of the image.
gs::ViewCamera axisCamera(int width, int height) {
  gs::ViewCamera camera;
  camera.width = width;
  camera.height = height;
  camera.fx = camera.fy = 50.0f;
  camera.cx = width / 2.0f;
  camera.cy = height / 2.0f;
  return camera;  // identity pose: world = camera space
}

// Scale and opacity are given as the model stores them, as a logarithm and a logit. The defaults
// mean a radius of 0.2, an opacity of 0.5 and, with dc at 0, a mid-grey of 0.5.
struct SplatSpec {
  float x, y, z;
  float logScale = std::log(0.2f);
  float logit = 0.0f;
  float dc = 0.0f;
};

// Uses one scale for the three axes and one dc value for the three channels, so these splats are
// round and grey.
gs::SplatParams makeModel(const std::vector<SplatSpec>& specs) {
  gs::SplatParams model;
  model.resize(static_cast<std::int64_t>(specs.size()));
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const SplatSpec& s = specs[i];
    model.means()[3 * i] = s.x;
    model.means()[3 * i + 1] = s.y;
    model.means()[3 * i + 2] = s.z;
    for (int a = 0; a < 3; ++a) {
      model.scales()[3 * i + a] = s.logScale;
      model.shDc()[3 * i + a] = s.dc;
    }
    // The first component is the scalar part, so 1 is the identity rotation.
    model.quats()[4 * i] = 1.0f;
    model.opacity()[i] = s.logit;
  }
  return model;
}

TEST(ReferenceRenderer, ProjectsAnIsotropicSplatOnTheAxis) {
  // Standard deviation 0.2 at depth 4 seen with f = 50: 2.5 px, so the 2D variance is
  // 2.5² + 0.3 (the dilation) in both axes.
  const gs::ViewCamera camera = axisCamera(64, 48);
  // The dc of 1 gives the colour 0.5 + 0.2821 = 0.7821 in each channel.
  gs::SplatParams model = makeModel({{0, 0, 4, std::log(0.2f), 0.0f, 1.0f}});
  const double variance = 6.25 + 0.3;

  const std::vector<ReferenceSplat> ref = projectReference(model, camera, 0);
  ASSERT_EQ(ref.size(), 1u);
  EXPECT_TRUE(ref[0].valid);
  EXPECT_NEAR(ref[0].x, 32.0, 1e-9);
  EXPECT_NEAR(ref[0].y, 24.0, 1e-9);
  EXPECT_NEAR(ref[0].depth, 4.0, 1e-9);
  // The conic is the inverse of the 2D covariance: 1 / 6.55 = 0.1527 on the diagonal, and 0 off it
  // because the splat is round.
  EXPECT_NEAR(ref[0].a, 1 / variance, 1e-6);
  EXPECT_NEAR(ref[0].b, 0.0, 1e-12);
  EXPECT_NEAR(ref[0].c, 1 / variance, 1e-6);
  EXPECT_NEAR(ref[0].opacity, 0.5, 1e-12);
  EXPECT_NEAR(ref[0].colour[0], 0.5 + 0.28209479177387814, 1e-12);

  const TiledProjection tiled = projectTiled(model, camera, 0);
  EXPECT_EQ(tiled.valid[0], 1);
  EXPECT_NEAR(tiled.uv[0], 32.0f, 1e-5f);
  EXPECT_NEAR(tiled.conic[0], 1 / variance, 1e-5);
  EXPECT_NEAR(tiled.conic[2], 1 / variance, 1e-5);
  EXPECT_NEAR(tiled.color[0], 0.5f + 0.2820948f, 1e-6f);
  // k = sqrt(2 ln(127.5)) = 3.11 standard deviations, so the 3-sigma radius bounds the extent.
  EXPECT_NEAR(tiled.rxy[0], 3 * std::sqrt(variance), 1e-4);
  EXPECT_NEAR(tiled.rxy[1], 3 * std::sqrt(variance), 1e-4);
}

TEST(ReferenceRenderer, TiledModelMatchesThePlainReferenceImage) {
  // Two independent forward models must agree as closely as the GPU check demands.
  for (int degree : {0, 3}) {
    SCOPED_TRACE(degree);
    // A 120 by 90 view has 32,400 channel values, so fewer than 162 of them may differ by more
    // than 2e-3.
    const SyntheticScene scene = makeSyntheticScene(800, 120, 90, 7 + degree);
    const std::vector<float> plain = renderReferenceImage(scene, degree);
    const TiledFrame tiled = renderTiled(scene.model, scene.camera, degree, {0, 0, 0});
    ASSERT_EQ(plain.size(), tiled.rgb.size());
    double sum = 0, mean = 0;
    std::size_t over = 0;
    for (std::size_t i = 0; i < plain.size(); ++i) {
      const double d = std::abs(plain[i] - tiled.rgb[i]);
      sum += d;
      mean += plain[i];
      over += d > 2e-3;
    }
    EXPECT_LT(sum / plain.size(), 1e-4);
    EXPECT_LT(over, plain.size() / 200);
    // Two black images would agree perfectly; this rules that out.
    EXPECT_GT(mean / plain.size(), 0.05);  // the scene covers the view
  }
}

TEST(ReferenceRenderer, DegreeZeroIgnoresHigherCoefficients) {
  SyntheticScene scene = makeSyntheticScene(20, 64, 48, 5);
  const std::vector<ReferenceSplat> before = projectReference(scene.model, scene.camera, 0);
  // Loud values in the higher bands must leave the degree 0 colours exactly equal, not just close.
  // The degree 3 projection below shows that the same values do count once the degree allows them.
  for (float& v : scene.model.shRest()) v = 3.0f;
  const std::vector<ReferenceSplat> after = projectReference(scene.model, scene.camera, 0);
  for (std::size_t i = 0; i < before.size(); ++i)
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(before[i].colour[c], after[i].colour[c]);
      // The colour is clamped below at 0 but not above at 1, as the formula shows.
      EXPECT_EQ(before[i].colour[c],
                std::max(0.0, 0.28209479177387814 * scene.model.shDc()[3 * i + c] + 0.5));
    }
  const std::vector<ReferenceSplat> degree3 = projectReference(scene.model, scene.camera, 3);
  EXPECT_NE(degree3[0].colour[0], after[0].colour[0]);
}

TEST(ReferenceL1Loss, ReplayRepeatsTheRecordingAndFreezesTheCutoff) {
  const SyntheticScene scene = makeSyntheticScene(60, 64, 48, 99);
  const gs::RGB8Image truth = makeTestImage(64, 48);
  for (const std::array<double, 3>& background :
       {std::array<double, 3>{0, 0, 0}, std::array<double, 3>{0.2, 0.5, 0.8}}) {
    PixelLists lists;
    // The last argument chooses the mode: true fills the lists, one per pixel, and false reuses
    // them. A replay therefore needs lists recorded earlier for the same camera.
    const double recorded = referenceL1Loss(scene.model, scene.camera, 2, truth, background, lists, true);
    ASSERT_EQ(lists.size(), 64u * 48u);
    EXPECT_GT(recorded, 0.0);
    // Exact equality is meant, since with unchanged parameters a replay does the same sums over
    // the same splats.
    EXPECT_EQ(referenceL1Loss(scene.model, scene.camera, 2, truth, background, lists, false), recorded);
  }

  // A faint splat recorded above the 1/255 cutoff keeps counting in a replay after it has been
  // pushed below it; a fresh recording drops it.
  const gs::ViewCamera camera = axisCamera(8, 8);
  // The logit stands for an opacity of 0.01, above the cutoff of 1/255 = 0.0039. The change below
  // takes it to 0.002, under the cutoff. Freezing the choice of splats keeps the loss smooth, so a
  // finite difference across the cutoff does not jump.
  gs::SplatParams model = makeModel({{0, 0, 4, std::log(0.2f), std::log(0.01f / 0.99f), 2.0f}});
  // Against a black truth the loss is just the mean light rendered, so a loss of 0 means that no
  // splat was drawn.
  gs::RGB8Image black{8, 8, std::vector<std::uint8_t>(8 * 8 * 3, 0)};
  PixelLists lists;
  const double bright = referenceL1Loss(model, camera, 0, black, {0, 0, 0}, lists, true);
  model.opacity()[0] = std::log(0.002f / 0.998f);
  const double replayed = referenceL1Loss(model, camera, 0, black, {0, 0, 0}, lists, false);
  PixelLists fresh;
  const double rerecorded = referenceL1Loss(model, camera, 0, black, {0, 0, 0}, fresh, true);
  EXPECT_GT(bright, replayed);
  EXPECT_GT(replayed, 0.0);
  EXPECT_EQ(rerecorded, 0.0);
}

TEST(ReferenceL1Loss, BackgroundShowsWhereNothingCovers) {
  const gs::ViewCamera camera = axisCamera(4, 2);
  gs::RGB8Image truth{4, 2, std::vector<std::uint8_t>(4 * 2 * 3, 51)};  // 0.2
  gs::SplatParams empty;
  PixelLists lists;
  // With no splats the image is the background. Against black the error is 0.2 in each channel;
  // against (0.2, 0.5, 0.8) the errors are 0, 0.3 and 0.6, whose mean is 0.3.
  EXPECT_NEAR(referenceL1Loss(empty, camera, 0, truth, {0, 0, 0}, lists, true), 0.2, 1e-12);
  EXPECT_NEAR(referenceL1Loss(empty, camera, 0, truth, {0.2, 0.5, 0.8}, lists, true), 0.3, 1e-12);
}

TEST(TiledModel, VisibilityRules) {
  const gs::ViewCamera camera = axisCamera(64, 48);
  struct Case {
    const char* what;
    SplatSpec splat;
    bool visible;
  };
  // Apart from the first, each case breaks one rule. A radius of 20 at depth 4 is 250 px, so 3
  // sigma is 750 px in a 64 px view. The faint logit is an opacity of 0.9/255, just under 1/255.
  // The point at x = 10 lands at pixel 157 with a reach of under 8 px.
  const Case cases[] = {
      {"in front", {0, 0, 4}, true},
      {"behind the camera", {0, 0, -1}, false},
      {"at the near plane", {0, 0, 0.01f}, false},
      {"3-sigma radius beyond twice the view", {0, 0, 4, std::log(20.0f)}, false},
      {"opacity at most 1/255", {0, 0, 4, std::log(0.2f), std::log(0.9f / 254.1f)}, false},
      {"outside the view", {10, 0, 4}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const gs::SplatParams model = makeModel({c.splat});
    const TiledProjection p = projectTiled(model, camera, 0);
    EXPECT_EQ(p.valid[0] != 0, c.visible);
    // A splat that is not visible must claim no tiles, or it would still add keys to the bins.
    EXPECT_EQ(p.counts[0] > 0, c.visible);
    EXPECT_TRUE(std::isfinite(p.uv[0]));  // written whether visible or not
    EXPECT_EQ(p.keyCount, p.counts[0]);
  }
}

TEST(TiledModel, TileGridAndBorders) {
  struct Case { int width, height; std::size_t tiles; };
  // Tiles are 16 px wide and high, and a part tile counts as a whole: 17 by 16 needs 2 by 1 tiles,
  // and 64 by 48 needs 4 by 3.
  for (const Case& c : {Case{1, 1, 1}, Case{17, 16, 2}, Case{64, 48, 12}}) {
    SCOPED_TRACE(c.width);
    const gs::SplatParams model = makeModel({{0, 0, 4}});
    const gs::ViewCamera camera = axisCamera(c.width, c.height);
    const TiledProjection p = projectTiled(model, camera, 0);
    const TileBins bins = binTiles(p, camera);
    // There is one more offset than tiles: tile t owns the entries from offsets[t] up to offsets[t
    // + 1], and the last offset is the total.
    ASSERT_EQ(bins.offsets.size(), c.tiles + 1);
    EXPECT_EQ(static_cast<std::uint64_t>(bins.offsets.back()), p.keyCount);
    EXPECT_EQ(bins.keys.size(), p.keyCount);
  }

  // A splat on the top-left corner only gets tiles inside the image, front to back per tile.
  const gs::ViewCamera camera = axisCamera(64, 48);
  // Centres on pixel (0, 0) at depth 5 and on pixel (4, 4) at depth 4.
  const gs::SplatParams model = makeModel({{-3.2f, -2.4f, 5, std::log(0.3f), 2.0f},
                                           {-2.24f, -1.6f, 4, std::log(0.3f), 2.0f}});
  const TiledProjection p = projectTiled(model, camera, 0);
  const TileBins bins = binTiles(p, camera);
  ASSERT_GT(bins.keys.size(), 0u);
  EXPECT_TRUE(std::is_sorted(bins.keys.begin(), bins.keys.end()));
  // The 64 by 48 image has tiles 0 to 11; a key of 12 or more would belong to a tile outside it.
  for (std::uint32_t key : bins.keys) EXPECT_LT(key, 12u);
  EXPECT_EQ(bins.keys.front(), 0u);
  EXPECT_EQ(bins.ids[0], 1u);  // tile 0 holds the nearer splat first
  EXPECT_EQ(bins.ids[1], 0u);
}

TEST(TiledModel, CompositingCapsFinishesAndAddsBackground) {
  gs::ViewCamera camera = axisCamera(32, 32);
  // Half a pixel off the middle puts the splat's peak exactly on a pixel centre, where its falloff
  // is 1 and alpha equals the opacity.
  camera.cx = camera.cy = 16.5f;  // the axis through the centre of pixel (16, 16)
  // One opaque splat: alpha stops at 0.999. Three stacked: the second takes T below 1e-4 and the
  // third is never reached.
  const gs::SplatParams one = makeModel({{0, 0, 4, std::log(0.5f), 20.0f, 1.0f}});
  // Row 16, column 16 in a 32 px wide image, which is index 528.
  const std::size_t centre = 16 * 32 + 16;
  const TiledFrame single = renderTiled(one, camera, 0, {0, 0, 0});
  EXPECT_NEAR(single.alpha[centre], 0.999f, 1e-6f);
  EXPECT_NEAR(single.transmittance[centre], 0.001f, 1e-6f);

  const gs::SplatParams stack = makeModel({{0, 0, 4, std::log(0.5f), 20.0f, 1.0f},
                                           {0, 0, 5, std::log(0.5f), 20.0f, -1.0f},
                                           {0, 0, 6, std::log(0.5f), 20.0f, 3.0f}});
  const TiledProjection p = projectTiled(stack, camera, 0);
  const TileBins bins = binTiles(p, camera);
  const TiledFrame frame = rasterizeTiled(p, bins, camera, {0.2f, 0.5f, 0.8f});
  const std::size_t tile = 1 * 2 + 1;  // pixel (16, 16)
  // After one splat T is 0.001 and after two 0.000001, which is below 1e-4. The stop index is
  // therefore two past the tile's first entry.
  EXPECT_EQ(frame.stopIndex[centre], bins.offsets[tile] + 2);
  EXPECT_LT(frame.transmittance[centre], 1e-4f);
  // Front to back: the first splat gives 0.999 of 0.782, and the second gives 0.999 of 0.218
  // through the 0.001 of light left.
  const float expected = 0.999f * (0.5f + 0.2820948f) + 0.001f * 0.999f * (0.5f - 0.2820948f);
  EXPECT_NEAR(frame.rgb[3 * centre], expected + (1 - frame.alpha[centre]) * 0.2f, 1e-5f);
  // A corner pixel no splat reaches shows the background exactly.
  EXPECT_EQ(frame.alpha[0], 0.0f);
  EXPECT_EQ(frame.transmittance[0], 1.0f);
  // When nothing is reached the stop index stays at the start of the tile's entries.
  EXPECT_EQ(frame.stopIndex[0], bins.offsets[0]);
  EXPECT_FLOAT_EQ(frame.rgb[0], 0.2f);
  EXPECT_FLOAT_EQ(frame.rgb[2], 0.8f);

  // A sky of only its first coefficient is one colour in every direction.
  std::vector<float> sky(48, 0.0f);
  // Only red gets a coefficient, so green stays at 0.5; that also shows the three channels lie
  // next to each other within a coefficient.
  sky[0] = 1.0f;
  const TiledFrame skyFrame = rasterizeTiled(p, bins, camera, {0, 0, 0}, &sky);
  ASSERT_EQ(skyFrame.sky.size(), 3u * 32 * 32);
  EXPECT_FLOAT_EQ(skyFrame.sky[0], 0.5f + 0.2820948f);
  EXPECT_FLOAT_EQ(skyFrame.sky[1], 0.5f);
  EXPECT_FLOAT_EQ(skyFrame.rgb[0], 0.5f + 0.2820948f);
}

TEST(TiledModel, FilterWidensScalesAndKeepsTheIntegratedWeight) {
  const gs::ViewCamera camera = axisCamera(64, 48);
  const gs::SplatParams model = makeModel({{0, 0, 4, std::log(0.01f), 1.0f}});
  const TiledProjection plain = projectTiled(model, camera, 0);
  // A filter of 0 must give bit-identical scales and opacities, so that passing one changes
  // nothing until it has a size.
  const std::vector<float> none{0.0f};
  const TiledProjection zero = projectTiled(model, camera, 0, &none);
  EXPECT_EQ(zero.scales, plain.scales);
  EXPECT_EQ(zero.opacity, plain.opacity);

  const std::vector<float> wide{1.0f};
  const TiledProjection filtered = projectTiled(model, camera, 0, &wide);
  // The scale 0.01 widens to sqrt(0.0001 + 1) = 1.00005. The opacity is multiplied by the ratio of
  // old to new scale once per axis, about 0.01 cubed, which takes 0.731 down to roughly 7.3e-7.
  // That is why the tolerance is as small as 1e-9.
  const float s = 0.01f, f = 1.0f, widened = std::sqrt(s * s + f * f);
  EXPECT_NEAR(filtered.scales[0], 1.0f, 1e-4f);
  EXPECT_NEAR(filtered.opacity[0], plain.opacity[0] * std::pow(s / widened, 3.0f), 1e-9f);
}

TEST(TiledModel, PacksRedInTheLowestByteAndWeightsTheLookOffsetByAlpha) {
  // The bytes from the top are alpha, blue, green and red. Alpha is always 255 here, and 0.5
  // becomes 127.5, which rounds up to 0x80.
  EXPECT_EQ(packRgba8(1.0f, 0.5f, 0.0f), 0xFF0080FFu);
  // Values outside 0 to 1 are clamped: -1 gives 0 and 2 gives 255.
  EXPECT_EQ(packRgba8(-1.0f, 2.0f, 0.0f), 0xFF00FF00u);
  TiledFrame frame;
  // Two pixels of the same colour that differ only in alpha, so a difference after grading can
  // come only from the weight on the offset.
  frame.rgb = {0.2f, 0.4f, 0.6f, 0.2f, 0.4f, 0.6f};
  frame.alpha = {0.0f, 1.0f};
  const gs::SceneLook offset = gs::SceneLook::fromGainOffset({1, 1, 1}, {0.2f, 0.2f, 0.2f});
  const std::vector<std::uint32_t> graded = packFrame(frame, &offset);
  EXPECT_EQ(graded[0], packRgba8(0.2f, 0.4f, 0.6f));  // alpha 0: no offset
  EXPECT_EQ(graded[1], packRgba8(0.4f, 0.6f, 0.8f));
  const gs::SceneLook identity;
  // A look that changes nothing has to match having no look at all, bit for bit.
  EXPECT_EQ(packFrame(frame, &identity), packFrame(frame, nullptr));
}

TEST(TiledModel, MeshDepthFindsTheSurfaceWhereHalfTheLightIsGone) {
  gs::ViewCamera camera = axisCamera(32, 32);
  camera.cx = camera.cy = 16.5f;
  struct Case {
    const char* what;
    float logit;
    float centreDepth;
    float centreCoverage;
  };
  // The opaque splat leaves 0.001 of the light, so the halfway point falls on it at depth 4. The
  // faint one takes only 0.3, half is never reached and the depth stays 0, while coverage still
  // reports the 0.3.
  for (const Case& c : {Case{"opaque", 20.0f, 4.0f, 0.999f}, Case{"faint", std::log(0.3f / 0.7f), 0.0f, 0.3f}}) {
    SCOPED_TRACE(c.what);
    const gs::SplatParams model = makeModel({{0, 0, 4, std::log(0.5f), c.logit}});
    const TiledProjection p = projectTiled(model, camera, 0);
    const TiledMeshDepth mesh = rasterizeMeshDepthTiled(model, p, binTiles(p, camera), camera);
    // One splat takes nine prepared values, and the last is an entry of its inverse covariance: 1
    // / 0.25 = 4.
    ASSERT_EQ(mesh.prepared.size(), 9u);
    EXPECT_NEAR(mesh.prepared[8], 4.0f, 1e-5f);  // P22 = 1 / 0.5²
    const std::size_t centre = 16 * 32 + 16;
    EXPECT_NEAR(mesh.depth[centre], c.centreDepth, 1e-4f);
    EXPECT_NEAR(mesh.coverage[centre], c.centreCoverage, 1e-5f);
    // A pixel the splat does not reach has depth 0, the same value as one without enough light
    // taken, so 0 means no surface and not a surface at the camera.
    EXPECT_EQ(mesh.depth[0], 0.0f);
  }
}

}  // namespace
}  // namespace vesk
