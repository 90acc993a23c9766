/*
 * Checks where the preferences are stored, the exact text they are saved as, and what load() makes
 * of damaged files. The fixture redirects XDG_CONFIG_HOME to a temporary folder before each test
 * and puts the old value back afterwards, so preferencesPath(), save() and load() all meet in that
 * folder. The list of recent projects is tested in memory only and needs no fixture.
 */
#include "core/preferences.h"

#include "core/app_folders.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Points the application folder at a fresh folder, so the user's real one is never touched.
class PreferencesFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "prefs-XXXXXX").string();
    // mkdtemp() writes the final name over the X characters, so it needs the string's own writable
    // buffer.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv() below, which may invalidate the pointer that getenv() returned.
    if (old) saved_ = old;
    hadOld_ = old != nullptr;
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    // An unset variable and one set to empty text are different states, and hadOld_ tells them
    // apart so that each is restored as it was.
    if (hadOld_) {
      ::setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    fs::remove_all(dir_);
  }
  // An ofstream creates no folders, so the application folder must exist by the time the path is
  // opened.
  void writeFile(const std::string& text) { std::ofstream(preferencesPath()) << text; }
  std::string readFile() {
    std::ifstream in(preferencesPath(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
  std::string saved_;
  bool hadOld_ = false;
};

TEST_F(PreferencesFile, LivesInTheApplicationFolder) {
  EXPECT_EQ(preferencesPath(), (dir_ / "Quillane" / "settings.json").string());
}

TEST_F(PreferencesFile, DefaultsAreWrittenWithSortedKeys) {
  Preferences().save();
  // Compared byte by byte: two-space indent, keys in alphabetical order and no newline at the end.
  // A new preference has to be added here in its sorted place.
  EXPECT_EQ(readFile(),
            "{\n"
            "  \"colmapPath\": \"\",\n"
            "  \"deviceIndex\": -1,\n"
            "  \"ffmpegPath\": \"\",\n"
            "  \"frameGalleryShowsMasks\": true,\n"
            "  \"lastDirectory\": \"\",\n"
            "  \"recentProjects\": [],\n"
            "  \"textSize\": 1.0,\n"
            "  \"uiScale\": 0.0,\n"
            "  \"visualizer\": true\n"
            "}");
  // No temporary file may stay behind after a successful save.
  EXPECT_FALSE(fs::exists(preferencesPath() + ".tmp"));
}

TEST_F(PreferencesFile, SavedValuesComeBack) {
  Preferences saved;
  saved.colmapPath = "/opt/colmap";
  saved.ffmpegPath = "/usr/bin/ffmpeg";
  saved.lastDirectory = "/home/ana/Vidéos";
  saved.recentProjects = {"/p/one", "/p/two"};
  saved.deviceIndex = 2;
  saved.visualizer = false;
  saved.frameGalleryShowsMasks = false;
  saved.uiScale = 1.5f;
  saved.textSize = 1.1f;
  saved.save();
  // The float 1.1f is written with the digits of its double value, which turns back into exactly
  // the same float on loading.
  EXPECT_NE(readFile().find("\"textSize\": 1.100000023841858"), std::string::npos);
  const Preferences loaded = Preferences::load();
  EXPECT_EQ(loaded.colmapPath, saved.colmapPath);
  EXPECT_EQ(loaded.ffmpegPath, saved.ffmpegPath);
  EXPECT_EQ(loaded.lastDirectory, saved.lastDirectory);
  EXPECT_EQ(loaded.recentProjects, saved.recentProjects);
  EXPECT_EQ(loaded.deviceIndex, 2);
  EXPECT_FALSE(loaded.visualizer);
  EXPECT_FALSE(loaded.frameGalleryShowsMasks);
  EXPECT_EQ(loaded.uiScale, 1.5f);
  EXPECT_EQ(loaded.textSize, 1.1f);
}

// A path from outside may hold bytes that are not UTF-8: they are saved as U+FFFD, never refused.
TEST_F(PreferencesFile, TextThatIsNotUtf8IsSavedReplaced) {
  Preferences saved;
  saved.colmapPath = "/opt/c\xFColmap";
  saved.ffmpegPath = "/usr/bin/ff\xFFmpeg";
  saved.lastDirectory = "/home/ana/Vid\xE9os";
  // The first half of a two-byte character with nothing after it; it becomes a single U+FFFD.
  saved.recentProjects = {"/p/\xC3"};
  saved.save();
  const Preferences loaded = Preferences::load();
  EXPECT_EQ(loaded.colmapPath, "/opt/c\xEF\xBF\xBDolmap");
  EXPECT_EQ(loaded.ffmpegPath, "/usr/bin/ff\xEF\xBF\xBDmpeg");
  // E9 announces a longer character, yet only that byte is replaced and the o after it survives.
  EXPECT_EQ(loaded.lastDirectory, "/home/ana/Vid\xEF\xBF\xBDos");
  EXPECT_EQ(loaded.recentProjects, std::vector<std::string>{"/p/\xEF\xBF\xBD"});
}

TEST_F(PreferencesFile, DamageKeepsWhatWasReadBefore) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    std::string colmapPath;
    std::vector<std::string> recentProjects;
    std::int32_t deviceIndex;
    bool visualizer;
    float uiScale;
  };
  // Reading stops at the first value of the wrong type or range: what was read before it stays,
  // and everything after it keeps its default. With the device as text, the path and the recent
  // projects are loaded, but visualizer stays true although the file says false. The order of
  // reading is that of load(), not of the file. Text that is not a JSON object yields defaults
  // throughout, while a leading byte order mark is accepted.
  const Case cases[] = {
      {"no file", nullptr, "", {}, -1, true, 0.0f},
      {"not JSON", "{\"colmapPath\": \"/c\",", "", {}, -1, true, 0.0f},
      {"an array", "[\"colmapPath\"]", "", {}, -1, true, 0.0f},
      {"comments refused", "// mine\n{\"colmapPath\": \"/c\"}", "", {}, -1, true, 0.0f},
      {"device as text",
       "{\"colmapPath\": \"/c\", \"recentProjects\": [\"/p\"], \"deviceIndex\": \"2\","
       " \"visualizer\": false}",
       "/c", {"/p"}, -1, true, 0.0f},
      {"null path", "{\"colmapPath\": null, \"deviceIndex\": 1}", "", {}, -1, true, 0.0f},
      {"boolean scale", "{\"deviceIndex\": 1, \"visualizer\": false, \"uiScale\": true}", "", {}, 1,
       false, 0.0f},
      {"device past the int range", "{\"colmapPath\": \"\", \"deviceIndex\": 1e10}", "", {}, -1, true,
       0.0f},
      {"device not whole", "{\"deviceIndex\": 1.5, \"visualizer\": false}", "", {}, -1, true, 0.0f},
      {"scale past the float range", "{\"deviceIndex\": 1, \"uiScale\": 1e300}", "", {}, 1, true, 0.0f},
      {"integer scale", "{\"uiScale\": 2}", "", {}, -1, true, 2.0f},
      {"unknown keys kept out", "\xEF\xBB\xBF{\"other\": 1, \"deviceIndex\": 0}", "", {}, 0, true,
       0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the last case's file, so that the case without text really finds none.
    fs::remove(preferencesPath());
    if (c.text) writeFile(c.text);
    const Preferences loaded = Preferences::load();
    EXPECT_EQ(loaded.colmapPath, c.colmapPath);
    EXPECT_EQ(loaded.recentProjects, c.recentProjects);
    EXPECT_EQ(loaded.deviceIndex, c.deviceIndex);
    EXPECT_EQ(loaded.visualizer, c.visualizer);
    EXPECT_EQ(loaded.uiScale, c.uiScale);
  }
}

TEST(RecentProjects, MoveToTheFrontAndKeepTen) {
  Preferences preferences;
  for (int i = 1; i <= 10; ++i) preferences.addRecentProject("/p/" + std::to_string(i));
  // The list runs from 10 down to 1, and moving 8 gives 8, 10, 9, 7 and so on, without a second
  // copy.
  preferences.addRecentProject("/p/8");  // third from the front
  EXPECT_EQ(preferences.recentProjects.front(), "/p/8");
  EXPECT_EQ(preferences.recentProjects.size(), 10u);
  EXPECT_EQ(std::count(preferences.recentProjects.begin(), preferences.recentProjects.end(), "/p/8"),
            1);
  // An eleventh entry pushes out the one at the back.
  preferences.addRecentProject("/p/11");
  EXPECT_EQ(preferences.recentProjects.size(), 10u);
  EXPECT_EQ(preferences.recentProjects.front(), "/p/11");
  EXPECT_EQ(preferences.recentProjects.back(), "/p/2");  // /p/1 was the oldest
  // Differs from the current front only in case, so it is added as new and /p/11 slides to index
  // 1.
  preferences.addRecentProject("/P/11");  // byte-wise: a different folder
  EXPECT_EQ(preferences.recentProjects[1], "/p/11");
}

}  // namespace
}  // namespace vesk
