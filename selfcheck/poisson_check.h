#pragma once

// Self-check group: the Poisson surface fit that mesh extraction uses, on oriented points of a
// sphere and on two points that cannot make a surface. CPU only; writes nothing.
namespace vesk {

inline constexpr const char* kPoissonSurfaceHeader = "Poisson surface:";

void testPoissonSurface();

}  // namespace vesk
