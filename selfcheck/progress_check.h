#pragma once

// The self-check group on how long steps report their progress: progress stems, the time-left
// estimate and the mapper's status line. No files, no GPU and no real clock.
namespace vesk {

inline constexpr const char* kTimeLeftHeader = "time left in a step:";

void testTimeLeft();

}  // namespace vesk
