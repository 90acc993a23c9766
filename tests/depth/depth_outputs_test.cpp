/*
 * Runs the whole output stage on a synthetic scene of a slanted plane and compares the written
 * files with the plane's known geometry. A test writes the scene, calls run, then reads back the
 * depth images, normal images, depth_params.json and the point list. The fixture keeps the camera
 * centres of the latest scene and the log of the latest run for these checks, so scene has to come
 * before run. The last tests call the image and neighbour helpers directly with small inputs.
 */
#include "depth/depth_outputs.h"

#include "core/text.h"
#include "depth/dense_points.h"
#include "depth/depth_model.h"
#include "depth/depth_reuse.h"
#include "files/colmap_binary.h"
#include "files/colmap_observations.h"
#include "files/image_io.h"
#include "tests/support/plane_scene.h"
#include "tests/support/stand_in_models.h"
#include "tests/support/temp_folder.h"
#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>

namespace vesk::depth {
namespace {

namespace fs = std::filesystem;

using testsupport::planeDepthAt;
using testsupport::planeZ;
constexpr int kW = testsupport::kPlaneWidth;
constexpr int kH = testsupport::kPlaneHeight;

class DepthOutputs : public testsupport::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    testsupport::useStandInTools(path("tools"), {true, false, testsupport::planeStandInFocal()});
    paths_ = {path("model"), path("images"), path("depths"), path("normals")};
  }
  void TearDown() override {
    testsupport::resetTools();
    TempFolderTest::TearDown();
  }

  // modelId is the camera model number of COLMAP: 1 is the plain pinhole, 5 a fisheye.
  void scene(const std::vector<std::string>& names, std::int32_t modelId = 1) {
    centres_ = testsupport::writePlaneScene(path("images"), path("model"), names, {.modelId = modelId});
  }
  std::int32_t run(bool dense, const std::function<std::optional<DepthMap>(const std::string&)>& reuse = {},
                   const std::function<bool()>& cancelled = [] { return false; }) {
    // Emptied first, so checks on the log see the lines of this run alone.
    logged_.clear();
    // 5000 is the budget for dense points, and it has no effect on the maps. An empty reuse
    // function means that no map is at hand and the model has to make them.
    return writeDepthOutputs(paths_, dense, [](const std::string&, double) {}, cancelled, 5000, std::nullopt,
                             [this](const std::string& line) { logged_.push_back(line); }, reuse);
  }
  nlohmann::json parameters() {
    // Read from disk at each call, so the result belongs to the latest run.
    return nlohmann::json::parse(testsupport::readBytes(path("model/depth_params.json")));
  }

  DepthOutputPaths paths_;
  // In the order of the names given to scene, so centres_[i] goes with the i-th name.
  std::vector<double> centres_;
  std::vector<std::string> logged_;
};

