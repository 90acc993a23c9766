/*
 * Describes a colour change as a 3x3 matrix m followed by an offset o, and applies it to splat
 * colours, sky coefficients and 8-bit pixels. Small builders make one adjustment each, compose
 * chains them, and lookFromGrading uses both to turn the grading settings into a single look. In
 * spherical harmonics the offset goes into the constant term alone, since the other terms only
 * describe variation around it.
 */
#include "files/scene_look.h"

#include "core/project.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vesk::gs {
namespace {

constexpr float kLumaR = 0.2126f, kLumaG = 0.7152f, kLumaB = 0.0722f;

// Gives the matrix part only, with m stored row by row; callers add the offset where it belongs.
std::array<float, 3> applyMatrix(const SceneLook& look, float r, float g, float b) {
  const std::array<float, 9>& m = look.m;
  return {m[0] * r + m[1] * g + m[2] * b, m[3] * r + m[4] * g + m[5] * b, m[6] * r + m[7] * g + m[8] * b};
}

double determinant(const std::array<double, 9>& m) {
  return m[0] * (m[4] * m[8] - m[7] * m[5]) - m[1] * (m[8] * m[3] - m[6] * m[5]) +
         m[2] * (m[7] * m[3] - m[6] * m[4]);
}

std::array<double, 9> widened(const SceneLook& look) {
  std::array<double, 9> m;
  for (int i = 0; i < 9; ++i) m[i] = look.m[i];
  return m;
}

SceneLook diagonal(float r, float g, float b) {
  SceneLook look;
  look.m[0] = r;
  look.m[4] = g;
  look.m[8] = b;
  return look;
}

}  // namespace

// Relies on a default look being the one that changes nothing; the apply methods skip their work
// on this test.
bool SceneLook::isIdentity(const SceneLook& look) { return look == SceneLook{}; }

SceneLook SceneLook::exposure(double stops) {
  // Acts on values encoded with a 2.2 gamma: one stop gives a gain of about 1.37, which doubles
  // the light once decoded.
  const float g = static_cast<float>(std::pow(2.0, stops / 2.2));
  return diagonal(g, g, g);
}

SceneLook SceneLook::contrast(double amount) {
  const double a = std::clamp(amount, -1.0, 1.0);
  const float g = static_cast<float>(std::pow(2.0, a));
  SceneLook look = diagonal(g, g, g);
  // At amount 1 the gain is 2 and the offset -0.46, so 0.46 maps to 0.92 - 0.46 = 0.46 again.
  const float offset = (1.0f - g) * 0.46f;  // keeps the grey level 0.46 where it is
  look.o = {offset, offset, offset};
  return look;
}

SceneLook SceneLook::saturation(double amount) {
  const float k = static_cast<float>(std::clamp(amount, -1.0, 1.0) + 1.0);
  const float j = 1.0f - k;
  SceneLook look;
  // Each row sums to j + k = 1, so greys do not change. At k = 0 all rows are the luma weights and
  // the result is grey; at k = 1 the matrix is the identity.
  for (int row = 0; row < 3; ++row) {
    look.m[3 * row + 0] = j * kLumaR;
    look.m[3 * row + 1] = j * kLumaG;
    look.m[3 * row + 2] = j * kLumaB;
    look.m[3 * row + row] += k;
  }
  return look;
}

SceneLook SceneLook::whiteBalance(double temperature, double tint) {
  const double t = std::clamp(temperature, -1.0, 1.0), n = std::clamp(tint, -1.0, 1.0);
  const double r = std::pow(2.0, t), g = std::pow(2.0, -n), b = std::pow(2.0, -t);
  // Dividing by the luma keeps the brightness of white. Temperature 1 gives 2, 1 and 0.5 with luma
  // about 1.18, so red ends at (2 / 1.18)^(1 / 2.2), about 1.27. The power moves the gains from
  // linear light to encoded values.
  const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const double power = 0.45454545454545453;  // 1 / 2.2
  return diagonal(static_cast<float>(std::pow(r / luma, power)), static_cast<float>(std::pow(g / luma, power)),
                  static_cast<float>(std::pow(b / luma, power)));
}

