/*
 * Tests the text and file logic behind the sidebar's cards without opening a window. The first
 * tests call plain functions that shorten names, format counts and word subtitles. The rest use a
 * temporary project folder: files on disk become the output card's list, a project becomes a mesh
 * export job, and that job arms a watch that later tells which mesh was written. The watch has to
 * be armed before the export writes, because it compares against what it saw then.
 */
#include "app/app.h"
#include "app/export_menu.h"
#include "app/input_card.h"
#include "app/output_files.h"
#include "app/sidebar_helpers.h"
#include "core/project_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// One unit of width per character, "…" included.
float characters(const std::string& text) {
  float n = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and add nothing, so the two bytes of "é"
  // and the three of "…" each measure 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1.0f : 0.0f;
  return n;
}

TEST(MiddleEllipsis, CutsTheMiddleOnCharacterBoundaries) {
  struct Case {
    const char* text;
    float width;
    const char* shown;
  };
  // The ellipsis takes one unit and the rest is split between both ends: width 5 leaves 4, two and
  // two; width 6 leaves 5, and the odd one goes to the end. Below one unit the ellipsis is
  // returned although it doesn't fit. The literal before "fgh" is split because the hex escape
  // would otherwise take in the f.
  for (const Case& c : {Case{"abc", 3, "abc"}, Case{"abcdefgh", 5, "ab\xE2\x80\xA6gh"},
                        Case{"abcdefgh", 6, "ab\xE2\x80\xA6" "fgh"},
                        Case{"x", 0.5f, "\xE2\x80\xA6"}, Case{"", 0, ""},
                        Case{"abcdef", 0.5f, "\xE2\x80\xA6"},
                        // Five two-byte letters: the cut backs off to whole letters.
                        Case{"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3,
                             "\xC3\xA9\xE2\x80\xA6\xC3\xA9"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(middleEllipsis(c.text, c.width, characters), c.shown);
  }
}

TEST(StageCardTexts, CountsSubtitlesAndSourceNote) {
  struct CountCase {
    unsigned long long count;
    const char* text;
  };
  // 999499 is the largest count that still rounds to 999K; one more would round to 1000K.
  for (const CountCase& c : {CountCase{999, "999"}, CountCase{1000, "1K"},
                             CountCase{999499, "999K"}, CountCase{1500000, "1.5M"}})
    EXPECT_EQ(formatCount(c.count), c.text) << c.count;

  struct SubtitleCase {
    std::vector<InputSource> inputs;
    const char* subtitle;
  };
  // A video among the inputs decides the text even beside images. The archive ending matches in
  // capitals too, but a name that is nothing except ".las.tgz" gets the same text as a .fjdata
  // file.
  const std::vector<SubtitleCase> cases = {
      {{}, "Import and normalise images"},
      {{{"/m/photos", InputKind::Images}}, "Import and normalise images"},
      {{{"/m/clip.mp4", InputKind::Video}, {"/m/p", InputKind::Images}},
       "Sample frames, drop blurry ones"},
      {{{"/m/a.insv", InputKind::DualFisheye}}, "Sample both lenses, drop blurry frames"},
      {{{"/m/p", InputKind::Photos360}}, "Re-project each photo into pinhole views"},
      {{{"/m/a.mp4", InputKind::Video360}}, "Re-project sphere into pinhole views"},
      {{{"/m/site.e57", InputKind::Scan}}, "Re-project the scan's panoramas into pinhole views"},
      {{{"/m/Scan1.LAS.TGZ", InputKind::Scan}}, "Unpack the capture, extract its video"},
      {{{"/m/.las.tgz", InputKind::Scan}}, "Extract the capture's video"},
      {{{"/m/Scan1.fjdata", InputKind::Scan}}, "Extract the capture's video"},
  };
  for (const SubtitleCase& c : cases) {
    // The first case has no inputs, so inputs[0] may not be read there.
    SCOPED_TRACE(c.inputs.empty() ? "none" : c.inputs[0].path);
    EXPECT_EQ(ingestSubtitle(c.inputs), c.subtitle);
  }

  EXPECT_EQ(multiSourceNote(0), "");
  EXPECT_EQ(multiSourceNote(1), "");
  // rfind from position 0 can only match at the start, so this tests the prefix and leaves the
  // rest of the note open.
  EXPECT_EQ(multiSourceNote(2).rfind("2 sources \xE2\x80\x94 each is solved as its own camera", 0),
            0u);
  EXPECT_NE(multiSourceNote(12).find("The frame budget is shared between clips."),
            std::string::npos);
}

// Gives each test its own project folder with an empty output folder. project_ exists only in
// memory and is never saved.
class OutputFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = (fs::temp_directory_path() /
               ("vesk_output_" + std::string(::testing::UnitTest::GetInstance()
                                                 ->current_test_info()->name())))
                  .string();
    // Clears what an interrupted run left behind; the listing test relies on starting with no
    // files.
    fs::remove_all(folder_);
    fs::create_directories(outputDir(folder_));
    project_.folder = folder_;
  }
  void TearDown() override { fs::remove_all(folder_); }
  // Replaces existing content and closes the file at once. It creates no folders, so SetUp must
  // have made the output folder.
  static void write(const std::string& path, const char* text) { std::ofstream(path) << text; }

  std::string folder_;
  Project project_;
};

