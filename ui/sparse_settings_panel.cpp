/*
 * Draws the settings rows for placing cameras, with edits going straight into the caller's
 * SparseSettings. It is immediate-mode UI: nothing about the panel is kept between draws, so the
 * settings and inputs decide afresh on each call which notices and rows appear. The inputs are
 * first reduced to a few flags for the notices at the top, then the sections run from solver to
 * features, each choice row taking one callback for a value's name and another for its
 * description. A row that is hidden keeps its stored value, so a dependent setting comes back as
 * it was. The camera summary and the lens model list can also be used without drawing anything.
 */
#include "ui/sparse_settings_panel.h"

#include "core/tool_discovery.h"
#include "ingest/input_classification.h"
#include "ui/setting_rows.h"
#include "ui/widgets.h"

#include <imgui.h>

namespace vesk::ui {
namespace {

// The switch has no default, so a compiler that checks enum switches can point out a new Matcher
// without a text. The empty string after it covers a value outside the enumerators, for instance
// one cast from a bad number.
const char* matcherHelp(Matcher m) {
  switch (m) {
    case Matcher::Exhaustive: return "Compares every pair. Best quality, O(n²) — use under ~250 images.";
    case Matcher::Sequential: return "Compares neighbours in capture order. Ideal for video frames.";
    case Matcher::VocabTree: return "Retrieval-based. Scales to thousands of unordered images.";
  }
  return "";
}

// Keep the cases in step with matcherHelp and with the list given to the Matcher row: a matcher
// missing here would be offered with a blank name.
const char* matcherLabel(Matcher m) {
  switch (m) {
    case Matcher::Exhaustive: return "Exhaustive";
    case Matcher::Sequential: return "Sequential";
    case Matcher::VocabTree: return "Vocab tree";
  }
  return "";
}

// Both helpers fix the colour and the last argument of noticeText, so plain explanations and
// warnings keep one look throughout the panel. Neither returns anything, because a notice cannot
// change a setting.
void dim(const std::string& text) { noticeText(text, kDimText, false); }
void warn(const std::string& text) { noticeText(text, kOrange, true); }

}  // namespace

// These strings are the values stored in SparseSettings::cameraModel, not display names, and the
// panel compares against them literally. Renaming one would break the fisheye checks and the label
// and help lookups. The list is built on the first call and lives until the program ends, so
// callers may hold the reference.
const std::vector<std::string>& lensModels() {
  static const std::vector<std::string> models = {"SIMPLE_RADIAL", "OPENCV", "PINHOLE",
                                                  "OPENCV_FISHEYE"};
  return models;
}

// Counts cameras rather than inputs, because one input can hold two lenses. One Video and one
// DualFisheye give ordinary = 1 and fisheye = 2, so the total is 3 and the text starts "3 cameras
// — 1 ordinary, 2 fisheye lenses".
std::string cameraSummary(const std::vector<InputSource>& inputs) {
  int ordinary = 0, fisheye = 0, sphere = 0, folders = 0;
  for (const InputSource& input : inputs) {
    // isFjdCapture is asked before the other kinds, so such a capture counts as two fisheye lenses
    // whatever its kind says. Kinds without a branch of their own end up in folders.
    if (input.kind == InputKind::DualFisheye || isFjdCapture(input)) fisheye += 2;
    else if (input.kind == InputKind::Video) ordinary += 1;
    else if (input.kind == InputKind::Video360) sphere += 1;
    else folders += 1;
  }
  const int total = ordinary + fisheye + sphere + folders;
  // The limit applies to cameras, not inputs: a single DualFisheye already totals 2 and gets a
  // summary, while a single video gets none.
  if (total <= 1) return {};
  std::vector<std::string> parts;
  if (ordinary > 0) parts.push_back(std::to_string(ordinary) + " ordinary");
  if (fisheye > 0)
    parts.push_back(std::to_string(fisheye) + (fisheye == 1 ? " fisheye lens" : " fisheye lenses"));
  if (sphere > 0) parts.push_back(std::to_string(sphere) + " × 360°");
  if (folders > 0)
    parts.push_back(std::to_string(folders) + (folders == 1 ? " image folder" : " image folders"));
  std::string joined;
  // The parentheses matter. Without them ", " + part would become the second arm of the
  // conditional, and the first part would be lost because the empty string would be appended in
  // its place.
  for (const std::string& part : parts) joined += (joined.empty() ? "" : ", ") + part;
  return std::to_string(total) + " cameras — " + joined +
         ". Each is solved separately; the model above applies to ordinary footage, while fisheye "
         "and 360 sources set their own.";
}

// Rows are combined with changed |= row(...), which calls the row even when changed is already
// true. Writing changed = changed || row(...) would stop at the first edit, and the rows after it
// would vanish for that frame.
bool sparseSettingsPanel(SparseSettings& s, bool usesExactIntrinsics,
                         const std::vector<InputSource>& inputs, bool showViewport) {
  bool changed = false;
  // allScans begins false for an empty list, since the &= below would otherwise leave it true with
  // no scan present. The other flags start false and are raised by the first match.
  bool anyScan = false, allScans = !inputs.empty(), anyFjd = false, anyFisheye = false;
  for (const InputSource& input : inputs) {
    anyScan |= input.kind == InputKind::Scan;
    allScans &= input.kind == InputKind::Scan;
    anyFjd |= isFjdCapture(input);
    anyFisheye |= input.kind == InputKind::DualFisheye || isFjdCapture(input);
  }

  // A capture of this sort takes priority over the plain scan notices. If the inputs also hold a
  // Scan, the notice here is still the one drawn, and the "Train from" row below is not offered.
  if (anyFjd) {
    dim("A capture straight off the scanner: its video, and any of your own, is solved as footage "
        "is — with COLMAP — then placed in the scan by where the scanner was when each frame was "
        "taken. Training starts from the scan's points, with depth and normal maps from them.");
    ImGui::Spacing();
  } else if (anyScan) {
    // With nothing but scans there are no photos of the user's own to choose between, so the
    // choice of training photos is left out. The function does not return here: the remaining rows
    // are still drawn, although the notice says they don't apply.
    if (allScans) {
      dim("A lidar scan placed its own photos, so there is no camera solve: Sparse reconstruction "
          "places each view where the scan says, starts training from the scan's points, and "
          "makes depth and normal maps from them. The settings below don't apply.");
    } else {
      dim("With a lidar scan, your photos and video are placed among the scanner's own photos, "
          "whose poses the scan measured. Training starts from the scan's points, with depth and "
          "normal maps from them.");
      changed |= valueChoiceSetting<ScanTraining>(
          "Train from",
          "Which photos training uses. The scanner's photos place yours in the scan either way.",
          s.scanTraining, {ScanTraining::Yours, ScanTraining::Both},
          [](const ScanTraining& v) { return scanTrainingLabel(v); },
          [](const ScanTraining& v) -> std::string {
            // Both is tested by name and any other value reads as Yours, so a third ScanTraining
            // option would need its own arm here as well as a place in the list above.
            return v == ScanTraining::Both
                       ? "Trains from both: the most views, the scanner's photos filling in what "
                         "yours missed."
                       : "Trains from the photos and video you added. The scanner's own photos "
                         "place them in the scan, then are left out — your camera's pictures are "
                         "usually better.";
          });
    }
    ImGui::Spacing();
  }

  // Either a fisheye input or the chosen lens model brings up this row. The model is picked
  // further down in the same call, so switching to or from OPENCV_FISHEYE shows here on the next
  // draw.
  if (anyFisheye || s.cameraModel == "OPENCV_FISHEYE") {
    changed |= toggleSetting(
        "Fisheye lens edges",
        "Each fisheye frame trains as one wide view down its lens and four more turned toward its "
        "edges, up and down among them, keeping nearly all of its 190° — but each view is then "
        "trained about a fifth as often, so raise Iterations about fourfold for the same "
        "sharpness. Off, one view down the lens, about 120° of it: straight up and straight down "
        "are left out, but a short run comes out sharper.",
        nullptr, s.lensEdges);
    ImGui::Spacing();
  }

  smallText("SOLVER", sparseAccent);
  changed |= valueChoiceSetting<SolverKind>(
      "Solver",
      "What places the cameras once features are matched. COLMAP's mapper is the proven choice. "
      "Depmap estimates depth on every image and places each camera by lining up its depth with "
      "what is already solved, so it copes with captures that barely move — consecutive video "
      "frames, turning on the spot — and it leaves depth maps beside the images and a dense point "
      "cloud for training to start from. Speedmap is a quick check that the footage covers the "
      "scene, before a full solve: small images, a share of a video's frames, and rough cameras, "
      "enough for a test scene.",
      s.solver, {SolverKind::Colmap, SolverKind::Depmap, SolverKind::Speedmap},
      [](const SolverKind& v) -> std::string {
        // Anything other than Depmap or Speedmap is named COLMAP, matching the final else further
        // down, which draws COLMAP's mapper row for the same values. A new solver needs a change
        // in both places.
        return v == SolverKind::Depmap ? "Depmap" : v == SolverKind::Speedmap ? "Speedmap" : "COLMAP";
      },
      [](const SolverKind& v) -> std::string {
        if (v == SolverKind::Depmap)
          return "Places cameras with depth maps, and adds a dense point cloud from them. Copes "
                 "better with little camera movement.";
        if (v == SolverKind::Speedmap)
          return "A quick check that the footage covers the scene, and which parts did not place, "
                 "with rough cameras to test-train from. For testing only.";
        return "COLMAP's mapper. The proven choice.";
      });
  // s.solver is read after its own row, so a choice that row has just written already decides
  // which rows follow in this pass.
  if (s.solver == SolverKind::Speedmap) {
    warn("For testing and verifying coverage only. Speedmap's cameras are rough and it uses a "
         "share of a video's frames, so a scene trained from it comes out softer — solve with "
         "COLMAP or Depmap for a final scene. A full solve already in the project is kept, and "
         "trained from instead.");
  } else if (s.solver == SolverKind::Depmap) {
    changed |= toggleSetting("Dense points",
                             "Adds points measured from the depth maps, where a neighbouring view "
                             "agrees, to the reconstruction — up to 300,000 — so training starts "
                             "from a fuller scene.",
                             nullptr, s.densePoints);
    // The dense settings form a chain: the focus toggle needs densePoints, and the subject size
    // needs denseFocus too. Turning densePoints off hides both without clearing them, so code that
    // reads denseFocus must check densePoints itself if it wants the same dependency.
    if (s.densePoints) {
      changed |= toggleSetting(
          "Focus dense points",
          "Measures the dense points three times as densely on the subject the cameras look "
          "toward, so training starts with far more of them there — up to half the 300,000. "
          "Nothing is moved during training, so it adds no artefacts; it sets where splats start, "
          "and Focus region in the training settings keeps the subject's share. Takes effect when "
          "the cameras are solved.",
          nullptr, s.denseFocus);
      if (s.denseFocus)
        changed |= valueChoiceSetting<gs::FocusSize>(
            "Subject size", "How far the subject reaches toward the cameras.", s.denseFocusSize,
            {gs::FocusSize::Tight, gs::FocusSize::Medium, gs::FocusSize::Wide},
            [](const gs::FocusSize& v) -> std::string {
              // Medium is the fallback in both callbacks, so they agree on any value that is
              // neither Tight nor Wide.
              return v == gs::FocusSize::Tight ? "Tight" : v == gs::FocusSize::Wide ? "Wide" : "Medium";
            },
            [](const gs::FocusSize& v) -> std::string {
              return v == gs::FocusSize::Tight  ? "Half way from the centre to the cameras."
                     : v == gs::FocusSize::Wide ? "Half as far again beyond the cameras."
                                                : "Out to the cameras.";
            });
    }
    // This reports the combination and changes neither setting: s.solver stays Depmap while the
    // model is OPENCV_FISHEYE.
    if (s.cameraModel == "OPENCV_FISHEYE")
      warn("Fisheye frames solve with COLMAP: Depmap expects ordinary lenses.");
  } else {
    changed |= valueChoiceSetting<MapperKind>(
        "Mapper", "How COLMAP works out where every camera was once the images are matched.",
        s.mapper, {MapperKind::Incremental, MapperKind::Global},
        [](const MapperKind& v) -> std::string {
          return v == MapperKind::Global ? "Global" : "Incremental";
        },
        [](const MapperKind& v) -> std::string {
          return v == MapperKind::Global
                     ? "Solves every camera at once (GLOMAP), after estimating each camera's focal "
                       "length. On 185 photos it placed the same cameras in under a third of the "
                       "time. Better on large, well-connected captures; a weakly connected one can "
                       "come out in pieces."
                     : "Adds images one at a time, refining as it goes. The most robust, and "
                       "slower as the image count grows.";
        });
  }
  ImGui::Spacing();

  smallText("MATCHING", sparseAccent);
  changed |= valueChoiceSetting<Matcher>(
      "Matcher",
      "How COLMAP chooses which images to compare when looking for the same features. More "
      "comparisons find more connections and take longer.",
      s.matcher, {Matcher::Exhaustive, Matcher::Sequential, Matcher::VocabTree},
      [](const Matcher& v) { return std::string(matcherLabel(v)); },
      [](const Matcher& v) { return std::string(matcherHelp(v)); });
  // The overlap has a meaning for the Sequential matcher alone, so the row is hidden for the
  // others. It steps by 1 from 3 to 50.
  if (s.matcher == Matcher::Sequential)
    changed |= stepperSetting("Overlap", "How many neighbouring frames each frame is matched against.",
                              s.sequentialOverlap, 3, 50, 1);
  // Uses the same function as the row's description callback, so the text under the row and the
  // text for the choice cannot drift apart.
  dim(matcherHelp(s.matcher));
  // The matcher is tested first, so the path is looked up only while VocabTree is selected. That
  // lookup then runs on each draw, which is worth remembering before making vocabTreePath slower.
  if (s.matcher == Matcher::VocabTree && vocabTreePath(s.vocabTreePath).empty())
    warn("No vocabulary tree was found beside COLMAP (tools/colmap/vocab_tree.bin); exhaustive "
         "matching is used instead.");
  changed |= toggleSetting(
      "GPU matching",
      "Compares features on your graphics card through Quillane's Vulkan engine — any GPU, AMD "
      "included — with COLMAP's own rules (best match against second best, cross-checked). Many "
      "times faster than COLMAP's CPU matcher; COLMAP then checks the matches' geometry as usual. "
      "Applies to every matcher, sequential loop closure included; for vocab tree, COLMAP still "
      "finds the similar images on the CPU first.",
      nullptr, s.gpuMatching);
  ImGui::Spacing();

  smallText("CAMERA", sparseAccent);
  // Only the row is replaced. s.cameraModel keeps its stored value, and the fisheye checks higher
  // up go on reading it.
  if (usesExactIntrinsics) {
    noticeText("Using exact pinhole intrinsics from 360° re-projection.", kGreen, false);
  } else {
    changed |= valueChoiceSetting<std::string>(
        "Model",
        "The lens model COLMAP solves for. Training images are undistorted with it afterwards, so "
        "a model that fits the lens gives straighter lines and a sharper scene.",
        s.cameraModel, lensModels(),
        [](const std::string& v) -> std::string {
          if (v == "SIMPLE_RADIAL") return "Simple radial";
          if (v == "OPENCV") return "OpenCV";
          if (v == "PINHOLE") return "Pinhole (no distortion)";
          if (v == "OPENCV_FISHEYE") return "OpenCV fisheye";
          // A model without a label here shows its raw name, and its description below is empty. A
          // name added to lensModels() therefore still appears in the list, but needs an entry in
          // both callbacks to read well.
          return v;
        },
        [](const std::string& v) -> std::string {
          if (v == "SIMPLE_RADIAL")
            return "One focal length and one distortion term. Robust for phones and most video.";
          if (v == "OPENCV")
            return "Separate focal lengths and four distortion terms. Suits action cameras and "
                   "wide lenses; needs well-covered frames to solve.";
          if (v == "PINHOLE")
            return "No distortion at all. Only for images already undistorted, or rendered.";
          if (v == "OPENCV_FISHEYE")
            return "A fisheye projection with four terms, for lenses wider than about 120°.";
          return "";
        });
  }
  changed |= toggleSetting(
      "Single camera",
      "Each camera's images share one focal length and distortion — a folder of several cameras' "
      "photos, told apart by their sizes, gets a lens per camera. Right for video and fixed-zoom "
      "cameras; turn it off for zoom lenses, where every photo needs its own.",
      nullptr, s.singleCamera);
  // The summary is built once per draw and kept for the test and the call. Empty means at most one
  // camera, and then no line is drawn.
  if (const std::string summary = cameraSummary(inputs); !summary.empty()) dim(summary);
  ImGui::Spacing();

  smallText("FEATURES", sparseAccent);
  changed |= valueChoiceSetting<int>(
      "Max image size",
      "Images are shrunk to this only while features are detected; the reconstruction and "
      "training still use the full frames.",
      s.maxImageSize, {1600, 2000, 2400, 3200},
      [](const int& v) { return std::to_string(v) + " px"; },
      [](const int& v) -> std::string {
        // The cases mirror the list of sizes above. A size added there without a case gets no
        // description, and a stored size outside the list falls to the same default.
        switch (v) {
          case 1600: return "Fastest. Enough for frames at or below Full HD.";
          case 2000: return "A little finer detail to match on.";
          case 2400: return "The default. Frames up to 2.4K are used whole.";
          case 3200: return "For high-resolution photos; slower extraction.";
          default: return "";
        }
      });
  changed |= valueChoiceSetting<int>(
      "Max features",
      "The most distinctive points kept per image for matching. More helps images register in "
      "plain or repetitive scenes; matching takes longer.",
      s.maxFeatures, {4096, 8192, 16384}, [](const int& v) { return std::to_string(v); },
      [](const int& v) -> std::string {
        // These cases pair with the feature counts offered above, so change the two together.
        switch (v) {
          case 4096: return "Fast. Plenty for well-textured scenes.";
          case 8192: return "The default balance.";
          case 16384: return "For low texture, large images, or images that fail to register.";
          default: return "";
        }
      });
  changed |= toggleSetting("GPU extraction",
                           "Lets COLMAP find features on the GPU (OpenGL, or CUDA on NVIDIA) — "
                           "about 3× faster. It falls back to the CPU on its own if the GPU "
                           "cannot. Off is always safe.",
                           nullptr, s.useGPU);
  // The heading belongs inside the condition, since Live view is the section's one row and a bare
  // heading would be left behind.
  if (showViewport) {
    ImGui::Spacing();
    smallText("VIEWPORT", sparseAccent);
    changed |= toggleSetting("Live view",
                             "Shows the reconstruction in the viewport as COLMAP builds it: "
                             "cameras and points appear every few registered images. Costs no "
                             "noticeable time.",
                             nullptr, s.liveView);
  }
  return changed;
}

}  // namespace vesk::ui
