#pragma once

#include "core/progress.h"

#include <array>
#include <cstdint>
#include <vector>

// The records every mesh step shares. Builders run on the engine's worker; Cancel is polled there
// and reads an atomic flag another thread sets.
namespace vesk::gs {

using Progress = ProgressCallback;
using Cancel = CancelCheck;

// An extracted surface in double precision; vertices no triangle uses may remain.
struct SurfaceMesh {
  std::vector<std::array<double, 3>> positions;       // scene units
  std::vector<std::array<std::int32_t, 3>> triangles;  // indices into positions
  float spacing = 0.0f;  // sample spacing: the fusion voxel or the finest Poisson cell
};

// The collider: only used vertices, in order of first use. Empty: the scene had no surface.
struct ColliderMesh {
  std::vector<std::array<float, 3>> positions;
  std::vector<std::array<std::uint32_t, 3>> triangles;
  bool empty() const { return triangles.empty(); }
};

// Throws std::runtime_error "Cancelled", the text by which callers tell a stop from a failure.
[[noreturn]] void throwCancelled();

// Calls throwCancelled when cancel is set and says stop.
inline void pollCancel(const Cancel& cancel) {
  if (cancel && cancel()) throwCancelled();
}

inline void report(const Progress& progress, const std::string& text, std::optional<double> fraction = {}) {
  if (progress) progress(text, fraction);
}

}  // namespace vesk::gs
