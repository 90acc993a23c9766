/*
 * Checks the database object against SQLite files from three sources: tables made by hand, damaged
 * fixtures, and a database filled by COLMAP's own feature extractor. The handmade tests keep a
 * second, raw connection open to plant rows and to look at what was stored, so a write has to be
 * committed before the raw side can see it. For the real database, crops of one canvas at known
 * offsets give matches by arithmetic; these are written, COLMAP verifies them, and the verified
 * pairs are read back. The tests on that database are skipped where colmap is not installed.
 */
#include "files/colmap_database.h"

#include "tests/support/colmap_cli.h"
#include "tests/support/hostile.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stb_image_write.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using colmaptest::ScratchFolder;

// Raw SQLite access for setting up and inspecting fixtures.
class RawDb {
 public:
  explicit RawDb(const fs::path& path) {
    // sqlite3_open creates a file that does not exist yet, which is how the handmade fixture gets
    // its database.
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
  }
  ~RawDb() { sqlite3_close(db_); }
  // A failed assertion returns from this method alone; the test that called it carries on and is
  // marked as failed.
  void exec(const std::string& sql) {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "") << " in " << sql;
  }
  // Inserts one row of (id, rows, cols, blob) into a keypoints-shaped table.
  void insertBlobRow(const std::string& table, int64_t id, int64_t rows, int64_t cols,
                     const void* data, int bytes) {
    sqlite3_stmt* s = nullptr;
    // Names no columns, so the table must have exactly four, in the order id, rows, cols, blob.
    // The rows, cols and size are stored as given, even when they contradict each other, which is
    // what the tests of damaged rows need.
    const std::string sql = "INSERT INTO " + table + " VALUES (?, ?, ?, ?)";
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK);
    sqlite3_bind_int64(s, 1, id);
    sqlite3_bind_int64(s, 2, rows);
    sqlite3_bind_int64(s, 3, cols);
    // A null pointer stores SQL NULL, which is not the same as a blob of zero bytes.
    if (data)
      sqlite3_bind_blob(s, 4, data, bytes, SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(s, 4);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
  }
  // rows, cols and the blob of one row, looked up by its first column.
  std::tuple<int64_t, int64_t, std::vector<uint32_t>> blobRow(const std::string& table,
                                                              int64_t key) {
    sqlite3_stmt* s = nullptr;
    // Works for matches and two_view_geometries. The keypoints and descriptors tables are keyed by
    // image_id, so the statement would not prepare for them.
    const std::string sql = "SELECT rows, cols, data FROM " + table + " WHERE pair_id = ?";
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK);
    sqlite3_bind_int64(s, 1, key);
    // The -1 values remain when the key has no row, which tells a missing row from a stored empty
    // one with 0 rows and 2 cols.
    std::tuple<int64_t, int64_t, std::vector<uint32_t>> row{-1, -1, {}};
    if (sqlite3_step(s) == SQLITE_ROW) {
      std::get<0>(row) = sqlite3_column_int64(s, 0);
      std::get<1>(row) = sqlite3_column_int64(s, 1);
      const int bytes = sqlite3_column_bytes(s, 2);
      std::get<2>(row).resize(static_cast<size_t>(bytes) / 4);
      // SQLite returns a null pointer for an empty blob, so the copy is left out at zero bytes.
      if (bytes > 0) std::memcpy(std::get<2>(row).data(), sqlite3_column_blob(s, 2), bytes);
    }
    sqlite3_finalize(s);
    return row;
  }
  int64_t count(const std::string& table) {
    sqlite3_stmt* s = nullptr;
    const std::string sql = "SELECT COUNT(*) FROM " + table;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK);
    // -1 means that the query itself failed; an empty table gives 0.
    const int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    return n;
  }

 private:
  sqlite3* db_ = nullptr;
};

