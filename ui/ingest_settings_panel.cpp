/*
 * Draws the settings rows for preparing frames and writes each edit straight into the caller's
 * IngestSettings. ingestSections first turns the facts about the inputs into the set of sections
 * to show; the panel then draws those from top to bottom and gathers the rows' results in one
 * flag, which it returns. The texts of the notices and of the overlap summary come from functions
 * without drawing calls, which depend on the settings alone. They are called after the rows they
 * comment on, so an edit shows in the text within the same frame.
 */
#include "ui/ingest_settings_panel.h"

#include "ui/setting_rows.h"
#include "ui/widgets.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vesk::ui {
namespace {

// For sliders whose value may be negative: -7.9 reads "-7°". The fisheye field of view rounds
// instead, so 189.6 reads "190°" there.
std::string wholeDegrees(float value) {
  return std::to_string(static_cast<int>(value)) + "°";  // truncated toward zero
}

// Takes a const reference like the label lambdas below, so "View size" can pass it as it is.
std::string pixels(const int& value) { return std::to_string(value) + " px"; }

// A float slider over a double field, written back only on a change.
bool floatRow(const char* label, const std::string& help, const char* note, double& value,
              float min, float max, float step, const std::function<std::string(float)>& format) {
  // doubleSlider reports through its first argument. A fresh flag gives the result of this row
  // alone, which the panel then combines with |=.
  bool changed = false;
  doubleSlider(changed, label, help, note, value, min, max, step, format);
  return changed;
}

void notice(const PanelNotice& n) {
  noticeText(n.text, n.warning ? kOrange : kDimText, n.warning);
}

}  // namespace

// The test comes before the rounding: 0.9 is "off" although it would round to 1, and 1.4 reads
// "1°". Negative values are "off" too.
std::string degreesOrOff(float value) {
  if (value < 1) return "off";
  return std::to_string(static_cast<int>(std::lround(value))) + "°";
}

// Takes a fraction, not a percentage: 0.05 reads "5%". As the test comes before the rounding,
// 0.009 is "off" and not "1%".
std::string percentOrOff(float value) {
  if (value < 0.01f) return "off";
  return std::to_string(static_cast<int>(std::lround(value * 100))) + "%";
}

IngestSections ingestSections(bool hasFootage, bool has360, bool hasFisheye,
                              std::optional<bool> showBlur) {
  // The images section keeps its default of true, as every input has a largest edge to choose. For
  // 360 footage without a fisheye lens and with showBlur unset, the result is every section but
  // the fisheye one.
  IngestSections s;
  s.sampling = hasFootage;
  // A set showBlur wins in both directions: it can show the section without footage and hide it
  // with footage.
  s.blur = showBlur ? *showBlur : hasFootage;
  s.fisheye = hasFisheye;
  // Automatic finding applies to both kinds of input, so either opens the section; the panel shows
  // the lens rows inside it for fisheye only.
  s.obstructions = hasFisheye || has360;
  s.reprojection = has360;
  return s;
}

std::vector<PanelNotice> obstructionNotices(const IngestSettings& s) {
  std::vector<PanelNotice> notices;
  // Hiding and trimming act on the camera solve only, while the crops act on the training images.
  // A warning appears when the first is used without its crop and automatic finding is off: hide
  // below 30 with a bottom crop of 0 warns, and a crop of 0.05 silences it.
  if (!s.autoMask && s.fisheyeMaskBelow > 0 && s.fisheyeCropBottom == 0)
    notices.push_back({"Hiding features steadies tracking but leaves the operator in the training "
                       "images. Crop as well, or find them automatically, to keep them out of the "
                       "finished splat.",
                       true});
  if (!s.autoMask && s.fisheyeEdgeMargin > 0 && s.fisheyeCropEdges == 0)
    notices.push_back({"Trimming steadies tracking but leaves the propellers in the training "
                       "images. Crop the edges as well, or find them automatically, to keep them "
                       "out of the finished splat.",
                       true});
  // Independent of automatic finding. It can't appear together with the trimming warning, which
  // needs an edge crop of exactly 0, so the list holds two notices at most. A float 0.15 widened
  // to double lies slightly above 0.15 and so meets the test.
  if (s.fisheyeCropEdges >= 0.15)
    notices.push_back({"A deep edge crop narrows each lens enough to leave a gap where the two "
                       "used to meet. Use the least that clears the propellers.",
                       false});
  return notices;
}

