#pragma once

#include <cstdint>

// Screened Poisson reconstruction of a watertight surface from oriented points: the system's one
// contact with the reconstruction library. Nothing of the library's types leaves this pair.
namespace vesk {

// Owned by the caller, released only by freePoissonSurface. Arrays are never null after a
// successful call, even when empty.
struct PoissonSurface {
  float* vertices = nullptr;    // x, y, z a vertex, in the input's coordinates
  float* densities = nullptr;   // one a vertex; larger where samples are denser
  std::uint64_t vertexCount = 0;
  std::int32_t* triangles = nullptr;  // three vertex indices a triangle
  std::uint64_t triangleCount = 0;
};

// Statuses: 0 success (possibly empty); 1 a null array or fewer than 16 samples, nothing run;
// 2 the result could not be allocated; 3 the library failed. On any non-zero status the record
// is zeroed.
//
// The library here is Open3D 0.16, whose Poisson call takes only depth, cell width, scale and
// linear fit; no Debian 12 package offers a screened Poisson that also takes the rest and gives
// per-vertex densities. So:
//   depth           used as given (the width is passed as 0 so the depth decides).
//   pointWeight     ignored: Open3D fixes the screening weight at 2, whatever is asked (the
//                   surface fit asks 4).
//   samplesPerNode  ignored: Open3D fixes it at 1.5 (what the surface fit asks anyway).
// The scale is 1.1 and linear fit is off. Open3D does not force manifold output, so the mesh
// it gives may hold non-manifold edges and vertices.
int poissonSurface(const float* points, const float* normals, std::uint64_t count, int depth, float pointWeight,
                   float samplesPerNode, PoissonSurface* result);

// Frees the three arrays and zeroes the record; a null record or a second call does nothing.
void freePoissonSurface(PoissonSurface* surface);

}  // namespace vesk