// COLMAP's tables, as far as the database object touches them.
void createSchema(RawDb& db) {
  // The last four tables share one shape of four columns because insertBlobRow fills them by
  // position. Adding a column to one of them would break its inserts.
  db.exec(
      "CREATE TABLE cameras (camera_id INTEGER PRIMARY KEY, model INTEGER, width INTEGER, "
      "height INTEGER, params BLOB, prior_focal_length INTEGER);"
      "CREATE TABLE images (image_id INTEGER PRIMARY KEY, name TEXT, camera_id INTEGER);"
      "CREATE TABLE keypoints (image_id INTEGER PRIMARY KEY, rows INTEGER, cols INTEGER, "
      "data BLOB);"
      "CREATE TABLE descriptors (image_id INTEGER PRIMARY KEY, rows INTEGER, cols INTEGER, "
      "data BLOB);"
      "CREATE TABLE matches (pair_id INTEGER PRIMARY KEY, rows INTEGER, cols INTEGER, data BLOB);"
      "CREATE TABLE two_view_geometries (pair_id INTEGER PRIMARY KEY, rows INTEGER, "
      "cols INTEGER, data BLOB);");
}

// Gives each test a fresh database with empty tables and a raw connection that stays open beside
// the ColmapDatabase under test.
class HandMadeDatabase : public ::testing::Test {
 protected:
  HandMadeDatabase() : folder_("colmap-db"), path_(folder_.path() / "database.db") {
    raw_ = std::make_unique<RawDb>(path_);
    createSchema(*raw_);
  }
  // The order of these members matters: path_ is built from folder_, and destruction runs
  // backwards, so raw_ closes the file before the folder object goes.
  ScratchFolder folder_;
  fs::path path_;
  std::unique_ptr<RawDb> raw_;
};

TEST(ColmapDatabaseOpen, MissingFileFailsAndIsNotCreated) {
  ScratchFolder folder("colmap-db");
  const std::string path = (folder.path() / "none.db").string();
  try {
    ColmapDatabase db(path);
    FAIL() << "opened a missing database";
  } catch (const std::runtime_error& e) {
    const std::string prefix = "Cannot open the COLMAP database " + path + ": ";
    // rfind with position 0 can match at the start alone, so this tests for a prefix. The rest of
    // the message is SQLite's own wording, and the next check just requires that there is some.
    EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    EXPECT_GT(std::string(e.what()).size(), prefix.size());
  }
  // Plain sqlite3_open would have created an empty database here, so the class has to open the
  // file without asking for creation.
  EXPECT_FALSE(fs::exists(path));
}

TEST(ColmapDatabaseOpen, PairIds) {
  struct Case {
    uint32_t a, b;
    uint64_t id;
  };
  // The id is the smaller image id times 2147483647 plus the larger one, whichever comes first in
  // the call: 3 * 2147483647 + 5 = 6442450946. Even ids 1 and 2 exceed the signed 32-bit range, so
  // the product needs 64 bits.
  for (const Case& c : {Case{5, 3, 6442450946ull}, Case{3, 5, 6442450946ull},
                        Case{1, 2, 2147483649ull}, Case{7, 7, 7ull * 2147483647 + 7}}) {
    SCOPED_TRACE(std::to_string(c.a) + "," + std::to_string(c.b));
    EXPECT_EQ(ColmapDatabase::pairId(c.a, c.b), c.id);
  }
}

