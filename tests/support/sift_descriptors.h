#pragma once

#include <array>
#include <cstdint>
#include <random>

namespace vesk::testsupport {

using SiftDescriptor = std::array<std::uint8_t, 128>;

// A SIFT-like descriptor as COLMAP stores it: a random non-negative direction, 512 times the
// unit vector, in bytes.
SiftDescriptor randomSiftDescriptor(std::mt19937& random);

}  // namespace vesk::testsupport
