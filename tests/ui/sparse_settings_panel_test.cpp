/*
 * Checks the camera summary's wording and counts, then draws the sparse settings panel for each
 * pairing of solver and input list. All nine frames share one windowless ImGui context but start
 * from fresh settings, so an edit in one cannot hide in the next.
 */
#include "ui/sparse_settings_panel.h"

#include "tests/ui/headless_imgui.h"

#include <gtest/gtest.h>
#include <imgui.h>

namespace vesk::ui {
namespace {

TEST(SparseSettingsPanel, CameraSummary) {
  const InputSource video{"/m/a.mp4", InputKind::Video};
  const InputSource fisheye{"/m/b.insv", InputKind::DualFisheye};
  const InputSource photos{"/m/photos", InputKind::Images};
  const InputSource sphere{"/m/c.mp4", InputKind::Video360};
  const std::string tail =
      ". Each is solved separately; the model above applies to ordinary footage, while fisheye "
      "and 360 sources set their own.";
  // A single ordinary camera, or no input, needs no summary.
  EXPECT_EQ(cameraSummary({video}), "");
  EXPECT_EQ(cameraSummary({}), "");
  // One dual fisheye file counts as two cameras, one for each lens, so it gets a summary on its
  // own.
  EXPECT_EQ(cameraSummary({fisheye}), "2 cameras — 2 fisheye lenses" + tail);
  EXPECT_EQ(cameraSummary({video, photos}), "2 cameras — 1 ordinary, 1 image folder" + tail);
  // 1 + 2 + 1 + 2 = 6: a folder counts as one camera however many pictures it holds.
  EXPECT_EQ(cameraSummary({video, fisheye, sphere, photos, photos}),
            "6 cameras — 1 ordinary, 2 fisheye lenses, 1 × 360°, 2 image folders" + tail);
}

TEST(SparseSettingsPanel, DrawsEveryVariantWithoutChangingAnything) {
  const HeadlessImGui imgui(ImVec2{400, 2000});
  const std::vector<std::vector<InputSource>> inputLists = {
      {{"/m/a.mp4", InputKind::Video}},
      {{"/m/scan.e57", InputKind::Scan}},
      {{"/m/scan.e57", InputKind::Scan}, {"/m/a.mp4", InputKind::Video}}};
  for (SolverKind solver : {SolverKind::Colmap, SolverKind::Depmap, SolverKind::Speedmap}) {
    for (const auto& inputs : inputLists) {
      SparseSettings s;
      s.solver = solver;
      s.denseFocus = true;
      s.cameraModel = "FULL_OPENCV";  // outside the list: one more option
      s.matcher = Matcher::VocabTree;
      const SparseSettings before = s;
      ImGui::NewFrame();
      ImGui::Begin("panel");
      EXPECT_FALSE(sparseSettingsPanel(s, solver == SolverKind::Depmap, inputs, true));
      ImGui::End();
      ImGui::EndFrame();
      EXPECT_EQ(s, before);
    }
  }
  // Showing FULL_OPENCV as an extra option must not have added it to the shared list.
  EXPECT_EQ(lensModels(), (std::vector<std::string>{"SIMPLE_RADIAL", "OPENCV", "PINHOLE",
                                                    "OPENCV_FISHEYE"}));
}

}  // namespace
}  // namespace vesk::ui