TEST_F(HandMadeDatabase, WriteMatchesStoresUnderPairIdWithSmallerImageFirst) {
  {
    ColmapDatabase db(path_.string());
    db.begin();
    // Image 5 comes first here but 3 is smaller, so each index pair is turned round before
    // storing: 10, 20, 11, 21 becomes 20, 10, 21, 11. The next call is already in order and is
    // stored unchanged.
    db.writeMatches(5, 3, {10, 20, 11, 21});
    db.writeMatches(3, 4, {10, 20, 11, 21});
    db.writeMatches(9, 8, {1, 2, 3});  // odd: the last entry stays as it is
    db.writeMatches(1, 2, {});
    db.commit();
  }
  struct Case {
    uint64_t key;
    int64_t rows;
    std::vector<uint32_t> blob;
  };
  // Rows is the number of whole pairs. The three entries for images 9 and 8 give 3 / 2 = 1 row,
  // while the blob keeps all three numbers. The empty list still leaves a row, with 0 rows, so the
  // pair is on record as having no matches.
  for (const Case& c : {Case{6442450946ull, 2, {20, 10, 21, 11}},
                        Case{ColmapDatabase::pairId(3, 4), 2, {10, 20, 11, 21}},
                        Case{ColmapDatabase::pairId(8, 9), 1, {2, 1, 3}},
                        Case{ColmapDatabase::pairId(1, 2), 0, {}}}) {
    SCOPED_TRACE(c.key);
    const auto [rows, cols, blob] = raw_->blobRow("matches", static_cast<int64_t>(c.key));
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(cols, 2);
    EXPECT_EQ(blob, c.blob);
  }
  // Written again, the pair's row is replaced, not added.
  ColmapDatabase(path_.string()).writeMatches(3, 5, {7, 8});
  // This write had no begin or commit around it, so SQLite committed it by itself and the raw
  // connection sees it at once.
  EXPECT_EQ(std::get<2>(raw_->blobRow("matches", 6442450946ll)), (std::vector<uint32_t>{7, 8}));
  EXPECT_EQ(raw_->count("matches"), 4);
}

TEST_F(HandMadeDatabase, UncommittedMatchesAreDiscarded) {
  {
    ColmapDatabase db(path_.string());
    db.begin();
    // No commit follows, so the end of the scope closes the database with the transaction still
    // open and the row is dropped.
    db.writeMatches(1, 2, {0, 0});
  }
  EXPECT_EQ(raw_->count("matches"), 0);
}

TEST_F(HandMadeDatabase, ReadsVerifiedPairsAboveMinimum) {
  std::vector<uint32_t> twenty(40), ten(20), three(6);
  for (size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<uint32_t>(i);
  // 20 rows of 2 columns of 4-byte numbers make 160 bytes, so this row is consistent and passes
  // the minimum of 15. The next one is consistent too but has just 10 rows.
  raw_->insertBlobRow("two_view_geometries", 6442450946ll, 20, 2, twenty.data(), 160);
  raw_->insertBlobRow("two_view_geometries", ColmapDatabase::pairId(1, 2), 10, 2, ten.data(), 80);
  raw_->insertBlobRow("two_view_geometries", ColmapDatabase::pairId(1, 3), 20, 3, twenty.data(),
                      160);  // cols 3: skipped
  raw_->insertBlobRow("two_view_geometries", ColmapDatabase::pairId(1, 4), 20, 2, three.data(),
                      24);  // blob too short: skipped
  const auto pairs = ColmapDatabase(path_.string()).verifiedPairs(15);
  ASSERT_EQ(pairs.size(), 1u);
  // The image ids are recovered from the key: 6442450946 divided by 2147483647 is 3 with remainder
  // 5.
  EXPECT_EQ(pairs[0].image1, 3u);
  EXPECT_EQ(pairs[0].image2, 5u);
  EXPECT_EQ(pairs[0].matches, twenty);
  // With no minimum the 10-row pair comes back as well, while the two malformed rows still stay
  // out.
  EXPECT_EQ(ColmapDatabase(path_.string()).verifiedPairs(0).size(), 2u);
}

TEST_F(HandMadeDatabase, KeypointRowsAreCheckedAgainstTheirBlob) {
  std::vector<float> six(2 * 6);
  for (size_t i = 0; i < six.size(); ++i) six[i] = static_cast<float>(i) + 0.5f;
  // Two keypoints of six floats, 48 bytes. x and y are the first two of each six, so the second
  // keypoint starts at index 6 and reads 6.5 and 7.5; the step must follow cols and not be fixed
  // at 2.
  raw_->insertBlobRow("keypoints", 1, 2, 6, six.data(), 48);
  raw_->insertBlobRow("keypoints", 2, 2, 6, six.data(), 40);  // short blob
  // The size is right, 12 * 1 * 4 = 48 bytes, but a single column has no y.
  raw_->insertBlobRow("keypoints", 3, 12, 1, six.data(), 48);  // one column
  raw_->insertBlobRow("keypoints", 4, 0, 6, six.data(), 48);
  raw_->insertBlobRow("keypoints", 5, 2, 6, nullptr, 0);
  ColmapDatabase db(path_.string());
  const auto points = db.keypoints(1);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].x, 0.5);
  EXPECT_EQ(points[0].y, 1.5);
  EXPECT_EQ(points[1].x, 6.5);
  EXPECT_EQ(points[1].y, 7.5);
  // Bad rows and the absent image 99 are treated alike: no keypoints and no exception.
  for (uint32_t id : {2u, 3u, 4u, 5u, 99u}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(db.keypoints(id).empty());
  }
}

