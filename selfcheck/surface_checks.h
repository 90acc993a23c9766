#pragma once

// Self-check groups on the CPU, writing nothing: how the trainer's first splats are drawn from a
// sparse cloud in both techniques, and the Poisson surface fit that mesh extraction uses, on
// oriented points of a sphere and on two points that cannot make a surface.
namespace vesk {

inline constexpr const char* kInitialSplatsHeader = "initial splats:";
inline constexpr const char* kPoissonSurfaceHeader = "Poisson surface:";

void testInitialSplats();
void testPoissonSurface();

}  // namespace vesk
