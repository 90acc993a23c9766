#pragma once

// Self-check group: the E57 reader on values that straddle packets and on a small file written
// here (in a "vesk_selftest_e57_…" folder of the temporary folder, removed afterwards).
#include "files/geometry_kit.h"

#include <cstdint>
#include <vector>

namespace vesk {

// The grey the test scenes give a unit direction (a pattern that varies around and up the sphere).
std::uint8_t testPanoramaGrey(double x, double y, double z);
// Points spread evenly over a sphere of radius 5 about the origin, coloured by that pattern.
void makeTestShell(int count, std::vector<double>& points, std::vector<std::uint8_t>& colours);
// JPEG bytes of a 512 x 256 equirectangular picture of that pattern, seen through rotation r.
std::vector<std::uint8_t> renderTestPanorama(const depth::Mat3& r);

void testE57();
// E57 pictures turned on their pose are found turned by the alignment, and partial pictures are
// padded (in a "vesk_selftest_fit_…" folder, removed after each use).
void testE57Pictures();

}  // namespace vesk
