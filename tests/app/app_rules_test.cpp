/*
 * Pins down the small rules behind the app's texts and controls: durations, sizes, the assistant
 * snippet, merged settings and the lines on the sidebar's cards. Most tests are tables of inputs
 * and exact expected texts, so a change of wording, rounding or limits shows up here first.
 */
#include "app/app.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vesk {
namespace {

TEST(AppRules, DurationText) {
  struct Case {
    double seconds;
    const char* text;
  };
  // Fractions and smaller units are cut off, not rounded: 59.9 stays at 59s, and 7384 seconds is 2
  // hours, 3 minutes and 4 seconds, shown without the seconds. Negative times read as zero.
  for (const Case& c : {Case{59.9, "59s"}, Case{60, "1m 00s"}, Case{3599, "59m 59s"},
                        Case{3600, "1h 00m"}, Case{7384, "2h 03m"}, Case{-5, "0s"}}) {
    EXPECT_EQ(durationText(c.seconds), c.text) << c.seconds;
  }
}

TEST(AppRules, TextSizeAndInterfaceScale) {
  // Sizes snap to a step and stay between 0.6 and 2.5. The loop feeds each result back in, so
  // rounding that drifted would miss 1.4 after four steps.
  EXPECT_FLOAT_EQ(textSizeStep(1.234f), 1.25f);
  EXPECT_FLOAT_EQ(textSizeStep(3.0f), 2.5f);
  EXPECT_FLOAT_EQ(textSizeStep(0.1f), 0.6f);
  float size = 1.0f;
  for (int i = 0; i < 4; ++i) size = textSizeStep(size + 0.1f);  // Ctrl = four times
  EXPECT_FLOAT_EQ(size, 1.4f);
  // A preference of 0 follows the display's scale but never goes below 1, so 0.8 gives 1. A set
  // preference wins over the display.
  EXPECT_FLOAT_EQ(baseInterfaceScale(0, 0.8f), 1.0f);
  EXPECT_FLOAT_EQ(baseInterfaceScale(0, 1.5f), 1.5f);
  EXPECT_FLOAT_EQ(baseInterfaceScale(1.25f, 2.0f), 1.25f);
}

TEST(AppRules, InitialWindowSize) {
  struct Case {
    WorkArea area;
    float scale;
    int width, height;
  };
  // The window takes nine tenths of the work area in unscaled units, up to 1440 by 900. In the
  // third case 2560 × 0.9 / 1.5 = 1536 is cut to 1440, while 1400 × 0.9 / 1.5 = 840 stays. An
  // empty work area gives the full 1440 by 900.
  for (const Case& c : {Case{{0, 0, 1600, 1000}, 1.0f, 1440, 900},
                        Case{{0, 0, 1280, 720}, 1.0f, 1152, 648},
                        Case{{0, 0, 2560, 1400}, 1.5f, 1440, 840},
                        Case{{0, 0, 0, 0}, 1.0f, 1440, 900}}) {
    const WindowSize size = initialWindowSize(c.area, c.scale, c.scale);
    EXPECT_EQ(size.width, c.width) << c.area.width;
    EXPECT_EQ(size.height, c.height) << c.area.height;
  }
}

TEST(AppRules, StageLine) {
  // The percentage is cut off, so 0.456 shows 45%; a negative fraction means unknown and drops
  // that part.
  EXPECT_EQ(stageLine("Preparing frames", "Extracting", 0.456f), "Preparing frames · Extracting · 45%");
  EXPECT_EQ(stageLine("Preparing frames", "Extracting", -1), "Preparing frames · Extracting");
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

TEST(AssistantSnippet, IsValidJsonForAnyPath) {
  EXPECT_EQ(assistantSnippet("/opt/Quillane/QuillaneCLI"),
            "{\n  \"mcpServers\": {\n    \"quillane\": {\n      \"command\": "
            "\"/opt/Quillane/QuillaneCLI\",\n      \"args\": [\"mcp\"]\n    }\n  }\n}");
  // Backslashes, quotes and control characters must survive a round trip through a JSON parser, so
  // the path has to be escaped rather than pasted in.
  for (const std::string& path : {std::string("C:\\Program Files\\Q\\QuillaneCLI.exe"),
                                 std::string("/home/a \"b\"/QuillaneCLI"),
                                 std::string("/tmp/odd\tname\n/\x01QuillaneCLI")}) {
    SCOPED_TRACE(path);
    const nlohmann::json parsed = nlohmann::json::parse(assistantSnippet(path));
    EXPECT_EQ(parsed["mcpServers"]["quillane"]["command"], path);
    EXPECT_EQ(parsed["mcpServers"]["quillane"]["args"], nlohmann::json::array({"mcp"}));
  }
  EXPECT_NE(assistantSnippet("C:\\Q\\a.exe").find("\"C:\\\\Q\\\\a.exe\""), std::string::npos);
}

TEST(AssistantSnippet, AnInstallFolderNotInUtf8IsShownWithReplacements) {
  const std::string path = "/opt/Qu\xe9llane/QuillaneCLI";  // Latin-1 é
  std::string snippet;
  // The JSON library throws by default when it writes text that is not UTF-8. The lone byte E9
  // must become the replacement character, EF BF BD, so the shown path differs from the real one.
  ASSERT_NO_THROW(snippet = assistantSnippet(path));
  EXPECT_EQ(nlohmann::json::parse(snippet)["mcpServers"]["quillane"]["command"],
            "/opt/Qu\xef\xbf\xbdllane/QuillaneCLI");
}

TEST(PreferencesSheet, DeviceChoiceShown) {
  struct Case {
    int index, labels, shown;
  };
  // labels: "Automatic" and the GPUs.
  for (const Case& c : {Case{-1, 3, 0}, Case{0, 3, 1}, Case{1, 3, 2}, Case{7, 3, 2},
                        Case{-5, 3, 0}, Case{0, 1, 0}}) {
    EXPECT_EQ(devicePreferenceShown(c.index, c.labels), c.shown) << c.index;
  }
}

}  // namespace
}  // namespace vesk

