#pragma once

#include "files/splat_params.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vesk {
struct TrainingSettings;
}

namespace vesk::gs {

// The colour grading of a scene: one affine transform c' = M·c + o of display colours (0 black,
// 1 white). Splat and sky colours are SH coefficients, so the base colour goes through the whole
// transform and every further coefficient through the matrix alone.
struct SceneLook {
  std::array<float, 9> m{1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major
  std::array<float, 3> o{0, 0, 0};

  // Exact comparison of all twelve floats; a NaN is never equal.
  bool operator==(const SceneLook&) const = default;

  static bool isIdentity(const SceneLook& look);

  static SceneLook exposure(double stops);
  static SceneLook contrast(double amount);    // -1..1, clamped
  static SceneLook saturation(double amount);  // -1..1, clamped; -1 is black and white
  static SceneLook whiteBalance(double temperature, double tint);  // each -1..1, clamped
  static SceneLook fromGainOffset(const std::array<float, 3>& gains, const std::array<float, 3>& offsets);

  // The look that applies a, then b.
  static SceneLook compose(const SceneLook& a, const SceneLook& b);
  // Always finite: a near-singular matrix is first blended toward the identity, so callers that
  // must undo a look exactly check isInvertible first.
  static SceneLook inverse(const SceneLook& look);
  static bool isInvertible(const SceneLook& look);

  static std::array<float, 3> applyToDc(const SceneLook& look, const std::array<float, 3>& dc);
  static void applyToSplats(const SceneLook& look, SplatParams& params);
  // 48 floats: 16 coefficients × (R, G, B), coefficient 0 first. Any other size is copied as is.
  static std::vector<float> applyToSky(const SceneLook& look, const std::vector<float>& coefficients);
  // RGBA bytes; the offset is weighted by each pixel's alpha, the alpha byte is kept.
  static void applyToRgb8(const SceneLook& look, std::vector<std::uint8_t>& pixels);
};

// The look of the grading values: the matched photo's look (when the name is found), then white
// balance, exposure (clamped to ±2 stops), contrast and saturation.
SceneLook lookFromGrading(const TrainingSettings& settings, const std::map<std::string, SceneLook>& photoLooks);

// Short text of the grading for the log, e.g. "+0.50 EV, contrast +10"; empty for none.
std::string lookDescription(const TrainingSettings& settings, const std::string& photoName);

}  // namespace vesk::gs
