#pragma once

// The self-check groups on the geometry that decides where training looks and which cameras a
// solve keeps. In memory only: no files, no GPU.
namespace vesk {

inline constexpr const char* kFocusRegionHeader = "focus region:";
inline constexpr const char* kSceneExtentHeader = "scene extent:";
inline constexpr const char* kMisplacedCamerasHeader = "misplaced cameras:";

void testFocusRegion();
void testSceneExtent();
void testMisplacedCameras();
// How far cameras look against how far they spread, and a keypoint's depth at an outline.
void testCameraSpread();

}  // namespace vesk