TEST_F(HandMadeDatabase, DescriptorsMustBe128Bytes) {
  std::vector<uint8_t> data(3 * 128, 7);
  raw_->insertBlobRow("descriptors", 1, 3, 128, data.data(), 384);
  // 6 * 64 is 384 bytes, the same as 3 * 128, so the blob size alone cannot reveal the wrong kind
  // of descriptor; the column count has to be checked.
  raw_->insertBlobRow("descriptors", 2, 6, 64, data.data(), 384);
  raw_->insertBlobRow("descriptors", 3, 0, 128, nullptr, 0);
  ColmapDatabase db(path_.string());
  // The two bytes already in the buffer show that descriptors appends, which lets a caller gather
  // several images in one buffer.
  std::vector<uint8_t> bytes = {1, 2};
  EXPECT_EQ(db.descriptors(1, bytes), 3);
  ASSERT_EQ(bytes.size(), 2u + 384u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes.back(), 7);
  EXPECT_EQ(db.descriptors(3, bytes), 0);
  EXPECT_EQ(db.descriptors(42, bytes), 0);
  EXPECT_EQ(bytes.size(), 386u);
  try {
    db.descriptors(2, bytes);
    FAIL() << "accepted 64-column descriptors";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "The features are not 128-byte SIFT descriptors (64 columns, 384 bytes for 6), "
                 "so COLMAP matches them itself.");
  }
  // The refused call must leave the buffer as it was, with no half-added image in it.
  EXPECT_EQ(bytes.size(), 386u);
}

