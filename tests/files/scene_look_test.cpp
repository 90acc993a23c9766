/*
 * Checks a colour transform made of a 3x3 matrix m and an offset o: how it is built from grading
 * controls, combined, inverted, and applied to splat coefficients, sky coefficients and 8-bit
 * pixels. The tests build looks with the static builders, join them with compose and undo them
 * with inverse, so a round trip shows that the two agree. The last test works one level up, from
 * the sliders in TrainingSettings to the finished look and its text description.
 */
#include "files/scene_look.h"

#include "core/project.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vesk::gs {
namespace {

// The tolerance is absolute, and a failure names the entry, so a swapped row or channel can be
// told from rounding.
void expectLookNear(const SceneLook& a, const SceneLook& b, float tolerance) {
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(a.m[i], b.m[i], tolerance) << "m" << i;
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a.o[i], b.o[i], tolerance) << "o" << i;
}

TEST(SceneLook, BuildersGiveTheirGainsAndOffsets) {
  struct Case {
    const char* what;
    SceneLook look;
    std::array<float, 3> diagonal;
    float offset;
  };
  // One stop of exposure gives a gain of 2^(1/2.2) = 1.37035, not 2. Contrast leaves the value
  // 0.46 where it is, so its offset is 0.46 * (1 - gain): -0.46 for gain 2 and 0.23 for gain 0.5.
  // An amount of 5 must give the same look as 1.
  for (const Case& c : {
           Case{"exposure +1", SceneLook::exposure(1), {1.3703509f, 1.3703509f, 1.3703509f}, 0},
           Case{"contrast +100%", SceneLook::contrast(1), {2, 2, 2}, -0.46f},
           Case{"contrast -100%", SceneLook::contrast(-1), {0.5f, 0.5f, 0.5f}, 0.23f},
           Case{"contrast clamped", SceneLook::contrast(5), {2, 2, 2}, -0.46f},
           Case{"white balance 0", SceneLook::whiteBalance(0, 0), {1, 1, 1}, 0},
       }) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 3; ++i) {
      // The matrix is stored row by row, so 4 * i picks its diagonal entries 0, 4 and 8.
      EXPECT_NEAR(c.look.m[4 * i], c.diagonal[i], 1e-5f);
      EXPECT_NEAR(c.look.o[i], c.offset, 1e-6f);
    }
    EXPECT_EQ(c.look.m[1], 0.0f);
    EXPECT_EQ(c.look.m[5], 0.0f);
  }
  // Warm raises red and lowers blue; a positive tint lowers green.
  const SceneLook warm = SceneLook::whiteBalance(0.5, 0.3);
  EXPECT_GT(warm.m[0], 1.0f);
  EXPECT_LT(warm.m[8], 1.0f);
  EXPECT_LT(warm.m[4], SceneLook::whiteBalance(0.5, 0).m[4]);
}

TEST(SceneLook, BlackAndWhiteIsSingularButItsInverseIsFinite) {
  const SceneLook grey = SceneLook::saturation(-1);
  // At -1 the three rows are the same Rec. 709 luma weights, so red, green and blue all become one
  // grey value. Equal rows make the determinant 0. The weights sum to 1, which leaves a grey input
  // as it was.
  for (int row = 0; row < 3; ++row) {
    EXPECT_NEAR(grey.m[3 * row], 0.2126f, 1e-7f);
    EXPECT_NEAR(grey.m[3 * row + 1], 0.7152f, 1e-7f);
    EXPECT_NEAR(grey.m[3 * row + 2], 0.0722f, 1e-7f);
  }
  EXPECT_FALSE(SceneLook::isInvertible(grey));
  // No true inverse exists here, so the result has to be finite but cannot undo the look. Code
  // that needs a real undo must ask isInvertible first.
  const SceneLook inverse = SceneLook::inverse(grey);
  for (float v : inverse.m) EXPECT_TRUE(std::isfinite(v));
  EXPECT_TRUE(SceneLook::isInvertible(SceneLook::saturation(0.5)));
}

TEST(SceneLook, ComposeWithTheInverseIsTheIdentity) {
  SceneLook a = SceneLook::compose(SceneLook::whiteBalance(0.3, -0.2), SceneLook::contrast(0.4));
  a = SceneLook::compose(a, SceneLook::saturation(0.6));
  // Three different offsets make the round trip fail if the inverse mixes up channels or forgets
  // to pass the offset through the inverted matrix.
  a.o = {0.05f, -0.1f, 0.2f};
  expectLookNear(SceneLook::compose(a, SceneLook::inverse(a)), SceneLook{}, 1e-5f);
  expectLookNear(SceneLook::compose(SceneLook::inverse(a), a), SceneLook{}, 1e-5f);
  // Order: a first, then b. Exposure after an offset scales the offset too.
  const SceneLook shift = SceneLook::fromGainOffset({1, 1, 1}, {0.1f, 0.1f, 0.1f});
  const SceneLook doubled = SceneLook::fromGainOffset({2, 2, 2}, {0, 0, 0});
  // Shift then double is (x + 0.1) * 2 = 2x + 0.2; double then shift is 2x + 0.1.
  EXPECT_FLOAT_EQ(SceneLook::compose(shift, doubled).o[0], 0.2f);
  EXPECT_FLOAT_EQ(SceneLook::compose(doubled, shift).o[0], 0.1f);
}

