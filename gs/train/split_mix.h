#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

// Seeded random numbers for training (initial splats, view order, growth): SplitMix64 over a
// plain u64 state, so that a run's choices depend only on its seed.
namespace vesk::gs {

// Advances the state by one step and returns the next 64 random bits.
inline std::uint64_t nextRandom(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Uniform in [0, 1), from the top 53 bits of one step.
inline double uniformRandom(std::uint64_t& state) {
  return static_cast<double>(nextRandom(state) >> 11) * 0x1.0p-53;
}

// An index below m (m > 0).
inline std::uint64_t randomBelow(std::uint64_t& state, std::uint64_t m) {
  return nextRandom(state) % m;
}

// One standard normal sample (Box-Muller); advances the state by two steps.
inline double normalSample(std::uint64_t& state) {
  const double u1 = uniformRandom(state);
  const double u2 = uniformRandom(state);
  return std::sqrt(-2.0 * std::log(std::fmax(u1, 1e-300))) * std::cos(2.0 * std::numbers::pi * u2);
}

}  // namespace vesk::gs
