#pragma once

// The self-check groups around a project's frames: their order, paced growth's spacing, the
// command line the log shows, the frames left out of the solve through a save and a load, and
// a portrait clip turned upright before it is scaled.
namespace vesk {

inline constexpr const char* kFramesAndGrowthHeader = "frames and growth (1.3.2):";

void testFramesAndGrowth();
void testUprightVideo();

}  // namespace vesk