#include "app/changed_fields.h"

namespace vesk {
namespace {

// The sidebar's edit goes back as the fields the person changed; what another writer changed
// meanwhile stays.
TEST(ChangedFields, OnlyTheEditedFieldsGoBack) {
  IngestSettings before;
  IngestSettings edited = before;
  edited.blurRejection = !before.blurRejection;
  IngestSettings open = before;
  open.targetFrameCount = 640;  // written by someone else since the copy was taken
  // The frame count is the same in before and edited, so it does not count as an edit and the 640
  // in open survives. With two equal copies, as below, nothing is written at all.
  copyChangedIngest(open, before, edited);
  EXPECT_EQ(open.blurRejection, edited.blurRejection);
  EXPECT_EQ(open.targetFrameCount, 640);
  IngestSettings untouched = open;
  copyChangedIngest(untouched, before, before);
  EXPECT_EQ(untouched, open);
}

}  // namespace
}  // namespace vesk

#include "app/sidebar_helpers.h"
#include "ui/widgets.h"

namespace vesk {
namespace {

TEST(SidebarHelpers, AmountsCountsAndCardStates) {
  EXPECT_EQ(signedAmountText(0), "0");
  // The sign comes from the value before rounding, so 0.4 shows "+0" while an exact zero has no
  // sign. Negative amounts use the true minus sign, not a hyphen.
  EXPECT_EQ(signedAmountText(0.4f), "+0");
  EXPECT_EQ(signedAmountText(-100), "−100");
  EXPECT_EQ(signedAmountText(12, "warmer", "cooler"), "+12 warmer");
  EXPECT_EQ(signedAmountText(-5, "magenta", "green"), "−5 green");
  for (const auto& [count, text] : std::vector<std::pair<unsigned long long, std::string>>{
           {7, "7"}, {999, "999"}, {1000, "1,000"}, {1234, "1,234"}, {1234567, "1,234,567"}}) {
    EXPECT_EQ(groupedNumber(count), text);
  }
  EXPECT_EQ(cardStateOf(StageState::Running), ui::Active);
  // An imported stage looks finished even though it never ran here.
  EXPECT_EQ(cardStateOf(StageState::Imported), ui::Done);
  EXPECT_EQ(cardStateOf(StageState::Done), ui::Done);
  EXPECT_EQ(cardStateOf(StageState::Failed), ui::Failed);
  EXPECT_EQ(cardStateOf(StageState::NotRun), ui::Idle);
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

TEST(TrainCard, TimeLeft) {
  // One status is changed step by step, so the order of the expectations matters. A run that is
  // not active shows a dash whatever estimates remain.
  TrainStatus train;
  EXPECT_EQ(timeLeftText(train, false), "—");
  EXPECT_EQ(timeLeftText(train, true), "—");  // iteration 0 and no estimate
  EXPECT_EQ(firstStepText(train), "Estimating time left…");
  train.firstStepEstimate = 95;  // still loading: the time until the first step
  EXPECT_EQ(timeLeftText(train, true), "~1m 35s");
  EXPECT_EQ(firstStepText(train), "~1m 35s left");
  EXPECT_EQ(timeLeftText(train, false), "—");
  // Without secondsLeft the time comes from the steps: 900 left at 100 ms each is 90 seconds. Once
  // secondsLeft is set it takes over, and its rough flag decides on the "~".
  train.step = 100, train.totalSteps = 1000, train.msPerStep = 100;
  EXPECT_EQ(timeLeftText(train, true), "~1m 30s");  // from the step time: rough
  train.secondsLeft = 95, train.secondsLeftRough = false;
  EXPECT_EQ(timeLeftText(train, true), "1m 35s");
  train.secondsLeftRough = true;
  EXPECT_EQ(timeLeftText(train, true), "~1m 35s");
  EXPECT_EQ(timeLeftText(train, false), "—");  // after a run
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

TEST(SparseCard, Subtitle) {
  // Zero and negative counts both mean no frames to announce.
  EXPECT_EQ(sparseSubtitle(0), "COLMAP structure-from-motion");
  EXPECT_EQ(sparseSubtitle(-1), "COLMAP structure-from-motion");
  EXPECT_EQ(sparseSubtitle(240), "240 frames ready · COLMAP");
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

TEST(TrainCard, WhatContinuingFromTheCheckpointWouldDo) {
  gs::CheckpointHeader header;
  header.technique = 0;  // Vanilla
  header.step = 7000;
  header.splats = 850000;
  struct Case {
    int technique;
    bool pastGrowth;
    std::int32_t resume, target;
    const char* text;
    bool warning;
  };
  // The header stands at step 7000. A resume step below that means going back, so 3000 to 7000
  // trains 4,000 steps; resuming at 7000 with a target of 15000 trains 8,000 more. When resume
  // equals target there is nothing to train, and pastGrowth decides whether a larger splat budget
  // is offered as a way on. Another technique rules out continuing, whatever the steps.
  const Case cases[] = {
      {1, false, 7000, 15000, "The checkpoint was trained with the other technique.", true},
      {0, false, 3000, 7000,
       "For the larger budget the run goes back to step 3,000 and trains 4,000 steps from there, "
       "adding splats as it goes.",
       false},
      {0, false, 7000, 15000, "Trains 8,000 more steps.", false},
      {0, true, 7000, 7000, "To continue, set Iterations above 7,000 or the splat budget above 1.0M.",
       true},
      {0, false, 7000, 7000,
       "To continue, set Iterations above 7,000. The last run stopped adding splats on its own, at "
       "850K, so a larger splat budget would add none.",
       true},
  };
  for (const Case& c : cases) {
    const ContinueLine line = continueLine(c.technique, header, c.pastGrowth, 1000000, c.resume,
                                           c.target);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.warning, c.warning) << c.text;
  }
  // Thousands are rounded to whole numbers, so 1500 reads 2K, while millions keep one decimal.
  EXPECT_EQ(formatCount(999), "999");
  EXPECT_EQ(formatCount(1500), "2K");
  EXPECT_EQ(formatCount(2500000), "2.5M");
}

TEST(TrainCard, AProjectWithoutACheckpointHasNone) {
  Project project;
  project.folder = "/nonexistent/project";
  // A folder that does not exist gives an invalid result rather than an exception.
  EXPECT_FALSE(cachedCheckpointInfo(project).valid);
}

}  // namespace
}  // namespace vesk
