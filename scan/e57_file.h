#pragma once

#include <cstdint>
#include <string>

namespace vesk {

// The number of spherical pictures in an E57 file; 0 when it cannot be read. Never throws.
std::uint64_t countE57Panoramas(const std::string& utf8Path);

}  // namespace vesk