TEST_F(OutputFolder, ListsTheFilesThatExistInTheCardsOrder) {
  using View = OutputFile::View;
  EXPECT_TRUE(outputFiles(folder_).empty());
  write(trainingLogPath(folder_), "run\n");
  EXPECT_EQ(outputFiles(folder_), (std::vector<OutputFile>{{trainingLogPath(folder_), View::None}}));
  // Written in another order than the one expected below, so a list in order of creation would
  // fail.
  for (const std::string& path : {checkpointPath(folder_), sceneSplatPath(folder_),
                                  colliderPath(folder_), scenePlyPath(folder_)})
    write(path, "x");
  fs::create_directories(sceneGlbPath(folder_));  // a folder of that name is no file
  EXPECT_EQ(outputFiles(folder_), (std::vector<OutputFile>{{scenePlyPath(folder_), View::Splat},
                                                           {sceneSplatPath(folder_), View::None},
                                                           {colliderPath(folder_), View::Mesh},
                                                           {checkpointPath(folder_), View::Splat},
                                                           {trainingLogPath(folder_), View::None}}));
}

TEST_F(OutputFolder, ExportRequestsCarryTheChosenDetailAndTheLookOnlyForTheTexture) {
  // An external dataset must become the job's solveFolder, while the results still go to the
  // project's own output folder.
  project_.externalDataset = folder_ + "/elsewhere";
  project_.training.textureSize = 8192;
  gs::SceneLook warm;
  // One changed entry is enough to tell this look from the default one.
  warm.m[0] = 1.2f;

  MeshExportJob collider = meshExportJobFor(project_);
  chooseCollider(collider, project_, gs::MeshDetail::Low);
  EXPECT_EQ(collider.scenePath, scenePlyPath(folder_));
  EXPECT_EQ(collider.solveFolder, folder_ + "/elsewhere");
  EXPECT_EQ(collider.colliderPath, colliderPath(folder_));
  // An empty path means that this mesh is not part of the job.
  EXPECT_EQ(collider.glbPath, "");
  EXPECT_EQ(collider.collider, gs::colliderOptionsFor(gs::MeshDetail::Low));
  EXPECT_EQ(collider.colliderLabel, "low detail");
  EXPECT_EQ(collider.look.m, gs::SceneLook{}.m);

  MeshExportJob textured = meshExportJobFor(project_);
  chooseTexturedMesh(textured, project_, gs::MeshDetail::Ultra, warm);
  EXPECT_EQ(textured.colliderPath, "");
  EXPECT_EQ(textured.glbPath, sceneGlbPath(folder_));
  EXPECT_EQ(textured.texturedMesh, gs::texturedMeshOptionsFor(gs::MeshDetail::Ultra, 8192));
  EXPECT_EQ(textured.texturedMeshLabel, "ultra detail, 8192 px texture");
  EXPECT_EQ(textured.look.m, warm.m);
}

TEST_F(OutputFolder, TheWatchShowsOnlyAMeshTheExportWrote) {
  // Exists before the watch is armed, so its presence alone must not count as a result.
  write(sceneGlbPath(folder_), "old");
  MeshExportJob job = meshExportJobFor(project_);
  // Both choices go into the same job, so the watch has two files to follow.
  chooseCollider(job, project_, gs::MeshDetail::Medium);
  chooseTexturedMesh(job, project_, gs::MeshDetail::Medium, {});
  ExportWatch watch;
  watch.arm(folder_, job);
  ASSERT_EQ(watch.files.size(), 2u);
  EXPECT_EQ(watch.files[0].first, sceneGlbPath(folder_));  // the textured mesh first
  EXPECT_EQ(watch.files[1].second, 0);                    // no collider yet
  EXPECT_EQ(watch.writtenFile(folder_), std::nullopt);    // stopped or failed: nothing new

  // The collider had time 0 when the watch was armed, so any write time now marks it as new.
  write(colliderPath(folder_), "new");
  EXPECT_EQ(watch.writtenFile(folder_), colliderPath(folder_));
  EXPECT_EQ(watch.writtenFile(folder_ + "_other"), std::nullopt);  // another project is open
  // A rewritten scene.glb comes before the collider.
  const auto later = fs::last_write_time(sceneGlbPath(folder_)) + std::chrono::seconds(2);
  // Moving the time forward stands in for a rewrite. Two seconds make a difference even where file
  // times are kept in whole seconds.
  fs::last_write_time(sceneGlbPath(folder_), later);
  EXPECT_EQ(watch.writtenFile(folder_), sceneGlbPath(folder_));
}

}  // namespace
}  // namespace vesk
