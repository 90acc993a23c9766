/*
 * Checks the colour grading helpers: the slider texts, whether there is a grade to reset, whether
 * two looks are equal enough, the list of photos to match, and the cached reading of a project's
 * look files. All but the last work on values alone. The cache test writes real files in a
 * temporary folder and passes the time in as a number, so it needs no waiting, but its calls must
 * stay in order of time.
 */
#include "app/colour_grading.h"

#include "core/project_paths.h"
#include "files/look_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using gs::SceneLook;

TEST(GradingTexts, FormatTheSliderValues) {
  struct Case {
    const char* kind;
    float value;
    const char* text;
  };
  // The limit is exact: -100 is named as black & white while -99 is still a number. Exposure's
  // negative text has a plain hyphen and saturation's has the longer minus sign, so the two are
  // not interchangeable in a comparison.
  for (const Case& c : {Case{"exposure", 0.0f, "0 EV"}, Case{"exposure", 0.05f, "+0.05 EV"},
                        Case{"exposure", -1.5f, "-1.50 EV"}, Case{"saturation", -100.0f, "black & white"},
                        Case{"saturation", -99.0f, "−99"}, Case{"saturation", 0.0f, "0"},
                        Case{"saturation", 40.0f, "+40"}}) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.value));
    EXPECT_EQ(std::string(c.kind) == "exposure" ? exposureText(c.value) : saturationText(c.value),
              c.text);
  }
}

TEST(GradingRules, ResetActsOnAnySetValueOrPhoto) {
  TrainingSettings settings;
  EXPECT_FALSE(gradingIsSet(settings));  // as trained: nothing to reset
  for (double TrainingSettings::*field :
       {&TrainingSettings::sceneExposure, &TrainingSettings::sceneTemperature,
        &TrainingSettings::sceneTint, &TrainingSettings::sceneContrast,
        &TrainingSettings::sceneSaturation}) {
    // A negative value fails a test for "greater than zero", and NaN differs from every number,
    // zero included, so both must count as set.
    for (double value : {-0.05, std::numeric_limits<double>::quiet_NaN()}) {
      TrainingSettings s;
      s.*field = value;
      EXPECT_TRUE(gradingIsSet(s)) << value;
    }
  }
  // The numbers are still at their defaults here, so the photo's name alone makes the grade set.
  settings.sceneMatchPhoto = "a.jpg";
  EXPECT_TRUE(gradingIsSet(settings));
}

TEST(GradingRules, TheWriteAreaHidesOnlyWhenEveryNumberMatches) {
  const SceneLook identity;
  EXPECT_TRUE(looksMatch(identity, identity));
  // Indices 0 to 8 are the entries of m and 9 to 11 those of o, so index 10 changes o[1]. Changing
  // one number at a time shows that none is left out of the comparison.
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    SceneLook near = identity, far = identity, broken = identity;
    float& nearValue = i < 9 ? near.m[i] : near.o[i - 9];
    float& farValue = i < 9 ? far.m[i] : far.o[i - 9];
    float& brokenValue = i < 9 ? broken.m[i] : broken.o[i - 9];
    // The two steps enclose the tolerance: a difference of 0.000005 still matches and one of
    // 0.00002 does not.
    nearValue += 5e-6f;
    farValue += 2e-5f;
    // Comparisons with NaN are false, so a check that only looks for too large a difference would
    // take it for a match.
    brokenValue = std::nanf("");
    EXPECT_TRUE(looksMatch(near, identity));
    EXPECT_FALSE(looksMatch(far, identity));
    EXPECT_FALSE(looksMatch(broken, identity));
  }
}

TEST(GradingRules, PhotoChoicesKeepAMatchedPhotoTheRunDidNotLearn) {
  // The map orders its keys, so a.jpg comes before b.jpg although it is given second. With the
  // average at 0, b.jpg is choice 2; an unlearned photo goes in at 1, ahead of the learned ones.
  const std::map<std::string, SceneLook> learned{{"b.jpg", SceneLook::exposure(1)},
                                                 {"a.jpg", SceneLook::exposure(-1)}};
  struct Case {
    std::string matched;
    std::vector<std::string> labels;
    int selected;
  };
  for (const Case& c :
       {Case{"", {"Average of the photos", "a.jpg", "b.jpg"}, 0},
        Case{"b.jpg", {"Average of the photos", "a.jpg", "b.jpg"}, 2},
        Case{"gone.jpg", {"Average of the photos", "gone.jpg (not in this run)", "a.jpg", "b.jpg"}, 1}}) {
    SCOPED_TRACE(c.matched);
    const PhotoChoices choices = photoChoices(c.matched, learned);
    EXPECT_EQ(choices.labels, c.labels);
    EXPECT_EQ(choices.selected, c.selected);
    // Values run parallel to labels and hold the bare name, without the "(not in this run)" note;
    // the average's value is the empty string.
    EXPECT_EQ(choices.values[static_cast<std::size_t>(choices.selected)], c.matched);
  }
}

TEST(SceneLooksCache, ReadsTheLookFilesAtMostOnceASecond) {
  const fs::path folder = fs::temp_directory_path() / ("vesk_looks_" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder / "output");
  Project project;
  project.folder = folder.string();
  {
    const SceneLooks& looks = sceneLooks(project, 100.0);
    EXPECT_TRUE(SceneLook::isIdentity(looks.baked));  // no files: identity, no photos
    EXPECT_TRUE(looks.photoLooks.empty());
  }
  // Written after the read at 100.0: the call at 100.5 still gives the old looks, and the one at
  // 101.2 is more than a second later and reads again.
  writeLookJson(lookJsonPath(project.folder), SceneLook::exposure(1));
  writeLooks(exposureJsonPath(project.folder), {{"a.jpg", SceneLook::exposure(-1)}});
  EXPECT_TRUE(SceneLook::isIdentity(sceneLooks(project, 100.5).baked));  // not looked at yet
  const SceneLooks& looks = sceneLooks(project, 101.2);
  EXPECT_EQ(looks.baked, SceneLook::exposure(1));
  ASSERT_EQ(looks.photoLooks.size(), 1u);
  EXPECT_EQ(looks.photoLooks.at("a.jpg"), SceneLook::exposure(-1));

  // Only 0.1 s after the last read, so a cache that went by time alone would return the first
  // project's exposure here.
  Project other;  // another project is read at once
  other.folder = (folder / "elsewhere").string();
  EXPECT_TRUE(SceneLook::isIdentity(sceneLooks(other, 101.3).baked));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace vesk