PanelNotice overlapSummary(const IngestSettings& s) {
  // Degrees between neighbouring views around the horizon: 6 views give 60. The lower bound of 3
  // keeps a count of zero from dividing by zero.
  const double spacing = 360.0 / std::max(3, s.viewsPerFrame);
  // Negative when the views leave a gap: 4 views of 60° give 60 − 90 = −30.
  const int overlap = static_cast<int>(s.fieldOfView - spacing);
  char text[200];
  // The margin must exceed 10°, compared before truncation. With 6 views, 70° still warns and 75°
  // passes.
  if (s.fieldOfView > spacing + 10) {
    // The two poles add images but not horizon overlap, so they count here and not in the spacing.
    // The target frame count is shared out among the views: 300 frames with 6 views and poles give
    // 300 / 8 = 37 spheres and 37 × 8 = 296 images. Small targets are held at 8 spheres, so 20
    // frames give 64 images.
    const int views = s.includePoles ? s.viewsPerFrame + 2 : s.viewsPerFrame;
    const int spheres = std::max(8, s.targetFrameCount / std::max(1, views));
    std::snprintf(text, sizeof text, "%d° overlap · ~%d images from ~%d spheres", overlap,
                  views * spheres, spheres);
    return {text, false};
  }
  std::snprintf(text, sizeof text,
                "Only %d° overlap — raise the field of view or add views, or COLMAP won't match "
                "them.",
                overlap);
  return {text, true};
}

