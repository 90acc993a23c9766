#pragma once

// Self-check groups of cut views, held to fixed numbers on the CPU: lens views of dual-fisheye
// frames named, counted, summarised and projected through their lens (testLensViews); views of
// an equirectangular picture looking where FFmpeg's v360 would (test360Views). Nothing is
// written to disk.
namespace vesk {

void testLensViews();
void test360Views();

}  // namespace vesk