TEST_F(DepthOutputs, MapsAgreeWithTheTrueDepth) {
  // The names cover a subfolder and a dot in a folder name without any extension: "v1.2/frame"
  // must stay whole and not be cut to "v1".
  scene({"f00001.png", "cam0/frame_0001.png", "v1.2/frame", "f00004.png"});
  // Without dense points nothing is added to the model, hence 0.
  EXPECT_EQ(run(false), 0);
  ASSERT_FALSE(logged_.empty());
  EXPECT_EQ(logged_.front(), "Depmap runs on the CPU");

  const nlohmann::json json = parameters();
  const std::vector<std::string> stems{"f00001", "cam0/frame_0001", "v1.2/frame", "f00004"};
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cam0/frame_0001", "f00001", "f00004", "v1.2/frame"}));
  const std::string text = testsupport::readBytes(path("model/depth_params.json"));
  // The order is looked up in the raw text, because a parsed object sorts its keys by itself.
  EXPECT_LT(text.find("\"offset\""), text.find("\"scale\""));
  // No partly written file may stay behind next to the finished one.
  EXPECT_FALSE(fs::exists(path("model/depth_params.json.part")));

  for (std::size_t i = 0; i < stems.size(); ++i) {
    SCOPED_TRACE(stems[i]);
    const std::optional<gs::Gray16Image> depth = gs::readGray16(path("depths/" + stems[i] + ".png"));
    ASSERT_TRUE(depth.has_value());
    ASSERT_EQ(depth->width, kW);
    ASSERT_EQ(depth->height, kH);
    const double scale = json[stems[i]]["scale"];
    const double offset = json[stems[i]]["offset"];
    double worst = 0.0;
    for (int v = 2; v < kH - 2; v += 7) {
      for (int u = 2; u < kW - 2; u += 7) {
        // This is how a reader of the files gets inverse depth back. With scale 2 and offset 0.1,
        // for example, a sample of 32768 gives 2 · 0.5 + 0.1 = 1.1. The truth is taken at the
        // pixel centre, hence the added 0.5.
        const double inverse = scale * depth->samples[v * kW + u] / 65536.0 + offset;
        const double truth = 1.0 / planeDepthAt(centres_[i], u + 0.5, v + 0.5);
        worst = std::max(worst, std::abs(inverse - truth) / truth);
      }
    }
    // The frames hold inverse depth in 8 bits: about 0.4% at worst.
    EXPECT_LT(worst, 0.01);
    const std::optional<gs::RGBA8Image> normals = gs::readRGBA8(path("normals/" + stems[i] + ".png"));
    ASSERT_TRUE(normals.has_value());
    EXPECT_EQ(normals->width, 821);  // the map's own size, not the camera's
    EXPECT_EQ(normals->height, 616);
    // Column 410, row 308 is the middle of the 821 × 616 image, at four bytes per pixel.
    const std::uint8_t* centre = &normals->pixels[(308 * 821 + 410) * 4];
    // The normal's x and y return as the bytes 200 and 60, blue 255 stands for z = 1, and alpha
    // 255 marks a pixel with depth.
    EXPECT_EQ((std::array<int, 4>{centre[0], centre[1], centre[2], centre[3]}), (std::array<int, 4>{200, 60, 255, 255}));
  }
}

TEST_F(DepthOutputs, DensePointsLandOnTheSurface) {
  scene({"f00001.png", "f00002.png", "f00003.png", "f00004.png", "f00005.png"});
  // New points go after those already in the list, so this count is also the index of the first
  // dense one.
  const std::size_t before = gs::colmap::readPointList(path("model")).size();
  const std::int32_t added = run(true);
  EXPECT_GT(added, 1000);
  EXPECT_LE(added, 5000);
  const std::vector<gs::colmap::PointRecord> points = gs::colmap::readPointList(path("model"));
  ASSERT_EQ(points.size(), before + static_cast<std::size_t>(added));
  double worst = 0.0;
  for (std::size_t i = before; i < points.size(); ++i)
    worst = std::max(worst, std::abs(points[i].z - planeZ(points[i].x, points[i].y)));
  EXPECT_LT(worst, 0.05);
  EXPECT_EQ(points.back().r, 200);
  // The same dataset always gives the same points.
  scene({"f00001.png", "f00002.png", "f00003.png", "f00004.png", "f00005.png"});
  run(true);
  const std::vector<gs::colmap::PointRecord> again = gs::colmap::readPointList(path("model"));
  ASSERT_EQ(again.size(), points.size());
  EXPECT_EQ(again.back().x, points.back().x);
  // No budget adds nothing.
  scene({"f00001.png", "f00002.png"});
  // A negative budget counts as none. The log and reuse functions may be empty.
  EXPECT_EQ(writeDepthOutputs(paths_, true, [](const std::string&, double) {}, [] { return false; }, -5,
                              std::nullopt, {}, {}),
            0);
}