TEST_F(HandMadeDatabase, ImagesAndCameras) {
  raw_->exec(
      "INSERT INTO images VALUES (1, 'a2.jpg', 1), (2, 'a10.jpg', 2), (3, NULL, 2), "
      "(4, 'B.jpg', 1);");
  std::vector<uint8_t> one(128);
  raw_->insertBlobRow("descriptors", 1, 1, 128, one.data(), 128);
  const double params[4] = {500, 320, 240, 0.1};
  {
    // insertBlobRow cannot fill the six columns of cameras, so the rows go in through a connection
    // of their own, closed before the class opens the file.
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO cameras VALUES (?, 2, 640, 480, ?, ?)", -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, 1);
    sqlite3_bind_blob(s, 2, params, sizeof(params), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, 1);
    sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, 2);
    // A valid pointer with length 0 stores an empty blob, whereas camera 3 below stores NULL. Both
    // have to read as no parameters.
    sqlite3_bind_blob(s, 2, params, 0, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, 0);
    sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, 3);
    // sqlite3_reset keeps earlier bindings, so the prior focal length is still the 0 bound for
    // camera 2.
    sqlite3_bind_null(s, 2);
    sqlite3_step(s);
    sqlite3_finalize(s);
    sqlite3_close(db);
  }
  ColmapDatabase db(path_.string());
  const auto images = db.images();
  ASSERT_EQ(images.size(), 4u);
  const std::vector<std::string> names = {images[0].name, images[1].name, images[2].name,
                                          images[3].name};
  // Names sort by byte value: the NULL name reads as an empty string and comes first, the capital
  // B precedes lower case, and a10 precedes a2 because 1 is less than 2. The indices below follow
  // this order, so images[3] is the row with id 1.
  EXPECT_EQ(names, (std::vector<std::string>{"", "B.jpg", "a10.jpg", "a2.jpg"}));
  EXPECT_EQ(images[3].id, 1u);
  EXPECT_EQ(images[3].descriptorCount, 1);
  EXPECT_EQ(images[2].descriptorCount, 0);

  const auto cameras = db.cameras();
  ASSERT_EQ(cameras.size(), 3u);
  EXPECT_EQ(cameras.at(1).params, (std::vector<double>{500, 320, 240, 0.1}));
  EXPECT_TRUE(cameras.at(1).priorFocalLength);
  EXPECT_EQ(cameras.at(1).model, 2);
  EXPECT_EQ(cameras.at(1).width, 640);
  EXPECT_TRUE(cameras.at(2).params.empty());
  EXPECT_FALSE(cameras.at(2).priorFocalLength);
  EXPECT_TRUE(cameras.at(3).params.empty());

  EXPECT_EQ(db.imageCameras(), (std::map<uint32_t, uint32_t>{{1, 1}, {2, 2}, {3, 2}, {4, 1}}));
}

TEST_F(HandMadeDatabase, ClearMatchesAndStatementFailures) {
  raw_->exec("INSERT INTO matches VALUES (1, 0, 2, NULL);"
             "INSERT INTO two_view_geometries VALUES (1, 0, 2, NULL);");
  ColmapDatabase db(path_.string());
  db.clearMatches();
  EXPECT_EQ(raw_->count("matches"), 0);
  EXPECT_EQ(raw_->count("two_view_geometries"), 0);

  raw_->exec("DROP TABLE keypoints;");
  try {
    ColmapDatabase(path_.string()).keypoints(1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "COLMAP database: no such table: keypoints");
  }
  try {
    // The message has to carry SQLite's own reason after the common prefix.
    db.execute("NOT SQL");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("COLMAP database: ", 0), 0u);
    EXPECT_NE(std::string(e.what()).find("syntax error"), std::string::npos) << e.what();
  }
}

TEST(ColmapDatabaseHostile, ShortParamsAndViewsEndInASentence) {
  struct Case {
    const char* fixture;
    const char* thrown;  // empty: the cameras read, with no parameters
  };
  for (const Case& c : {Case{"crafted-db-params-3-bytes", ""}, Case{"db-cameras-null-memcpy", ""},
                        Case{"crafted-db-endless-view", "is damaged: its cameras is a view, not a table."}}) {
    SCOPED_TRACE(c.fixture);
    ScratchFolder folder("colmap-db");
    const fs::path copy = folder.path() / "database.db";  // opened for writing: never the original
    fs::copy_file(testsupport::hostileFixture(c.fixture), copy);
    // The copy takes over the permissions of the fixture, which may lack write access, and the
    // database is opened for writing.
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
    const auto start = std::chrono::steady_clock::now();
    // Outside the try block, so opening has to succeed for these files; the complaint may come
    // from reading the cameras but not from here.
    ColmapDatabase db(copy.string());
    try {
      const auto cameras = db.cameras();
      // Reaching this line with a message expected fails the test, as the read should have thrown.
      EXPECT_STREQ(c.thrown, "");
      ASSERT_EQ(cameras.size(), 1u);
      EXPECT_TRUE(cameras.begin()->second.params.empty());
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.thrown), std::string::npos) << e.what();
      // Needed beside the search above it: an empty string is found in any message, so without
      // this line an unexpected exception would pass.
      EXPECT_NE(c.thrown[0], '\0') << e.what();
    }
    // The time covers opening and reading together, so a refusal that first walks through a long
    // result would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
}

