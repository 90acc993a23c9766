/*
 * Checks that bakeLook writes a colour look into a project's exported scene files, records it in
 * the look JSON file and asks for a reload only when the baked scene is on show. The fixture makes
 * three small splats and a temporary project folder, and its bake() passes the log and a callback
 * that collects the reloaded paths. The tests then read the files back and compare them with the
 * splats held in memory, which stay unbaked.
 */
#include "pipeline/look_bake.h"

#include "core/log_store.h"
#include "core/project_paths.h"
#include "files/look_files.h"
#include "files/splat_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using gs::SceneLook;

class LookBake : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time apart. The remove_all that
    // follows clears what an earlier run with the same name may have left.
    folder_ = fs::temp_directory_path() /
              ("vesk_lookbake_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "output");
    splats_.shDegree = 0;
    splats_.resize(3);
    for (int i = 0; i < 3; ++i) {
      splats_.means()[3 * i] = static_cast<float>(i);
      splats_.quats()[4 * i] = 1;
      // Gives the channels of a splat different values, so swapped channels would show: splat 1
      // gets -0.1, 0 and 0.1.
      for (int c = 0; c < 3; ++c) splats_.shDc()[3 * i + c] = 0.1f * static_cast<float>(c - i);
    }
  }
  void TearDown() override {
    // After a failure the folder stays, so its files can be inspected.
    if (!HasFailure()) fs::remove_all(folder_);
  }
  std::string folder() const { return folder_.string(); }
  // Puts the level in front of the text, so one comparison covers both; an empty log gives an
  // empty string.
  std::string lastLine() const {
    const auto lines = log_.recentLines();
    return lines.empty() ? std::string() : std::to_string(lines.back().level) + " " + lines.back().text;
  }
  bool bake(const SceneLook& look, const std::string& shownKey) {
    return bakeLook({folder(), look, shownKey}, log_,
                    [this](const std::string& path) { reloaded_.push_back(path); });
  }

  fs::path folder_;
  gs::SplatParams splats_;
  LogStore log_{100};
  std::vector<std::string> reloaded_;
};

TEST_F(LookBake, RewritesTheExportsAndReloadsOnlyTheShownScene) {
  const std::string ply = scenePlyPath(folder()), splat = sceneSplatPath(folder());
  gs::writeSplatPly(ply, splats_, "");
  gs::writeSplatFile(splat, splats_);
  // The .splat file is checked only for having changed, so its bytes must be taken before the
  // bake.
  const std::string splatBefore = [&] {
    std::ifstream in(splat, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();

  const SceneLook look = SceneLook::exposure(1);
  ASSERT_TRUE(bake(look, "ply:" + ply));
  EXPECT_EQ(lastLine(), "1 Wrote the colour grading into the scene files");
  EXPECT_EQ(reloaded_, std::vector<std::string>{ply});
  EXPECT_EQ(readLookJson(lookJsonPath(folder())), look);
  const SceneLook recorded = gs::readPlyLook(ply);  // six significant digits in the header
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(recorded.m[i], look.m[i], 1e-5f) << i;
  // Applies the look to a copy in memory, giving the colours the baked file should hold: three
  // channels for each of three splats, hence nine values.
  gs::SplatParams expected = splats_;
  SceneLook::applyToSplats(look, expected);
  const gs::SplatParams baked = gs::readSplatPly(ply);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(baked.shDc()[i], expected.shDc()[i], 1e-4f) << i;
  std::ifstream in(splat, std::ios::binary);
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}), splatBefore);
  for (const auto& entry : fs::directory_iterator(folder_ / "output"))  // no temporary left
    EXPECT_TRUE(entry.path().extension() == ".ply" || entry.path().extension() == ".splat" ||
                entry.path().extension() == ".json")
        << entry.path();

  // Baked again while the viewer shows something else (the sparse cloud): no reload, and the
  // change is worked out from the look the files now carry.
  reloaded_.clear();
  // The default look has to bring back the original colours, which works only if the exposure
  // already baked in is taken out.
  ASSERT_TRUE(bake(SceneLook{}, "sparse"));
  EXPECT_TRUE(reloaded_.empty());
  const gs::SplatParams back = gs::readSplatPly(ply);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(back.shDc()[i], splats_.shDc()[i], 1e-4f) << i;
}

TEST_F(LookBake, AFailureIsLoggedAndLeavesTheFilesAndLookJson) {
  const std::string ply = scenePlyPath(folder());
  std::ofstream(ply) << "not a splat file\n";
  // The recorded exposure of 0.5 differs from the requested 1, so a look JSON written in spite of
  // the failure would be noticed.
  writeLookJson(lookJsonPath(folder()), SceneLook::exposure(0.5));
  EXPECT_FALSE(bake(SceneLook::exposure(1), "ply:" + ply));
  EXPECT_EQ(lastLine().rfind("3 Could not write the colour grading: ", 0), 0u) << lastLine();
  EXPECT_TRUE(reloaded_.empty());
  EXPECT_EQ(readLookJson(lookJsonPath(folder())), SceneLook::exposure(0.5));
  std::ifstream in(ply);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a splat file\n");
}

}  // namespace
}  // namespace vesk