TEST_F(DepthOutputs, WhatIsSkippedWhatIsReusedAndWhatStops) {
  // A fisheye camera: nothing but an empty depth_params.json.
  scene({"f00001.png"}, 5);
  run(false);
  EXPECT_EQ(parameters(), nlohmann::json::object());
  EXPECT_FALSE(fs::exists(path("depths/f00001.png")));

  // Names from the model that lead outside the dataset are refused; the others are written.
  fs::remove_all(path("model"));
  // Appended to the depths folder, "../escape.png" would end up beside it, which is where the next
  // check looks.
  scene({"../escape.png", "/tmp/absolute.png", "f00003.png"});
  run(false);
  EXPECT_FALSE(fs::exists(path("escape.png")));
  EXPECT_TRUE(fs::exists(path("depths/f00003.png")));
  EXPECT_EQ(parameters().size(), 1u);
  EXPECT_NE(std::find(logged_.begin(), logged_.end(),
                      "Depth maps leave out ../escape.png: its name leads outside the dataset."),
            logged_.end());

  // A name that is not UTF-8 is left out with a line saying so; the stage goes on.
  fs::remove_all(path("model"));
  // The byte FC cannot stand in UTF-8 text. The log line shows U+FFFD, the bytes EF BF BD, in its
  // place, so the log itself stays valid.
  scene({"f\xFC.png", "f00003.png"});
  run(false);
  EXPECT_EQ(parameters().size(), 1u);
  EXPECT_NE(std::find(logged_.begin(), logged_.end(),
                      "Depth maps leave out f\xEF\xBF\xBD.png: its name is not UTF-8."),
            logged_.end());

  // Maps the caller has: the depth model is never made, so its absence does not matter.
  testsupport::useStandInTools(path("tools-empty"), {false, false});
  DepthMap flat;
  flat.width = 4;
  flat.height = 3;
  flat.depth.assign(12, 0.5f);
  flat.normals.assign(36, 0.0f);
  // Normals are stored as x, y, z triples, so every third value from index 2 is a z, and each
  // normal points along it.
  for (std::size_t i = 2; i < 36; i += 3) flat.normals[i] = 1.0f;
  std::vector<std::string> asked;
  run(false, [&](const std::string& name) {
    asked.push_back(name);
    return flat;
  });
  // The scene still holds the name that is not UTF-8. It is left out before the caller is asked
  // for a map.
  EXPECT_EQ(asked, (std::vector<std::string>{"f00003.png"}));
  for (const std::string& line : logged_) EXPECT_EQ(line.rfind("Depmap runs on the ", 0), std::string::npos);
  const std::optional<gs::Gray16Image> depth = gs::readGray16(path("depths/f00003.png"));
  ASSERT_TRUE(depth.has_value());
  // 0.5 · 65535 = 32767.5, and the fraction is cut off.
  EXPECT_EQ(depth->samples[0], 32767);
  const std::optional<gs::RGBA8Image> normal = gs::readRGBA8(path("normals/f00003.png"));
  ASSERT_TRUE(normal.has_value());
  EXPECT_EQ(normal->width, 4);
  EXPECT_EQ((std::array<int, 4>{normal->pixels[0], normal->pixels[1], normal->pixels[2], normal->pixels[3]}),
            (std::array<int, 4>{128, 128, 255, 255}));
  // A flat map cannot fit a slanted plane's points: the images stay, without parameters.
  EXPECT_EQ(parameters(), nlohmann::json::object());
  // Without the model the first image that needs it says so.
  EXPECT_EQ(thrownText([&] { run(false); }), "The depth model is missing (tools/depth).");

  // Cancelled before the next image: no new depth_params.json.
  fs::remove(path("model/depth_params.json"));
  // The model is still missing here, yet the error is "Cancelled": cancellation is checked before
  // the model is needed.
  EXPECT_EQ(thrownText([&] { run(false, {}, [] { return true; }); }), "Cancelled");
  EXPECT_FALSE(fs::exists(path("model/depth_params.json")));
}