TEST(SceneLook, SplatsAndSkyRoundTripThroughTheInverse) {
  SplatParams params;
  params.resize(2);
  for (std::size_t i = 0; i < params.shDc().size(); ++i) params.shDc()[i] = 0.3f * i - 0.7f;
  for (std::size_t i = 0; i < params.shRest().size(); ++i) params.shRest()[i] = 0.01f * (i % 13) - 0.05f;
  const SplatParams original = params;
  // Saturation mixes the channels and contrast adds an offset, so this look exercises both the
  // matrix and the offset.
  const SceneLook look = SceneLook::compose(SceneLook::saturation(0.4), SceneLook::contrast(0.3));

  SceneLook::applyToSplats(look, params);
  EXPECT_NE(params.shDc(), original.shDc());
  // The base colour goes through the whole look.
  const float c0 = 0.5f + kShC0 * original.shDc()[0];
  // A base coefficient dc stands for the colour 0.5 + kShC0 * dc. The look acts on that colour, so
  // the 0.5 must be added before the matrix and taken off again afterwards.
  const float expected = look.m[0] * c0 + look.m[1] * (0.5f + kShC0 * original.shDc()[1]) +
                         look.m[2] * (0.5f + kShC0 * original.shDc()[2]) + look.o[0];
  EXPECT_NEAR(0.5f + kShC0 * params.shDc()[0], expected, 1e-6f);
  SceneLook::applyToSplats(SceneLook::inverse(look), params);
  for (int g : {4, 5})
    for (std::size_t i = 0; i < params.groups[g].size(); ++i)
      EXPECT_NEAR(params.groups[g][i], original.groups[g][i], 1e-5f) << g << "/" << i;

  std::vector<float> sky(48);
  for (int i = 0; i < 48; ++i) sky[i] = 0.02f * i - 0.3f;
  const std::vector<float> graded = SceneLook::applyToSky(look, sky);
  EXPECT_NE(graded, sky);
  const std::vector<float> back = SceneLook::applyToSky(SceneLook::inverse(look), graded);
  for (int i = 0; i < 48; ++i) EXPECT_NEAR(back[i], sky[i], 1e-5f) << i;
  // A sky is 16 coefficients for 3 channels, 48 numbers. Any other size tried here must come back
  // unchanged, not partly graded.
  for (std::size_t size : {47u, 49u}) {
    const std::vector<float> odd(size, 0.25f);
    EXPECT_EQ(SceneLook::applyToSky(look, odd), odd) << size;
  }
}

TEST(SceneLook, TexturePixelsWeightTheOffsetByAlpha) {
  SceneLook look = SceneLook::fromGainOffset({0.5f, 1, 1}, {0.2f, 0.2f, 0.2f});
  // Pixels are four bytes with alpha last. At alpha 0 the offset vanishes and only the gain acts:
  // 200 * 0.5 = 100. At alpha 255 it counts in full, 0.2 * 255 = 51: red 100 + 51 = 151, green 100
  // + 51 = 151, blue 250 + 51 clamped to 255. The odd last byte is no whole pixel and stays 7.
  std::vector<std::uint8_t> pixels{200, 100, 250, 0, 200, 100, 250, 255, 7};
  SceneLook::applyToRgb8(look, pixels);
  const std::vector<std::uint8_t> expected{100, 100, 250, 0, 151, 151, 255, 255, 7};
  EXPECT_EQ(pixels, expected);
  std::vector<std::uint8_t> same{1, 2, 3, 4};
  SceneLook::applyToRgb8(SceneLook{}, same);
  EXPECT_EQ(same, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(LookFromGrading, BuildsAndDescribesTheGrading) {
  struct Case {
    double exposure, temperature, tint, contrast, saturation;
    const char* photo;
    const char* description;
  };
  const std::map<std::string, SceneLook> photos{{"a.jpg", SceneLook::fromGainOffset({1.2f, 1, 0.9f}, {0, 0, 0})}};
  // Controls at zero are left out of the text. It reports the slider as set, so an exposure of 3
  // reads +3.00 EV although the look itself stops at 2, as checked below.
  for (const Case& c : {
           Case{0, 0, 0, 0, 0, "", ""},
           Case{3, 0, 0, 0, 0, "", "+3.00 EV"},
           Case{0, -50, 20, 0, 0, "", "temperature -50, tint +20"},
           Case{0.5, 0, 0, 10, -30, "b.jpg", "+0.50 EV, contrast +10, saturation -30, colour of b.jpg"},
       }) {
    SCOPED_TRACE(c.description);
    TrainingSettings settings;
    settings.sceneExposure = c.exposure;
    settings.sceneTemperature = c.temperature;
    settings.sceneTint = c.tint;
    settings.sceneContrast = c.contrast;
    settings.sceneSaturation = c.saturation;
    EXPECT_EQ(lookDescription(settings, c.photo), c.description);
  }

  TrainingSettings settings;
  EXPECT_TRUE(SceneLook::isIdentity(lookFromGrading(settings, photos)));
  // A photo without an entry in the map counts as no colour match and is not an error.
  settings.sceneMatchPhoto = "missing.jpg";
  EXPECT_TRUE(SceneLook::isIdentity(lookFromGrading(settings, photos)));
  settings.sceneMatchPhoto = "a.jpg";
  EXPECT_EQ(lookFromGrading(settings, photos), photos.at("a.jpg"));
  settings.sceneMatchPhoto.clear();
  settings.sceneExposure = 3;
  TrainingSettings two;
  two.sceneExposure = 2;
  EXPECT_EQ(lookFromGrading(settings, photos), lookFromGrading(two, photos));
  EXPECT_EQ(lookFromGrading(two, photos), SceneLook::exposure(2));
}

}  // namespace
}  // namespace vesk::gs