// A canvas of random soft-edged blobs; the images are crops of it at known offsets, so a
// keypoint's match in another image is found from its position alone.
struct Canvas {
  int width = 320, height = 240;
  // Three bytes per pixel, row by row from the top, with no padding between rows.
  std::vector<uint8_t> rgb;
};

Canvas makeCanvas() {
  Canvas c;
  c.rgb.assign(static_cast<size_t>(c.width) * c.height * 3, 0);
  uint32_t state = 12345;
  const auto next = [&state] {
    // A fixed seed and 32-bit wraparound give the same canvas on every run. The low eight bits are
    // dropped because the low bits of such a generator repeat quickly.
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  // Blending is done in floats and rounded down once at the end, so rounding does not pile up over
  // 260 blobs. Each step mixes values between 0 and 255, so the final cast stays in range.
  std::vector<float> value(static_cast<size_t>(c.width) * c.height * 3, 128.0f);
  for (int blob = 0; blob < 260; ++blob) {
    const float bx = static_cast<float>(next() % c.width), by = static_cast<float>(next() % c.height);
    const float radius = 3.0f + static_cast<float>(next() % 12);
    const float colour[3] = {static_cast<float>(next() % 256), static_cast<float>(next() % 256),
                             static_cast<float>(next() % 256)};
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const float d = std::hypot(x - bx, y - by);
        // Opaque up to the radius, then fading to nothing over one pixel: with radius 5, a
        // distance of 5.4 gives 6 - 5.4 = 0.6. Later blobs cover earlier ones.
        const float a = std::clamp(radius + 1.0f - d, 0.0f, 1.0f);
        for (int k = 0; k < 3; ++k) {
          float& v = value[(static_cast<size_t>(y) * c.width + x) * 3 + k];
          v = v * (1 - a) + colour[k] * a;
        }
      }
    }
  }
  for (size_t i = 0; i < value.size(); ++i) c.rgb[i] = static_cast<uint8_t>(value[i]);
  return c;
}

struct Crop {
  const char* name;
  int x, y;
};
// The names are in sorted order because the tests pair images()[i] with kCrops[i]. The offsets
// must keep the crops inside the 320 by 240 canvas; the last one ends at 80 + 220 = 300 and 48 +
// 176 = 224.
constexpr Crop kCrops[] = {{"a.png", 0, 0}, {"b.png", 40, 24}, {"c.png", 80, 48}};
constexpr int kCropWidth = 220, kCropHeight = 176;

// One real database made by COLMAP's feature extractor, shared by the tests below.
class ExtractedDatabase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves folder_ null, which SetUp takes as the sign to skip each test.
    if (!colmaptest::colmapAvailable()) return;
    folder_ = new ScratchFolder("colmap-db-real");
    const Canvas canvas = makeCanvas();
    fs::create_directories(folder_->path() / "images");
    for (const Crop& crop : kCrops) {
      std::vector<uint8_t> pixels;
      for (int y = 0; y < kCropHeight; ++y) {
        // First byte of the crop's row within the canvas; the factor 3 turns a pixel index into a
        // byte index.
        const uint8_t* row = &canvas.rgb[(static_cast<size_t>(y + crop.y) * canvas.width + crop.x) * 3];
        pixels.insert(pixels.end(), row, row + kCropWidth * 3);
      }
      const fs::path file = folder_->path() / "images" / crop.name;
      ASSERT_NE(stbi_write_png(file.c_str(), kCropWidth, kCropHeight, 3, pixels.data(),
                               kCropWidth * 3),
                0);
    }
    // A single shared camera gives the one camera row that the first test expects. The extraction
    // runs on the CPU, so no graphics card is needed.
    const auto run = colmaptest::runColmap(
        {"feature_extractor", "--database_path", (folder_->path() / "database.db").string(),
         "--image_path", (folder_->path() / "images").string(), "--ImageReader.single_camera",
         "1", "--SiftExtraction.use_gpu", "0", "--SiftExtraction.num_threads", "2"},
        folder_->path() / "glog");
    ASSERT_EQ(run.exitCode, 0) << run.output;
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    if (!folder_) GTEST_SKIP() << "colmap is not installed";
    // Each test works on its own copy.
    copy_ = std::make_unique<ScratchFolder>("colmap-db-copy");
    path_ = copy_->path() / "database.db";
    // The matching test writes to the database and lets COLMAP change it, so the shared file
    // itself has to stay untouched.
    fs::copy_file(folder_->path() / "database.db", path_);
  }
  static ScratchFolder* folder_;
  std::unique_ptr<ScratchFolder> copy_;
  fs::path path_;
};
ScratchFolder* ExtractedDatabase::folder_ = nullptr;