// What a solve kept is used the next time, without the model: the same true depths come back.
TEST_F(DepthOutputs, KeptDepthServesTheNextRunWithoutTheModel) {
  const std::vector<std::string> names{"f00001.png", "sub/f00002.png"};
  scene(names);
  {
    // The inner block ends the model's life before the tools are swapped. What is kept is the raw
    // estimate, not a finished map; depthFor makes the map from it later.
    DepthModel model = DepthModel::open();
    for (const std::string& name : names) DepthReuse::keep(path("kept"), model.estimateFile(path("images/" + name)), name);
  }
  testsupport::useStandInTools(path("tools-empty"), {false, false});
  const DepthReuse reuse(path("model"), path("model"));
  std::vector<std::string> asked;
  run(false, [&](const std::string& name) {
    asked.push_back(name);
    return reuse.depthFor(path("kept"), name);
  });
  // Each image is asked for once, in the order of the scene, under its full name with folder and
  // extension.
  EXPECT_EQ(asked, names);
  const nlohmann::json json = parameters();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string stem = stripExtension(names[i]);
    const std::optional<gs::Gray16Image> depth = gs::readGray16(path("depths/" + stem + ".png"));
    ASSERT_TRUE(depth.has_value());
    const double scale = json[stem]["scale"];
    const double offset = json[stem]["offset"];
    // Pixels away from the borders, checked to 1% of the true inverse depth like the maps made
    // directly by the model.
    for (const auto& [u, v] : {std::pair{40, 30}, {160, 120}, {300, 200}}) {
      const double inverse = scale * depth->samples[v * kW + u] / 65536.0 + offset;
      const double truth = 1.0 / planeDepthAt(centres_[i], u + 0.5, v + 0.5);
      EXPECT_NEAR(inverse, truth, 0.01 * truth) << stem << " " << u << "," << v;
    }
  }
}

TEST(DepthImages, SamplesAndNormalsAsStored) {
  // Values are clamped to 0 to 1 before scaling, so 1.7 does not wrap around in 16 bits, and NaN
  // becomes 0, the mark for no depth.
  for (const auto& [value, sample] : {std::pair{1.0f, 65535}, {0.5f, 32767}, {-0.2f, 0}, {1.7f, 65535}, {std::nanf(""), 0}})
    EXPECT_EQ(depthSample(value), sample) << value;
  DepthMap map;
  map.width = 2;
  map.height = 1;
  map.depth = {0.7f, 0.0f};
  map.normals = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f};
  // A normal component of 0 maps to 127.5 and is rounded up to 128. The second pixel has a normal
  // but no depth, so its four bytes are 0, alpha included.
  EXPECT_EQ(normalImage(map), (std::vector<std::uint8_t>{128, 128, 255, 255, 0, 0, 0, 0}));
  // Five values cannot cover two pixels, so the image comes back blank at full size and nothing is
  // read past the end.
  map.normals.pop_back();
  EXPECT_EQ(normalImage(map), std::vector<std::uint8_t>(8, 0));
}

TEST(ViewNeighbours, SharedPointsFirstThenTheNearest) {
  const std::vector<std::vector<std::uint64_t>> ids{{1, 2, 3}, {3}, {1, 2}, {}, {9}};
  const std::vector<D3> centres{{0, 0, 0}, {5, 0, 0}, {9, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  // View 0 shares two points with view 2 and one with view 1, so they come in that order, and the
  // nearest of the rest, view 3, fills the third place. View 3 shares none and goes by distance:
  // views 0 and 4 are both 1 away and the lower index wins, then view 1 at 4.
  const auto lists = viewNeighbours(ids, centres, 3);
  EXPECT_EQ(lists[0], (std::vector<std::size_t>{2, 1, 3}));
  EXPECT_EQ(lists[3], (std::vector<std::size_t>{0, 4, 1}));
  const auto [low, high] = robustBounds({{0, 0, 0}, {1, 2, 3}});
  EXPECT_EQ(high.z, 0.0);  // with two points the 99th percentile is the first
}

}  // namespace
}  // namespace vesk::depth