bool ingestSettingsPanel(IngestSettings& s, bool hasFootage, bool has360, bool hasFisheye,
                         bool isScanProject, std::optional<bool> showBlur) {
  const IngestSections sections = ingestSections(hasFootage, has360, hasFisheye, showBlur);
  // Rows are combined with |=, which evaluates its right side whatever the flag already holds.
  // With || the rows after a changed one would not be drawn in that frame.
  bool changed = false;
  // Which section comes first depends on the inputs, so the gap above a heading is decided while
  // drawing.
  bool firstSection = true;
  auto section = [&](const char* heading) {
    if (!firstSection) ImGui::Spacing();
    firstSection = false;
    smallText(heading, framesAccent);
  };

  if (sections.sampling) {
    section("SAMPLING");
    changed |= stepperSetting(
        "Target frames",
        "Frames sampled from the video before blur rejection — each lens's picture a frame of its "
        "own for a dual-fisheye 360 camera. These are what the camera solve places. With Fisheye "
        "lens edges, each then trains as five views, so training has five times as many images; "
        "fewer frames mean fewer views too.",
        s.targetFrameCount, 20, 2000, 20);
  }

  section("IMAGES");
  // 0 is the stored value for the source's own size. The last lambda answers a value outside the
  // list with an empty description, so an unlisted number in the settings does no harm there.
  changed |= valueChoiceSetting<int>(
      "Max dimension",
      "Longest edge of each extracted frame. Everything after works from these images, so this "
      "sets the most detail the scene can have — and how long reconstruction and training take.",
      s.maxDimension, {0, 1280, 1600, 1920, 2560},
      [](const int& v) { return v == 0 ? std::string("Native") : pixels(v); },
      [](const int& v) -> std::string {
        switch (v) {
          case 0: return "The source's own size. Most detail; slowest, and a lot of memory for 4K+.";
          case 1280: return "Fast. Fine for previews, small objects and quick tests.";
          case 1600: return "Lighter than Full HD with little visible loss.";
          case 1920: return "Full HD. A good default for most video.";
          case 2560: return "More detail from 4K sources, at more memory and time.";
          default: return "";
        }
      });

  if (sections.blur) {
    section("BLUR REJECTION");
    changed |= toggleSetting("Reject blurry frames",
                             "Drops frames whose focus score falls below a fraction of the median.",
                             nullptr, s.blurRejection);
    // Read after the toggle has run, so the threshold appears or goes in the same frame as the
    // click.
    if (s.blurRejection)
      changed |= floatRow("Threshold",
                          "Fraction of the median focus score a frame needs to be kept. Higher "
                          "drops more frames.",
                          nullptr, s.blurThreshold, 0.2f, 0.9f, 0.0f, [](float v) {
                            char text[16];
                            std::snprintf(text, sizeof text, "%.2f", v);
                            return std::string(text);
                          });
  }

  if (sections.fisheye) {
    section("FISHEYE LENS");
    changed |= floatRow("Field of view",
                        "One lens's diagonal angle. Seeds COLMAP's focal length, which it then "
                        "refines. 190° suits Insta360; GoPro Max is nearer 180°.",
                        nullptr, s.fisheyeFieldOfView, 150, 220, 1, [](float v) {
                          return std::to_string(static_cast<int>(std::lround(v))) + "°";
                        });
    notice({"Both lenses are extracted and solved with the OpenCV fisheye model, then undistorted "
            "before training.",
            false});
  }

  if (sections.obstructions) {
    section("OBSTRUCTIONS");
    // A scan project gets a notice in place of the toggle, and further down no crop rows or crop
    // warnings. The two rows that only affect the solve stay.
    if (!isScanProject)
      changed |= toggleSetting(
          "Find automatically",
          "Finds what moves with the camera — the stick or helmet it is on, the drone flying it, "
          "the person holding it — and leaves it out of the solve and of training: what stays put "
          "in a view's picture from frame to frame, and where a person keeps appearing. People "
          "elsewhere in the scene are kept.",
          nullptr, s.autoMask);
    else
      notice({"In a lidar scan project the scanner, its operator and the edges of every lens are "
              "found and left out of training automatically.",
              false});
    // False when 360 input alone opened the section; it then ends after the toggle or notice.
    if (hasFisheye) {
      changed |= floatRow("Hide below",
                          "Ignores features more than this far below the horizon, so the person "
                          "holding the camera doesn't pull the camera tracking about. Does not "
                          "remove them from the picture.",
                          "solve only", s.fisheyeMaskBelow, 0, 70, 5, degreesOrOff);
      if (!isScanProject)
        doubleSlider(changed, "Crop bottom",
                     "Trims the bottom off each frame before training. This is what stops the "
                     "operator appearing as floaters — at the cost of the floor directly beneath "
                     "the camera.",
                     "splat only", s.fisheyeCropBottom, 0, 0.4f, 0.05f, percentOrOff);
      changed |= floatRow("Trim edges",
                          "Ignores features around the rim of each lens — a drone's propellers and "
                          "arms, or the lens housing. Does not remove them from the picture.",
                          "solve only", s.fisheyeEdgeMargin, 0, 0.3f, 0.05f, percentOrOff);
      if (!isScanProject) {
        doubleSlider(changed, "Crop edges",
                     "Trims every side off each frame before training. This is what stops "
                     "propellers appearing as floaters — at the cost of field of view on every "
                     "lens.",
                     "splat only", s.fisheyeCropEdges, 0, 0.3f, 0.05f, percentOrOff);
        // Called after all four lens rows, so raising a crop removes its warning in the same
        // frame.
        for (const PanelNotice& n : obstructionNotices(s)) notice(n);
      }
    }
  }

  if (sections.reprojection) {
    section("360° RE-PROJECTION");
    changed |= valueChoiceSetting<int>(
        "Views per frame",
        "Ordinary views rendered around the horizon from each 360° frame. More views overlap "
        "more, which helps matching, but multiply the images to reconstruct and train on.",
        s.viewsPerFrame, {4, 5, 6, 8, 10}, [](const int& v) { return std::to_string(v); },
        [](const int& v) -> std::string {
          switch (v) {
            case 4: return "90° apart. Needs a wide field of view to overlap at all.";
            case 5: return "72° apart. The fewest images that still overlap comfortably.";
            case 6: return "60° apart. The usual balance.";
            case 8: return "45° apart. Stronger matching for difficult scenes.";
            case 10: return "36° apart. Most overlap; many more images to process.";
            default: return "";
          }
        });
    // By the 10° margin in overlapSummary, 4 views need more than 100°, 5 more than 82° and 6 more
    // than 70°. With 8 or 10 views even the slider's minimum of 60° is enough.
    changed |= floatRow("Field of view", "Wider than the yaw spacing so neighbouring views overlap.",
                        nullptr, s.fieldOfView, 60, 120, 5, wholeDegrees);
    changed |= valueChoiceSetting<int>(
        "View size",
        "Longest edge of each re-projected view. Larger keeps more of the sphere's detail, up to "
        "what the 360° video actually resolves.",
        s.viewResolution, {800, 1000, 1200, 1400, 1600}, pixels,
        [](const int& v) -> std::string {
          switch (v) {
            case 800: return "Quick tests. Visibly soft from most footage.";
            case 1000: return "Light, for long clips or limited memory.";
            case 1200: return "Close to what 4K 360° video resolves.";
            case 1400: return "The usual choice for 5.7K–8K footage.";
            case 1600: return "The most detail; only sharper from 8K sources.";
            default: return "";
          }
        });
    changed |= floatRow("Pitch offset", "Tilt views up to keep the tripod and operator out of frame.",
                        nullptr, s.pitchOffset, -20, 40, 5, wholeDegrees);
    changed |= toggleSetting("Include poles", "Adds straight-up and straight-down views per sphere.",
                             nullptr, s.includePoles);
    // Placed last because it depends on the view count, the field of view and the poles, which the
    // rows above may just have changed.
    notice(overlapSummary(s));
  }
  return changed;
}

}  // namespace vesk::ui