TEST_F(ExtractedDatabase, ReadsWhatColmapWrote) {
  ColmapDatabase db(path_.string());
  const auto images = db.images();
  ASSERT_EQ(images.size(), 3u);
  const auto cameras = db.cameras();
  ASSERT_EQ(cameras.size(), 1u);
  const ColmapDatabase::Camera& camera = cameras.begin()->second;
  EXPECT_EQ(camera.model, 2);  // SIMPLE_RADIAL, the extractor's default
  EXPECT_EQ(camera.width, kCropWidth);
  EXPECT_EQ(camera.height, kCropHeight);
  EXPECT_EQ(camera.params.size(), 4u);
  // The PNG files written above carry no EXIF data, so COLMAP had no focal length to start from.
  EXPECT_FALSE(camera.priorFocalLength);
  const auto imageCameras = db.imageCameras();
  std::vector<uint8_t> bytes;
  size_t total = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(images[i].name);
    EXPECT_EQ(images[i].name, kCrops[i].name);
    EXPECT_EQ(imageCameras.at(images[i].id), camera.id);
    EXPECT_GT(images[i].descriptorCount, 30);
    const auto points = db.keypoints(images[i].id);
    EXPECT_EQ(points.size(), static_cast<size_t>(images[i].descriptorCount));
    for (const depth::D2& p : points) {
      EXPECT_TRUE(p.x >= 0 && p.x <= kCropWidth && p.y >= 0 && p.y <= kCropHeight);
    }
    EXPECT_EQ(db.descriptors(images[i].id, bytes), images[i].descriptorCount);
    total += static_cast<size_t>(images[i].descriptorCount) * 128;
    // The buffer is not cleared between images, so its size must equal the running total at 128
    // bytes per descriptor.
    EXPECT_EQ(bytes.size(), total);
  }
}

