/*
 * Checks the viewport's calculations and choices of text with plain values, so no window or GPU
 * device is needed. The free functions under test fit a frame into a region, size the render,
 * compare paths and pick the message for an empty view. The tests share no state and can run in
 * any order.
 */
#include "app/viewport.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

// For 1000 by 500 in 800 by 800, the height is 800 / 2 = 400 and the bars are (800 - 400) / 2 =
// 200. In the third row the aspects are 2 and 2.01, close enough to stretch without bars.
TEST(Viewport, FramesAreLetterboxedOrFillTheRegion) {
  struct Case {
    int w, h;
    float rw, rh;
    ImageBox box;
  } cases[] = {
      {1000, 500, 800, 800, {0, 200, 800, 400}},   // wider: full width, centred vertically
      {500, 1000, 800, 800, {200, 0, 400, 800}},   // taller: full height, centred across
      {1000, 500, 804, 400, {0, 0, 804, 400}},     // aspect within 0.01 fills
      {0, 500, 800, 800, {0, 0, 800, 800}},        // no frame yet: nothing to fit
  };
  for (const Case& c : cases) {
    const ImageBox box = letterbox(c.w, c.h, c.rw, c.rh);
    EXPECT_FLOAT_EQ(box.x, c.box.x) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(box.y, c.box.y);
    EXPECT_FLOAT_EQ(box.width, c.box.width);
    EXPECT_FLOAT_EQ(box.height, c.box.height);
  }
}

// Sides are multiplied out, cut to whole pixels and raised to 16 separately: 800 * 2 * 0.75 =
// 1200, 33.9 gives 33, and 20 * 0.5 = 10 becomes 16.
TEST(Viewport, RenderSizeFollowsScaleAndKeepsSixteenPixels) {
  EXPECT_EQ(renderPixels(800, 600, 2, 2, 0.75f), (std::array<int, 2>{1200, 900}));
  EXPECT_EQ(renderPixels(33.9f, 40, 1, 1, 1), (std::array<int, 2>{33, 40}));
  EXPECT_EQ(renderPixels(40, 20, 1, 1, 0.5f), (std::array<int, 2>{20, 16}));
}

// A plain prefix test would wrongly accept output2 and the path that leaves through "..". The
// folder itself does not count as inside.
TEST(Viewport, PathsAreInsideAFolderByWholeComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  } cases[] = {
      {"/p/output/scene.glb", "/p/output", true},
      {"/p/output2/scene.glb", "/p/output", false},
      {"/p/output/../other/scene.glb", "/p/output", false},
      {"/p/./output/collider.obj", "/p/output/", true},
      {"/p/output", "/p/output", false},
  };
  for (const Case& c : cases) EXPECT_EQ(pathInsideFolder(c.path, c.folder), c.inside) << c.path;
}

// Earlier arguments win: false first gives the idle text whatever follows, and 0 or 1 second names
// a stage. Only at -1 do the rest decide, from left to right.
TEST(Viewport, EmptyStateTexts) {
  const std::string idle = "The reconstruction appears here\nonce a stage has run.";
  EXPECT_EQ(viewportEmptyMessage(false, 0, true, true, 5), idle);
  EXPECT_EQ(viewportEmptyMessage(true, 0, false, false, 0), "Preparing frames…");
  EXPECT_EQ(viewportEmptyMessage(true, 1, true, true, 9), "COLMAP is reconstructing camera poses…");
  EXPECT_EQ(viewportEmptyMessage(true, -1, true, true, 9), "Loading images…");
  EXPECT_EQ(viewportEmptyMessage(true, -1, false, true, 0),
            "Ready to train.\nThe scene will appear here as it converges.");
  EXPECT_EQ(viewportEmptyMessage(true, -1, false, false, 3), "Run the sparse reconstruction next.");
  EXPECT_EQ(viewportEmptyMessage(true, -1, false, false, 0), idle);
}

}  // namespace
}  // namespace vesk