SceneLook SceneLook::fromGainOffset(const std::array<float, 3>& gains, const std::array<float, 3>& offsets) {
  SceneLook look = diagonal(gains[0], gains[1], gains[2]);
  look.o = offsets;
  return look;
}

// Applies a first and then b: b(a(x)) = Mb·Ma·x + Mb·oa + ob. Swapping the arguments generally
// gives a different look.
SceneLook SceneLook::compose(const SceneLook& a, const SceneLook& b) {
  SceneLook out;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      double sum = 0;
      for (int k = 0; k < 3; ++k) sum += static_cast<double>(b.m[3 * r + k]) * a.m[3 * k + c];
      out.m[3 * r + c] = static_cast<float>(sum);
    }
  const std::array<float, 3> moved = applyMatrix(b, a.o[0], a.o[1], a.o[2]);
  for (int i = 0; i < 3; ++i) out.o[i] = moved[i] + b.o[i];
  return out;
}

SceneLook SceneLook::inverse(const SceneLook& look) {
  std::array<double, 9> m = widened(look);
  double det = determinant(m);
  // A nearly singular matrix is mixed with 0.1% of the identity to keep the division finite. Full
  // desaturation has determinant 0, which this raises to about 1e-6, so the result is then only an
  // approximate inverse.
  if (std::abs(det) < 1e-9) {
    for (double& v : m) v *= 0.999;
    m[0] += 0.001;
    m[4] += 0.001;
    m[8] += 0.001;
    det = determinant(m);
  }
  const std::array<double, 9> adjugate{
      m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
      m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
      m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
  SceneLook out;
  for (int i = 0; i < 9; ++i) out.m[i] = static_cast<float>(adjugate[i] / det);
  // Solving y = M·x + o for x gives M⁻¹·y - M⁻¹·o, hence the negated offset.
  const std::array<float, 3> moved = applyMatrix(out, look.o[0], look.o[1], look.o[2]);
  for (int i = 0; i < 3; ++i) out.o[i] = -moved[i];
  return out;
}

// The threshold is higher than the one in inverse, so a look that passes here is inverted without
// the mixing step.
bool SceneLook::isInvertible(const SceneLook& look) { return std::abs(determinant(widened(look))) > 1e-6; }

std::array<float, 3> SceneLook::applyToDc(const SceneLook& look, const std::array<float, 3>& dc) {
  std::array<float, 3> c;
  // The coefficient becomes a colour around mid grey, is mapped there with the offset, and is
  // turned back with the reverse steps.
  for (int i = 0; i < 3; ++i) c[i] = dc[i] * kShC0 + 0.5f;
  std::array<float, 3> out = applyMatrix(look, c[0], c[1], c[2]);
  for (int i = 0; i < 3; ++i) out[i] = (out[i] + look.o[i] - 0.5f) / kShC0;
  return out;
}

void SceneLook::applyToSplats(const SceneLook& look, SplatParams& params) {
  if (isIdentity(look)) return;
  std::vector<float>& dc = params.shDc();
  std::vector<float>& rest = params.shRest();
  // The shorter of the two arrays sets the count, at 3 constant and 45 further values per splat,
  // so neither is read past its end.
  const std::size_t n = std::min(dc.size() / 3, rest.size() / 45);
  for (std::size_t i = 0; i < n; ++i) {
    const std::array<float, 3> mapped = applyToDc(look, {dc[3 * i], dc[3 * i + 1], dc[3 * i + 2]});
    std::copy(mapped.begin(), mapped.end(), dc.begin() + 3 * i);
    for (int k = 0; k < kShRestCoefficients; ++k) {
      float* triple = &rest[45 * i + 3 * k];
      const std::array<float, 3> turned = applyMatrix(look, triple[0], triple[1], triple[2]);
      std::copy(turned.begin(), turned.end(), triple);
    }
  }
}

std::vector<float> SceneLook::applyToSky(const SceneLook& look, const std::vector<float>& coefficients) {
  std::vector<float> out = coefficients;
  // Expects 16 coefficients of three channels, the constant one first; a list of any other size
  // comes back unchanged.
  if (isIdentity(look) || out.size() != 48) return out;
  const std::array<float, 3> base = applyToDc(look, {out[0], out[1], out[2]});
  std::copy(base.begin(), base.end(), out.begin());
  for (int k = 1; k < 16; ++k) {
    const std::array<float, 3> turned = applyMatrix(look, out[3 * k], out[3 * k + 1], out[3 * k + 2]);
    std::copy(turned.begin(), turned.end(), out.begin() + 3 * k);
  }
  return out;
}

void SceneLook::applyToRgb8(const SceneLook& look, std::vector<std::uint8_t>& pixels) {
  if (isIdentity(look) || pixels.size() < 4) return;
  for (std::size_t p = 0; p + 4 <= pixels.size(); p += 4) {
    const float r = pixels[p] / 255.0f, g = pixels[p + 1] / 255.0f, b = pixels[p + 2] / 255.0f;
    const float a = pixels[p + 3] / 255.0f;
    const std::array<float, 3> mapped = applyMatrix(look, r, g, b);
    for (int c = 0; c < 3; ++c) {
      // The offset is scaled by alpha, as suits colours already multiplied by it: a fully
      // transparent black pixel stays black. Alpha itself is not changed.
      const float v = std::clamp(mapped[c] + look.o[c] * a, 0.0f, 1.0f);
      pixels[p + c] = static_cast<std::uint8_t>(v * 255.0f + 0.5f);
    }
  }
}

SceneLook lookFromGrading(const TrainingSettings& settings, const std::map<std::string, SceneLook>& photoLooks) {
  SceneLook look;
  if (!settings.sceneMatchPhoto.empty()) {
    const auto found = photoLooks.find(settings.sceneMatchPhoto);
    if (found != photoLooks.end()) look = found->second;
  }
  // Clamped here because SceneLook::exposure takes any value, while the other three builders clamp
  // their own amounts.
  const double stops = std::clamp(settings.sceneExposure, -2.0, 2.0);
  // The order is part of the result: the photo's look comes first, then white balance, exposure,
  // contrast and saturation. A photo name not found in the map leaves the starting look at its
  // default.
  look = SceneLook::compose(look, SceneLook::whiteBalance(settings.sceneTemperature / 100.0, settings.sceneTint / 100.0));
  look = SceneLook::compose(look, SceneLook::exposure(stops));
  look = SceneLook::compose(look, SceneLook::contrast(settings.sceneContrast / 100.0));
  look = SceneLook::compose(look, SceneLook::saturation(settings.sceneSaturation / 100.0));
  return look;
}

std::string lookDescription(const TrainingSettings& settings, const std::string& photoName) {
  std::string text;
  auto add = [&text](const char* prefix, const char* format, double value, const char* suffix) {
    // Settings at zero are left out, so an untouched grading gives an empty text; half a stop and
    // contrast 10 give "+0.50 EV, contrast +10".
    if (value == 0) return;
    char number[64];
    std::snprintf(number, sizeof number, format, value);
    if (!text.empty()) text += ", ";
    text += prefix;
    text += number;
    text += suffix;
  };
  add("", "%+.2f", settings.sceneExposure, " EV");
  add("temperature ", "%+.0f", settings.sceneTemperature, "");
  add("tint ", "%+.0f", settings.sceneTint, "");
  add("contrast ", "%+.0f", settings.sceneContrast, "");
  add("saturation ", "%+.0f", settings.sceneSaturation, "");
  if (!photoName.empty()) {
    if (!text.empty()) text += ", ";
    text += "colour of " + photoName;
  }
  return text;
}

}  // namespace vesk::gs