TEST_F(ExtractedDatabase, WrittenMatchesPassColmapVerification) {
  std::vector<std::vector<depth::D2>> keypoints;
  std::vector<uint32_t> ids;
  {
    ColmapDatabase db(path_.string());
    const auto images = db.images();
    ASSERT_EQ(images.size(), 3u);
    for (const auto& image : images) {
      ids.push_back(image.id);
      keypoints.push_back(db.keypoints(image.id));
    }
  }
  // Matches from the known crop offsets: a keypoint's canvas position found in the other image.
  const auto matchesOf = [&](size_t i, size_t j) {
    std::vector<uint32_t> flat;
    for (size_t k = 0; k < keypoints[i].size(); ++k) {
      // Adding the crop's offset gives the place on the canvas. A keypoint at (100, 60) in b lies
      // at (140, 84) on the canvas, so its partner is at (140, 84) in a and at (60, 36) in c.
      const double cx = keypoints[i][k].x + kCrops[i].x, cy = keypoints[i][k].y + kCrops[i].y;
      for (size_t m = 0; m < keypoints[j].size(); ++m) {
        const double dx = keypoints[j][m].x + kCrops[j].x - cx;
        const double dy = keypoints[j][m].y + kCrops[j].y - cy;
        // Within half a pixel, compared as squares. The first hit is taken, not the nearest, and
        // the break keeps it to one match for each keypoint of image i.
        if (dx * dx + dy * dy < 0.25) {
          flat.push_back(static_cast<uint32_t>(k));
          flat.push_back(static_cast<uint32_t>(m));
          break;
        }
      }
    }
    return flat;
  };
  const std::vector<uint32_t> ab = matchesOf(1, 0);  // keypoints of b first
  const std::vector<uint32_t> ac = matchesOf(0, 2);
  // The lists hold two entries per match, so this asks for more than 30 matches, well above the 15
  // required after verification.
  ASSERT_GT(ab.size(), 2u * 30);
  ASSERT_GT(ac.size(), 2u * 20);
  // Remembers the order in which each pair was handed over, under a key that does not depend on
  // that order, so it can be found from the ids COLMAP reports.
  const std::map<uint64_t, std::tuple<uint32_t, uint32_t, std::vector<uint32_t>>> written = {
      {ColmapDatabase::pairId(ids[1], ids[0]), {ids[1], ids[0], ab}},
      {ColmapDatabase::pairId(ids[0], ids[2]), {ids[0], ids[2], ac}}};
  {
    ColmapDatabase db(path_.string());
    db.begin();
    db.writeMatches(ids[1], ids[0], ab);
    db.writeMatches(ids[0], ids[2], ac);
    db.commit();
  }
  const fs::path pairs = copy_->path() / "pairs.txt";
  // The temporary stream closes at the end of the statement, so the list is complete before COLMAP
  // reads it. The pair of b and c is left out, hence exactly two verified pairs below.
  std::ofstream(pairs) << "a.png b.png\na.png c.png\n";
  const auto run = colmaptest::runColmap(
      {"matches_importer", "--database_path", path_.string(), "--match_list_path",
       pairs.string(), "--match_type", "pairs", "--SiftMatching.use_gpu", "0"},
      copy_->path() / "glog");
  ASSERT_EQ(run.exitCode, 0) << run.output;

  ColmapDatabase db(path_.string());
  const auto verified = db.verifiedPairs(15);
  ASSERT_EQ(verified.size(), 2u);
  for (const auto& pair : verified) {
    SCOPED_TRACE(std::to_string(pair.image1) + "-" + std::to_string(pair.image2));
    ASSERT_LT(pair.image1, pair.image2);
    // COLMAP verified the matches it was given (smaller image id first), not new ones.
    // The extractor numbers the images in the order its threads finish them.
    const auto& [first, second, flat] =
        written.at(ColmapDatabase::pairId(pair.image1, pair.image2));
    std::set<std::pair<uint32_t, uint32_t>> given;
    // Brings the given matches into the stored order, smaller image id first. If b has id 3 and a
    // has id 1, the list written as (b, a) has its entries swapped here, just as writeMatches
    // swaps them on storing.
    for (size_t k = 0; k + 1 < flat.size(); k += 2)
      given.insert(first < second ? std::make_pair(flat[k], flat[k + 1])
                                  : std::make_pair(flat[k + 1], flat[k]));
    EXPECT_GE(pair.matches.size(), 2u * 15);
    // COLMAP may discard matches as outliers, so the verified ones need to be a subset of the
    // given ones and not equal to them.
    for (size_t k = 0; k + 1 < pair.matches.size(); k += 2)
      EXPECT_TRUE(given.count({pair.matches[k], pair.matches[k + 1]}))
          << pair.matches[k] << " " << pair.matches[k + 1];
  }
}

}  // namespace
}  // namespace vesk
