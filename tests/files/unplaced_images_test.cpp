/*
 * Checks the list of frames that a camera solve left out: names in the solver's database, less
 * those in the largest model, less those without a file in the frames folder. Each test lays out a
 * project on disk with makeDatabase, makeModel and touch, then asks unplacedImageNames. A solve
 * that has not happened yet gives an empty list, while data that cannot be read must raise an
 * Error, so that a failure is not mistaken for success.
 */
#include "files/unplaced_images.h"

#include "platform/error.h"
#include "core/project.h"
#include "files/colmap_binary.h"
#include "tests/support/colmap_cli.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using colmaptest::ScratchFolder;
using Names = std::vector<std::string>;

// The path must not hold a database yet, or creating the tables fails. A failed ASSERT leaves this
// helper but not the calling test, which then goes on without the rows.
void makeDatabase(const fs::path& path, const Names& names) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE images (image_id INTEGER PRIMARY KEY, name TEXT, "
                         "camera_id INTEGER);"
                         "CREATE TABLE descriptors (image_id INTEGER PRIMARY KEY, rows INTEGER, "
                         "cols INTEGER, data BLOB);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO images (name, camera_id) VALUES (?, 1)", -1, &insert,
                     nullptr);
  for (const std::string& name : names) {
    // SQLITE_TRANSIENT makes SQLite take its own copy of the name. The reset after the step is
    // needed before the statement can be bound again.
    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

// A model of the named images; padding 2D points make its images.bin about that many bytes.
void makeModel(const fs::path& folder, const Names& names, size_t bytes) {
  gs::colmap::CameraModel camera;
  camera.id = 1;
  camera.params = {100, 100, 50, 50};
  model::writeCameras((folder / "cameras.bin").string(), {{1, camera}});
  std::vector<model::Image> images;
  for (size_t i = 0; i < names.size(); ++i) {
    model::Image image;
    image.id = static_cast<uint32_t>(i + 1);
    image.name = names[i];
    image.cameraId = 1;
    // A 2D point takes 24 bytes in images.bin. For 10000 bytes and three names, 10000 / 24 / 3
    // gives 138 points per image, about 9936 bytes in all. The list of names must not be empty, as
    // its size is a divisor.
    image.points2D.resize(bytes / 24 / names.size());
    images.push_back(image);
  }
  model::writeImages((folder / "images.bin").string(), images);
}

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

class UnplacedImages : public ::testing::Test {
 protected:
  // These are just paths; the project folders come into being when a test writes into them. That
  // lets a test choose which parts of a project exist.
  UnplacedImages() : scratch_("unplaced") {
    project_.folder = (scratch_.path() / "walk_quillane").string();
    colmap_ = fs::path(project_.folder) / "colmap";
    frames_ = fs::path(project_.folder) / "frames";
  }
  ScratchFolder scratch_;
  Project project_;
  fs::path colmap_, frames_;
};

TEST_F(UnplacedImages, ListsFramesTheLargestModelLacks) {
  const Names all = {"frame_10.jpg", "frame_2.jpg", "a.jpg", "gone.jpg", "sub/x.jpg"};
  makeDatabase(colmap_ / "database.db", all);
  for (const char* name : {"frame_10.jpg", "frame_2.jpg", "a.jpg", "sub/x.jpg"}) touch(frames_ / name);
  makeModel(colmap_ / "sparse" / "0", {"frame_10.jpg", "frame_2.jpg", "sub/x.jpg"}, 10000);
  // This model has one image against three but a larger images.bin, so it wins: size is measured
  // in bytes and not in images. Frames found only in model 0 therefore count as unplaced.
  makeModel(colmap_ / "sparse" / "1", {"a.jpg"}, 40000);
  EXPECT_EQ(largestImagesBinFolder((colmap_ / "sparse").string()), (colmap_ / "sparse" / "1").string());
  // a.jpg is placed; gone.jpg's file was deleted.
  EXPECT_EQ(unplacedImageNames(project_), (Names{"frame_2.jpg", "frame_10.jpg", "sub/x.jpg"}));
}

TEST_F(UnplacedImages, SparseFolderItselfCanBeTheModel) {
  makeDatabase(colmap_ / "database.db", {"a.jpg", "b.jpg"});
  touch(frames_ / "a.jpg");
  touch(frames_ / "b.jpg");
  makeModel(colmap_ / "sparse", {"b.jpg"}, 100);
  EXPECT_EQ(largestImagesBinFolder((colmap_ / "sparse").string()), (colmap_ / "sparse").string());
  EXPECT_EQ(unplacedImageNames(project_), (Names{"a.jpg"}));
}

// The project grows by one piece between the checks, so each stage of an unfinished solve is tried
// in turn. The order of the lines matters.
TEST_F(UnplacedImages, NothingSolvedYetIsEmpty) {
  touch(frames_ / "a.jpg");
  EXPECT_TRUE(unplacedImageNames(project_).empty());  // no database
  makeDatabase(colmap_ / "database.db", {"a.jpg"});
  EXPECT_TRUE(unplacedImageNames(project_).empty());  // no sparse folder
  fs::create_directories(colmap_ / "sparse" / "0");
  EXPECT_TRUE(unplacedImageNames(project_).empty());  // no images.bin
  // A missing folder gives an empty string and not an exception.
  EXPECT_EQ(largestImagesBinFolder((colmap_ / "missing").string()), "");
}

TEST_F(UnplacedImages, SpeedmapIsListedFromItsOwnFolder) {
  touch(frames_ / "a.jpg");
  touch(frames_ / "b.jpg");
  makeDatabase(colmap_ / "database.db", {"a.jpg"});
  makeModel(colmap_ / "sparse", {"b.jpg"}, 100);
  const fs::path other = scratch_.path() / "elsewhere";
  makeDatabase(other / "database.db", {"a.jpg"});
  makeModel(other / "sparse", {"b.jpg"}, 100);
  // The speedmap folder has the two names swapped compared with the other two solves. The answer
  // b.jpg can therefore come from nowhere else, and it must hold even while colmapDirOverride is
  // still set.
  makeDatabase(colmap_ / "speedmap" / "database.db", {"b.jpg"});
  makeModel(colmap_ / "speedmap" / "sparse", {"a.jpg"}, 100);
  project_.colmapDirOverride = other.string();
  EXPECT_EQ(unplacedImageNames(project_), (Names{"a.jpg"}));
  project_.sparse.solver = SolverKind::Speedmap;
  EXPECT_EQ(unplacedImageNames(project_), (Names{"b.jpg"}));
}

TEST_F(UnplacedImages, NamesOutsideTheFramesFolderAreNotListed) {
  // The file really exists, so its names are dropped for lying outside the frames folder and not
  // for being missing. One name climbs out with "..", the other is an absolute path, which would
  // replace the frames folder when joined to it.
  touch(scratch_.path() / "walk_quillane" / "outside.jpg");
  touch(frames_ / "in.jpg");
  makeDatabase(colmap_ / "database.db",
               {"../outside.jpg", (scratch_.path() / "walk_quillane" / "outside.jpg").string(), "in.jpg"});
  makeModel(colmap_ / "sparse", {"other.jpg"}, 100);
  EXPECT_EQ(unplacedImageNames(project_), (Names{"in.jpg"}));
}

TEST_F(UnplacedImages, ReadFailuresAreReportedNotShownAsAllPlaced) {
  touch(frames_ / "a.jpg");
  struct Case {
    const char* what;
    bool damagedDatabase;
  };
  for (const Case& c : {Case{"model without cameras", false}, Case{"damaged database", true}}) {
    SCOPED_TRACE(c.what);
    // Starting from an empty solve folder keeps one case's files from affecting the next, and
    // makeDatabase needs a path without a database.
    fs::remove_all(colmap_);
    if (c.damagedDatabase) {
      // touch creates the parent folder; the next line then replaces the content with text that
      // has no SQLite header.
      touch(colmap_ / "database.db");
      std::ofstream(colmap_ / "database.db") << "this is not an SQLite database, not at all";
      makeModel(colmap_ / "sparse", {"b.jpg"}, 100);
    } else {
      makeDatabase(colmap_ / "database.db", {"a.jpg"});
      makeModel(colmap_ / "sparse", {"b.jpg"}, 100);
      // images.bin stays, so this is a damaged model and not an unfinished solve, which would give
      // an empty list.
      fs::remove(colmap_ / "sparse" / "cameras.bin");
    }
    try {
      unplacedImageNames(project_);
      ADD_FAILURE() << "a failure was shown as every frame placed";
    } catch (const Error& e) {
      // The fixed opening is checked and the cause after it left free, since it differs between
      // the two cases.
      EXPECT_EQ(std::string(e.what()).rfind("Could not list the frames the camera solve left out: ", 0), 0u)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace vesk
