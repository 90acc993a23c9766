#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// Host copies of a splat set and of its Adam moments. Kept free of GPU types so that the file
// readers and writers, the checkpoint and the self-check can use them without a device.
namespace vesk::gs {

// The six parameter groups, in the order used everywhere: GPU buffers, host arrays, checkpoint
// and optimiser steps. Splat i of a group with k floats a splat holds floats k*i .. k*i + k - 1.
enum class SplatGroup : int { Means = 0, Scales = 1, Quats = 2, Opacity = 3, ShDc = 4, ShRest = 5 };

inline constexpr int kSplatGroupCount = 6;
inline constexpr std::array<std::size_t, kSplatGroupCount> kSplatGroupFloats{3, 3, 4, 1, 3, 45};
inline constexpr std::array<const char*, kSplatGroupCount> kSplatGroupNames{
    "means", "scales", "quats", "opacity", "sh_dc", "sh_rest"};
inline constexpr std::size_t kFloatsPerSplat = 59;
inline constexpr int kShRestCoefficients = 15;  // coefficients 1..15, three channels each

// Degree-0 SH constant as the renderer and the files use it (32-bit float).
inline constexpr float kShC0 = 0.2820948f;

using SplatGroups = std::array<std::vector<float>, kSplatGroupCount>;

// A splat set on the host. Stored values are raw: log scales, opacity logits, unnormalised
// quaternions (w, x, y, z), SH dc and rest (rest coefficient-major: coefficient k (1..15),
// channel c of splat i is float 3*(15*i + k - 1) + c).
struct SplatParams {
  std::int64_t count = 0;
  SplatGroups groups;
  std::int32_t shDegree = 3;  // the degree the set was trained to

  std::vector<float>& group(SplatGroup g) { return groups[static_cast<int>(g)]; }
  const std::vector<float>& group(SplatGroup g) const { return groups[static_cast<int>(g)]; }
  std::vector<float>& means() { return group(SplatGroup::Means); }
  std::vector<float>& scales() { return group(SplatGroup::Scales); }
  std::vector<float>& quats() { return group(SplatGroup::Quats); }
  std::vector<float>& opacity() { return group(SplatGroup::Opacity); }
  std::vector<float>& shDc() { return group(SplatGroup::ShDc); }
  std::vector<float>& shRest() { return group(SplatGroup::ShRest); }
  const std::vector<float>& means() const { return group(SplatGroup::Means); }
  const std::vector<float>& scales() const { return group(SplatGroup::Scales); }
  const std::vector<float>& quats() const { return group(SplatGroup::Quats); }
  const std::vector<float>& opacity() const { return group(SplatGroup::Opacity); }
  const std::vector<float>& shDc() const { return group(SplatGroup::ShDc); }
  const std::vector<float>& shRest() const { return group(SplatGroup::ShRest); }

  // Sizes every group for n splats; values already there are kept, new ones are 0.
  void resize(std::int64_t n) {
    count = n;
    for (int g = 0; g < kSplatGroupCount; ++g)
      groups[g].resize(static_cast<std::size_t>(n) * kSplatGroupFloats[g], 0.0f);
  }

  // Whether every group holds exactly count * floats values.
  bool consistent() const {
    if (count < 0) return false;
    for (int g = 0; g < kSplatGroupCount; ++g)
      if (groups[g].size() != static_cast<std::size_t>(count) * kSplatGroupFloats[g]) return false;
    return true;
  }

  bool operator==(const SplatParams&) const = default;
};

// The optimiser's first (m) and second (v) moments, laid out as SplatParams::groups.
struct SplatMoments {
  SplatGroups m;
  SplatGroups v;

  // Sizes all twelve arrays for n splats, value-initialised.
  void resize(std::int64_t n) {
    for (int g = 0; g < kSplatGroupCount; ++g) {
      m[g].resize(static_cast<std::size_t>(n) * kSplatGroupFloats[g], 0.0f);
      v[g].resize(static_cast<std::size_t>(n) * kSplatGroupFloats[g], 0.0f);
    }
  }

  bool operator==(const SplatMoments&) const = default;
};

}  // namespace vesk::gs
