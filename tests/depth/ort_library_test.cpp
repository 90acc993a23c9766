#include "depth/ort_library.h"

#include "core/app_folders.h"
#include "depth/depth_model.h"
#include "tests/support/stand_in_models.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>

namespace vesk::depth {
namespace {

namespace fs = std::filesystem;
using testsupport::TempFolderTest;

std::string builtRuntime() {
  return (fs::path(executableDir()) / "tools" / "depth" / "libonnxruntime.so").string();
}

class OrtLoading : public TempFolderTest {
 protected:
  // Puts a library (or a folder) under the tools folder by its candidate place.
  void place(const std::string& relative, const std::string& library) {
    const fs::path target = tools() / relative;
    fs::create_directories(target.parent_path());
    if (library.empty())
      fs::create_directories(target);
    else
      fs::create_symlink(library, target);
  }
  // A folder of its own for each case: the loader knows a library it loaded by its path.
  fs::path tools() const { return dir_ / ("tools" + std::to_string(round_)); }
  std::vector<std::string> candidates() const { return ortLibraryCandidates(tools().string()); }
  int round_ = 0;
};

TEST_F(OrtLoading, TheFirstCandidateThatServesTheApiIsUsed) {
  ASSERT_TRUE(fs::is_regular_file(builtRuntime())) << "the build places ONNX Runtime beside the tests";
  struct Case {
    const char* name;
    std::string inDepth;   // "" nothing, "folder", "real" or "fake"
    std::string inColmap;
    std::string used;      // which candidate serves: "depth", "colmap" or "" for none
  };
  for (const Case& c : {Case{"only beside COLMAP", "", "real", "colmap"},
                        Case{"in both", "real", "real", "depth"},
                        Case{"a folder of that name is passed over", "folder", "real", "colmap"},
                        Case{"no API table of version 20 is passed over", "fake", "real", "colmap"},
                        Case{"none at all", "", "", ""}}) {
    SCOPED_TRACE(c.name);
    ++round_;
    const auto put = [&](const std::string& what, const std::string& relative) {
      if (what == "folder") place(relative, "");
      if (what == "real") place(relative, builtRuntime());
      if (what == "fake") place(relative, VESK_FAKE_ORT);
    };
    put(c.inDepth, "depth/libonnxruntime.so");
    put(c.inColmap, "colmap/bin/libonnxruntime.so");
    const OrtLibrary library = loadOrtLibrary(candidates());
    if (c.used.empty()) {
      EXPECT_EQ(library.api, nullptr);
      EXPECT_EQ(library.loadError, "ONNX Runtime was not found (tools/depth, or beside COLMAP)");
      continue;
    }
    ASSERT_NE(library.api, nullptr);
    EXPECT_TRUE(library.loadError.empty());
    EXPECT_EQ(library.path, candidates()[c.used == "depth" ? 0 : 1]);
    // The fake's DirectML export is dropped with it; this build of the runtime has none.
    EXPECT_FALSE(library.appendGpu);
  }
}

TEST(AdapterIndex, ThePreferredLuidOrTheFirstAdapter) {
  const std::array<std::uint8_t, 8> a{1}, b{2}, c{3};
  EXPECT_EQ(adapterIndexFor(b, {a, b, c}), 1);
  EXPECT_EQ(adapterIndexFor(std::array<std::uint8_t, 8>{9}, {a, b}), 0);
  EXPECT_EQ(adapterIndexFor(std::nullopt, {a, b}), 0);
  EXPECT_EQ(adapterIndexFor(a, {}), 0);
}

// A process that never found ONNX Runtime: the death-test process starts afresh, so the one
// load of the library happens there, with an empty tools folder.
TEST(OrtMissing, ModelsSayTheLibraryWasNotFound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path empty = fs::temp_directory_path() / ("vesk-no-ort-" + std::to_string(::getpid()));
  fs::create_directories(empty / "depth");
  fs::copy_file(testsupport::standInDepthModel(), empty / "depth" / "moge2_vits_normal.onnx",
                fs::copy_options::overwrite_existing);
  EXPECT_EXIT(
      {
        setToolsDir(empty.string());
        try {
          DepthModel::open();
        } catch (const std::exception& error) {
          std::fprintf(stderr, "%s\n", error.what());
          std::fflush(stderr);
          std::_Exit(3);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(3),
      "Depmap cannot run: ONNX Runtime was not found \\(tools.depth, or beside COLMAP\\)\\.");
  fs::remove_all(empty);
}

}  // namespace
}  // namespace vesk::depth
