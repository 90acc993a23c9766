// Anchoring the user's frames on a scan's views, against a stand-in COLMAP.

#include "solve/colmap_runner.h"

#include "core/log_store.h"
#include "core/project_paths.h"
#include "scan/scan_record.h"
#include "tests/solve/fake_colmap.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using colmaptest::FakeColmap;

class ScanAnchoring : public ::testing::Test {
 protected:
  // A scan record with views s0..s3 and a database holding the first `scanViews` of them and
  // two of the user's frames, all on one PINHOLE camera.
  void prepare(int scanViews) {
    project_.folder = (fake_.root() / "project").string();
    fs::create_directories(framesDir(project_.folder));
    fs::create_directories(project_.colmapDir());
    ScanRecord record;
    record.source = "scan.las";
    record.size = 64;
    record.focal = 32;
    for (int i = 0; i < 4; ++i) record.views.push_back({"s" + std::to_string(i) + ".jpg", "pano", {1, 0, 0, 0}, {0.5 * i, 0, 0}});
    record.write(scanRecordPath(framesDir(project_.folder), ""));
    const std::string path = databasePath(project_);
    fs::remove(path);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const double params[4] = {32, 32, 32, 32};
    std::string sql =
        "CREATE TABLE cameras (camera_id INTEGER PRIMARY KEY, model INTEGER, width INTEGER, height INTEGER, "
        "params BLOB, prior_focal_length INTEGER);"
        "CREATE TABLE images (image_id INTEGER PRIMARY KEY, name TEXT, camera_id INTEGER);"
        "CREATE TABLE descriptors (image_id INTEGER PRIMARY KEY, rows INTEGER, cols INTEGER, data BLOB);";
    std::vector<std::string> names = {"mine_a.jpg", "mine_b.jpg"};
    for (int i = 0; i < scanViews; ++i) names.push_back("s" + std::to_string(i) + ".jpg");
    for (std::size_t i = 0; i < names.size(); ++i) {
      sql += "INSERT INTO images VALUES (" + std::to_string(i + 1) + ", '" + names[i] + "', 1);";
    }
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO cameras VALUES (1, 1, 64, 64, ?, 0)", -1, &insert, nullptr), SQLITE_OK);
    sqlite3_bind_blob(insert, 1, params, sizeof params, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  std::string anchor() {
    ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
    return runner.anchorOnScan(project_, {});
  }

  FakeColmap fake_;
  Project project_;
  LogStore log_{5000};
  std::atomic<bool> cancel_{false};
};

TEST_F(ScanAnchoring, NeedsThreeOfTheScannersViewsInTheDatabase) {
  const std::pair<int, const char*> cases[] = {
      {0, "None of your photos or video could be placed among the scanner's photos. Are they from the same walk, and do "
          "they overlap?"},
      {2, "Only 2 of the scanner's photos have features to place yours by; three are needed."}};
  for (const auto& [views, text] : cases) {
    prepare(views);
    try {
      anchor();
      ADD_FAILURE() << views << " views were enough";
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(), text);
    }
    EXPECT_FALSE(fs::exists(fs::path(project_.colmapDir()) / "anchored" / "scan" / "images.txt"));
  }
  EXPECT_TRUE(fake_.runs().empty());
}

TEST_F(ScanAnchoring, HoldsTheScannersViewsAndAsksColmapOnlyForOptionsItHas) {
  prepare(3);
  // COLMAP 3.8: no --refine_intrinsics, and the older spelling of fixing the existing images.
  fake_.help("point_triangulator", std::string(colmaptest::kHelpHeader) + "  --clear_points arg (=0)\n");
  fake_.help("image_registrator",
             std::string(colmaptest::kHelpHeader) + "  --Mapper.fix_existing_images arg (=0)\n");
  const std::string folder = anchor();
  EXPECT_EQ(folder, (fs::path(project_.colmapDir()) / "anchored" / "adjusted").string());
  const auto runs = fake_.runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0][0], "point_triangulator");
  EXPECT_EQ(std::count(runs[0].begin(), runs[0].end(), "--refine_intrinsics"), 0);
  EXPECT_EQ(std::count(runs[1].begin(), runs[1].end(), "--Mapper.fix_existing_images"), 1);
  EXPECT_EQ(runs[2][0], "bundle_adjuster");

  std::ifstream in(fs::path(project_.colmapDir()) / "anchored" / "scan" / "images.txt");
  std::stringstream text;
  text << in.rdbuf();
  // Only the scanner's views, at the scan's poses, under the database's ids.
  EXPECT_EQ(text.str(),
            "# IMAGE_ID QW QX QY QZ TX TY TZ CAMERA_ID NAME, then POINTS2D[]\n"
            "3 1 0 0 0 0 0 0 1 s0.jpg\n\n"
            "4 1 0 0 0 0.5 0 0 1 s1.jpg\n\n"
            "5 1 0 0 0 1 0 0 1 s2.jpg\n\n");
}

}  // namespace
}  // namespace vesk
