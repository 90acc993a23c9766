#include "solve/colmap_runner.h"

#include "core/log_store.h"
#include "tests/solve/fake_colmap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using colmaptest::FakeColmap;

// Writes a text model with one camera per model name, and two images on the first camera.
void writeTextModel(const fs::path& folder, const std::vector<std::string>& cameras) {
  fs::create_directories(folder);
  std::ofstream out(folder / "cameras.txt");
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    const std::string& model = cameras[i];
    out << i + 1 << " " << model << " 320 240 ";
    if (model == "PINHOLE") out << "300 300 160 120\n";
    if (model == "OPENCV") out << "300 300 160 120 0.01 0 0 0\n";
    if (model == "SIMPLE_RADIAL") out << "300 160 120 0.01\n";
    if (model == "OPENCV_FISHEYE") out << "300 300 160 120 0.01 0 0 0\n";
    if (model == "FULL_OPENCV") out << "300 300 160 120 0 0 0 0 0 0 0 0\n";
  }
  std::ofstream images(folder / "images.txt");
  images << "1 1 0 0 0 0 0 0 1 f00000.png\n\n2 1 0 0 0 0.2 0 0 1 f00001.png\n\n";
  std::ofstream(folder / "points3D.txt");
}

class Undistortion : public ::testing::Test {
 protected:
  Undistortion() {
    project_.folder = (fake_.root() / "project").string();
    project_.externalDataset = (fake_.root() / "imported").string();
    fs::create_directories(dataset());
    std::ofstream(dataset() / "earlier.txt") << "from an earlier run";
    fs::create_directories(fs::path(project_.externalDataset) / "images");
  }
  fs::path dataset() const { return fs::path(project_.folder) / "dataset"; }
  fs::path model() const { return fs::path(project_.externalDataset) / "sparse" / "0"; }
  ColmapRunner::Progress progress() {
    return [](const std::string&, std::optional<double>) {};
  }
  std::string failureOf(ColmapRunner& runner) {
    try {
      runner.undistort(project_, progress());
    } catch (const std::exception& error) {
      return error.what();
    }
    return {};
  }

  FakeColmap fake_;
  LogStore log_{1000};
  std::atomic<bool> cancel_{false};
  Project project_;
};

TEST_F(Undistortion, LeavesReadableReconstructionsAlone) {
  struct Case {
    const char* what;
    bool external;
    std::vector<std::string> cameras;  // empty: no model at all
  };
  const Case cases[] = {
      {"no imported dataset", false, {"OPENCV_FISHEYE"}},
      {"no model in it", true, {}},
      {"pinhole and radial cameras", true, {"PINHOLE", "OPENCV", "SIMPLE_RADIAL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(fs::path(project_.externalDataset) / "sparse");
    if (!c.cameras.empty()) writeTextModel(model(), c.cameras);
    Project project = project_;
    if (!c.external) project.externalDataset.clear();
    ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
    EXPECT_FALSE(runner.undistort(project, progress()));
    EXPECT_TRUE(fake_.runs().empty());
    EXPECT_TRUE(fs::is_regular_file(dataset() / "earlier.txt"));
  }
}

TEST_F(Undistortion, OneUnreadableLensNeedsCOLMAP) {
  writeTextModel(model(), {"PINHOLE", "FULL_OPENCV"});
  ColmapRunner runner({}, &log_, &cancel_, nullptr);
  EXPECT_EQ(failureOf(runner),
            "This reconstruction uses a camera model the trainer cannot read directly, and "
            "undistorting it needs COLMAP, which was not found. Set its folder in Settings.");
  EXPECT_TRUE(fs::is_regular_file(dataset() / "earlier.txt"));
}

TEST_F(Undistortion, NeverRemovesTheReconstructionItReads) {
  project_.externalDataset = (dataset() / "imported").string();
  writeTextModel(model(), {"OPENCV_FISHEYE"});
  ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
  EXPECT_EQ(failureOf(runner), "The imported reconstruction " + project_.externalDataset +
                                   " lies in this project's dataset folder, which undistorting "
                                   "replaces. Import it from a folder of its own.");
  EXPECT_TRUE(fs::is_regular_file(model() / "cameras.txt"));
  EXPECT_TRUE(fake_.runs().empty());
}

TEST_F(Undistortion, ReplacesTheDatasetAndMarksIt) {
  writeTextModel(model(), {"PINHOLE", "OPENCV_FISHEYE"});
  // Writes what image_undistorter writes: a model in sparse, stereo files and two scripts.
  fake_.behave("image_undistorter",
               "out=; prev=; for a in \"$@\"; do [ \"$prev\" = --output_path ] && out=$a; "
               "prev=$a; done\n"
               "mkdir -p \"$out/sparse\" \"$out/stereo/depth_maps\" \"$out/images\"\n"
               "echo '1 PINHOLE 320 240 300 300 160 120' > \"$out/sparse/cameras.txt\"\n"
               "printf '1 1 0 0 0 0 0 0 1 f00000.png\\n\\n' > \"$out/sparse/images.txt\"\n"
               "touch \"$out/sparse/points3D.txt\" \"$out/run-colmap-geometric.sh\"\n"
               "echo 'Undistorting image [1/2]'; echo 'Undistorting image [2/2]'");
  ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
  std::vector<std::optional<double>> fractions;
  EXPECT_TRUE(runner.undistort(project_, [&](const std::string&, std::optional<double> f) {
    fractions.push_back(f);
  }));

  ASSERT_EQ(fake_.runs().size(), 1u);
  EXPECT_EQ(fake_.runs()[0],
            (std::vector<std::string>{"image_undistorter", "--image_path",
                                      project_.externalDataset + "/images", "--input_path",
                                      model().string(), "--output_path", dataset().string(),
                                      "--output_type", "COLMAP"}));
  EXPECT_EQ(fractions, (std::vector<std::optional<double>>{std::nullopt, 0.5, 1.0}));
  EXPECT_FALSE(fs::exists(dataset() / "earlier.txt"));
  EXPECT_TRUE(fs::is_regular_file(dataset() / "sparse" / "0" / "cameras.txt"));
  EXPECT_FALSE(fs::exists(dataset() / "stereo"));
  EXPECT_FALSE(fs::exists(dataset() / "run-colmap-geometric.sh"));
  std::ifstream in(dataset() / "undistorted.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
            "Undistorted from " + project_.externalDataset +
                ", whose lens the trainer cannot read.\n");
}

TEST_F(Undistortion, NoModelWrittenIsAnErrorWithoutAMarker) {
  writeTextModel(model(), {"OPENCV_FISHEYE"});
  ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
  EXPECT_EQ(failureOf(runner), "image_undistorter produced no model in " + dataset().string());
  EXPECT_FALSE(fs::exists(dataset() / "undistorted.txt"));

  fake_.behave("image_undistorter", "echo 'Check failed: ExistsDir(output_path)'; exit 1");
  EXPECT_EQ(failureOf(runner),
            "Undistorting images failed (COLMAP exit code 1)\nCheck failed: "
            "ExistsDir(output_path)");
  EXPECT_FALSE(fs::exists(dataset() / "undistorted.txt"));
}

}  // namespace
}  // namespace vesk
