/*
 * Checks the Vulkan descriptor matcher by what it writes to a COLMAP-style database and what it
 * returns. MatchDatabase creates the tables and fills in descriptors, matchOnGpu reads them and
 * stores matches, and the tests read the rows back. Correctness is measured against a slow host
 * version of the same rule, while other tests compare kernels, batch sizes and options with one
 * another. The images of a pair have to be added before matching. Descriptors come from a
 * generator with a fixed seed, so changing the order of the draws changes the data of the test.
 */
#include "solve/gpu_matcher.h"
#include "tests/support/sift_descriptors.h"

#include "core/log_store.h"
#include "files/colmap_database.h"
#include "gs/gpu/vulkan_context.h"
#include "tests/support/colmap_cli.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using Descriptor = testsupport::SiftDescriptor;
using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// A database with COLMAP's images, descriptors and matches tables, written through SQLite.
class MatchDatabase {
 public:
  // Uses EXPECT because ASSERT returns a value-less statement, which a constructor does not allow.
  // A failed open is therefore recorded and the constructor goes on.
  explicit MatchDatabase(const fs::path& path) : path_(path.string()) {
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
    exec("CREATE TABLE images (image_id INTEGER PRIMARY KEY, name TEXT, camera_id INTEGER);"
         "CREATE TABLE descriptors (image_id INTEGER PRIMARY KEY, rows INTEGER, cols INTEGER, data BLOB);"
         "CREATE TABLE matches (pair_id INTEGER PRIMARY KEY, rows INTEGER, cols INTEGER, data BLOB);"
         "CREATE TABLE two_view_geometries (pair_id INTEGER PRIMARY KEY, rows INTEGER, cols INTEGER, "
         "data BLOB);");
  }
  ~MatchDatabase() { sqlite3_close(db_); }
  void exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK); }
  // An empty list still writes a descriptors row, with a row count of 0, so the image is known but
  // has nothing to match. The blob is taken straight from the vector, which relies on a descriptor
  // being exactly 128 contiguous bytes.
  void addImage(std::uint32_t id, const std::vector<Descriptor>& descriptors) {
    exec("INSERT INTO images VALUES (" + std::to_string(id) + ", 'i" + std::to_string(id) + ".jpg', 1)");
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO descriptors VALUES (?, ?, 128, ?)", -1, &s, nullptr), SQLITE_OK);
    sqlite3_bind_int64(s, 1, id);
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(descriptors.size()));
    sqlite3_bind_blob(s, 3, descriptors.data(), static_cast<int>(descriptors.size() * 128), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
  }
  // The stored matches of the pair, as COLMAP keeps them (smaller id first).
  std::vector<std::uint32_t> matches(std::uint32_t a, std::uint32_t b) {
    // Gives two words for each match, a keypoint of the smaller image id followed by one of the
    // larger. A pair without a row gives an empty list.
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT data FROM matches WHERE pair_id = ?", -1, &s, nullptr), SQLITE_OK);
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(ColmapDatabase::pairId(a, b)));
    std::vector<std::uint32_t> words;
    if (sqlite3_step(s) == SQLITE_ROW) {
      const auto* data = static_cast<const std::uint32_t*>(sqlite3_column_blob(s, 0));
      // The blob belongs to the statement and is gone once that is finalized, so the words are
      // copied out first.
      words.assign(data, data + sqlite3_column_bytes(s, 0) / 4);
    }
    sqlite3_finalize(s);
    return words;
  }
  int matchRows() {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "SELECT COUNT(*) FROM matches", -1, &s, nullptr);
    sqlite3_step(s);
    const int n = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    return n;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

// A SIFT-like descriptor: a random direction stored as 512 times the unit vector.
Descriptor perturbed(const Descriptor& d, std::mt19937& random, int spread) {
  // Adds whole-number noise to each byte and clamps it to 0 to 255, as a plain cast would wrap 258
  // round to 2. The result isn't scaled back to length 512, so its similarity to the source is
  // only approximately a cosine.
  Descriptor out = d;
  std::uniform_int_distribution<int> noise(-spread, spread);
  for (std::uint8_t& x : out) x = static_cast<std::uint8_t>(std::clamp(x + noise(random), 0, 255));
  return out;
}

// The matcher's rule on the host, in double precision: nearest neighbour by similarity,
// angle and ratio tests, then the mutual check.
std::map<std::uint32_t, std::uint32_t> referenceMatches(const std::vector<Descriptor>& a,
                                                        const std::vector<Descriptor>& b) {
  // Finds the best partner in one direction, or -1 where nothing passes. It is run both ways so
  // that the mutual check can compare the two results.
  const auto bestOf = [](const std::vector<Descriptor>& from, const std::vector<Descriptor>& to) {
    std::vector<int> result(from.size(), -1);
    for (std::size_t i = 0; i < from.size(); ++i) {
      // Starting at 0 means that a similarity of 0 is never chosen, and an empty other side leaves
      // the index at -1.
      double best = 0, second = 0;
      int index = -1;
      for (std::size_t j = 0; j < to.size(); ++j) {
        double dot = 0;
        for (int k = 0; k < 128; ++k) dot += (from[i][k] / 512.0) * (to[j][k] / 512.0);
        // An equal similarity does not replace the best but raises second to the same value. Exact
        // duplicates therefore fail the ratio test below.
        if (dot > best) {
          second = best;
          best = dot;
          index = static_cast<int>(j);
        } else {
          second = std::max(second, dot);
        }
      }
      if (index < 0) continue;
      // Rounding and noise can push the product slightly above 1, where acos would give NaN.
      const double a1 = std::acos(std::min(best, 1.0));
      if (a1 > 0.7) continue;
      // With a best angle of 0.3, a second at 0.35 gives a limit of 0.28 and the match is dropped,
      // while a second at 0.4 gives 0.32 and it is kept. A lone candidate has second = 0, so its
      // limit is 0.8 * 1.571 = 1.257 and it passes.
      if (a1 >= 0.8 * std::acos(std::min(second, 1.0))) continue;
      result[i] = index;
    }
    return result;
  };
  const std::vector<int> ab = bestOf(a, b), ba = bestOf(b, a);
  std::map<std::uint32_t, std::uint32_t> matches;
  // Keeps a match only if the partner's own best leads back to the same descriptor, so a
  // descriptor of b appears at most once.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ab[i] >= 0 && ba[static_cast<std::size_t>(ab[i])] == static_cast<int>(i)) matches[i] = ab[i];
  return matches;
}

std::map<std::uint32_t, std::uint32_t> asMap(const std::vector<std::uint32_t>& words) {
  std::map<std::uint32_t, std::uint32_t> m;
  // The bound i + 1 keeps the loop from reading past the end if the number of words is odd.
  for (std::size_t i = 0; i + 1 < words.size(); i += 2) m[words[i]] = words[i + 1];
  return m;
}

class GpuMatching : public ::testing::Test {
 protected:
  GpuMatcher matcher() { return GpuMatcher{&gs::openVulkanContext(), &log_, &cancel_}; }
  colmaptest::ScratchFolder folder_{"gpu-matcher"};
  // Declared after folder_ because the path needs the folder. Members are destroyed in reverse, so
  // the database is also closed before folder_ goes.
  MatchDatabase db_{folder_.path() / "database.db"};
  LogStore log_{100};
  std::atomic<bool> cancel_{false};
  std::mt19937 random_{11};
};

TEST_F(GpuMatching, MatchesAsTheHostRuleDoes) {
  // Image 2 holds noisy copies of 150 of image 1's 200 descriptors, shuffled, and 130 others;
  // the sizes cross the 64-descriptor tiles.
  std::vector<Descriptor> a, b;
  for (int i = 0; i < 200; ++i) a.push_back(testsupport::randomSiftDescriptor(random_));
  for (int i = 0; i < 150; ++i) b.push_back(perturbed(a[static_cast<std::size_t>(i)], random_, 6));
  for (int i = 0; i < 130; ++i) b.push_back(testsupport::randomSiftDescriptor(random_));
  std::shuffle(b.begin(), b.end(), random_);
  db_.addImage(1, a);
  db_.addImage(2, b);
  db_.addImage(3, {});

  std::vector<std::string> reports;
  // The first pair is given as (2, 1) on purpose: the stored row puts the smaller id first, while
  // toVerify must repeat the pair as given.
  const GpuMatchResult result =
      matchOnGpu(matcher(), db_.path(), {{2, 1}, {1, 3}}, GpuMatchOptions{},
                 [&](const std::string& text, std::optional<double>) { reports.push_back(text); });
  // Called with image 2 first, so the keys are keypoints of image 2. The stored matches run from 1
  // to 2 and have to be turned round before comparing.
  const std::map<std::uint32_t, std::uint32_t> expected = referenceMatches(b, a);
  EXPECT_GT(expected.size(), 140u);
  // Stored under the pair id with the smaller image first: keypoints of 1, then of 2.
  const std::map<std::uint32_t, std::uint32_t> stored = asMap(db_.matches(1, 2));
  std::map<std::uint32_t, std::uint32_t> storedFromTwo;
  for (const auto& [one, two] : stored) storedFromTwo[two] = one;
  std::size_t same = 0;
  // count is tested first because operator[] would insert a missing key.
  for (const auto& [i, j] : expected) same += storedFromTwo.count(i) && storedFromTwo[i] == j;
  // Up to two matches may differ either way, since the reference works in double precision and a
  // value close to a threshold can fall on the other side.
  EXPECT_GE(same + 2, expected.size());
  EXPECT_LE(storedFromTwo.size(), expected.size() + 2);

  EXPECT_EQ(result.pairs, 2u);
  EXPECT_EQ(result.pairsWithMatches, 1u);
  EXPECT_EQ(result.matches, stored.size());
  EXPECT_EQ(result.toVerify, (Pairs{{2, 1}}));
  EXPECT_EQ(db_.matchRows(), 1) << "the image without descriptors gets no row";
  EXPECT_EQ(reports.front(), "Reading features");
  // The pair with the empty image counts towards progress although it stores nothing.
  EXPECT_EQ(reports.back(), "Matching on the GPU 2/2");
  ASSERT_FALSE(log_.recentLines().empty());
  EXPECT_EQ(log_.recentLines().back().text.rfind("GPU matching: 2 pairs in ", 0), 0u);
}

TEST_F(GpuMatching, TheTwoDistanceKernelsStoreTheSameMatches) {
  // The tiles kernel (GPUs) and the rows kernel (CPU drivers) must agree match for match: sizes
  // that cross the 64-descriptor tiles and their 8-row blocks, exact duplicates (tied bests), an
  // image paired both ways.
  std::vector<Descriptor> a, b, c;
  // 131 is two tiles of 64 and 3 more, b's 177 is two tiles and 49, and c's 61 doesn't fill one
  // tile.
  for (int i = 0; i < 131; ++i) a.push_back(testsupport::randomSiftDescriptor(random_));
  for (int i = 0; i < 100; ++i) b.push_back(perturbed(a[static_cast<std::size_t>(i)], random_, 8));
  for (int i = 0; i < 77; ++i) b.push_back(testsupport::randomSiftDescriptor(random_));
  for (int i = 0; i < 60; ++i) c.push_back(i % 3 == 0 ? a[static_cast<std::size_t>(i)] : perturbed(b[static_cast<std::size_t>(i)], random_, 4));
  // c already holds an exact copy of a[3] from the loop, as 3 is divisible by 3. This second copy
  // creates the tie.
  c.push_back(a[3]);
  std::shuffle(b.begin(), b.end(), random_);
  // Each kernel writes to its own database with the same images, so neither can pass by reading
  // the other's rows.
  MatchDatabase other(folder_.path() / "other.db");
  for (MatchDatabase* db : {&db_, &other}) {
    db->addImage(1, a);
    db->addImage(2, b);
    db->addImage(3, c);
  }

  const Pairs pairs = {{1, 2}, {3, 1}, {2, 3}};
  GpuMatchOptions tiles, rows;
  tiles.distanceKernel = "sift_match_tiles";
  rows.distanceKernel = "sift_match_rows";
  const GpuMatchResult fromTiles = matchOnGpu(matcher(), db_.path(), pairs, tiles, nullptr);
  const GpuMatchResult fromRows = matchOnGpu(matcher(), other.path(), pairs, rows, nullptr);
  // Without this, two kernels that both found nothing would count as agreeing.
  EXPECT_GT(fromTiles.matches, 100u);
  EXPECT_EQ(fromRows.matches, fromTiles.matches);
  EXPECT_EQ(fromRows.toVerify, fromTiles.toVerify);
  for (const auto& [x, y] : pairs) {
    SCOPED_TRACE(std::to_string(x) + "-" + std::to_string(y));
    EXPECT_EQ(other.matches(x, y), db_.matches(x, y));
  }
}

TEST_F(GpuMatching, BatchesOfAnySizeStoreTheSameMatches) {
  // Batches end between pairs wherever the device's speed puts them: one pair a submission and
  // every pair in one must store what the matcher's own sizing does, in the same order.
  std::vector<std::vector<Descriptor>> images(4);
  for (int i = 0; i < 90; ++i) images[0].push_back(testsupport::randomSiftDescriptor(random_));
  for (std::size_t k = 1; k < images.size(); ++k) {
    for (int i = 0; i < 70 + 30 * static_cast<int>(k); ++i) {
      // The first 60 descriptors are noisy copies from the previous image, so neighbouring images
      // share matches. The images end up with 90, 100, 130 and 160 descriptors.
      images[k].push_back(i < 60 ? perturbed(images[k - 1][static_cast<std::size_t>(i)], random_, 5)
                                 : testsupport::randomSiftDescriptor(random_));
    }
    std::shuffle(images[k].begin(), images[k].end(), random_);
  }
  const Pairs pairs = {{1, 2}, {3, 2}, {1, 5}, {2, 4}, {4, 3}, {1, 3}, {1, 4}};  // image 5 has none
  const auto match = [&](std::uint64_t batchProducts, MatchDatabase& db) {
    for (std::uint32_t id = 1; id <= images.size(); ++id) db.addImage(id, images[id - 1]);
    db.addImage(5, {});
    GpuMatchOptions options;
    options.batchProducts = batchProducts;
    std::string last;
    GpuMatchResult result = matchOnGpu(matcher(), db.path(), pairs, options,
                                       [&](const std::string& text, std::optional<double>) { last = text; });
    // Progress has to reach 7 of 7 whatever the batch size, including the pair with the empty
    // image.
    EXPECT_EQ(last, "Matching on the GPU 7/7");
    return result;
  };
  // A value of 0 leaves the batch size to the matcher. This result is what the fixed sizes are
  // compared with.
  const GpuMatchResult sized = match(0, db_);
  EXPECT_GE(sized.toVerify.size(), 3u) << "too few matches to tell batches apart";
  struct Case { std::uint64_t batchProducts; std::uint64_t submissions; };
  // With a limit of 1 each pair goes alone, and the pair with empty image 5 needs no submission,
  // which leaves 6 of 7. The six pairs add up to 84,900 descriptor products (90 * 100 = 9,000 for
  // the first), far below a billion, so they fit in one.
  for (const Case& c : {Case{1, 6}, Case{1'000'000'000, 1}}) {
    SCOPED_TRACE(c.batchProducts);
    MatchDatabase other(folder_.path() / ("batch-" + std::to_string(c.batchProducts) + ".db"));
    const GpuMatchResult result = match(c.batchProducts, other);
    EXPECT_EQ(result.submissions, c.submissions);
    EXPECT_EQ(result.matches, sized.matches);
    EXPECT_EQ(result.toVerify, sized.toVerify);
    for (const auto& [x, y] : pairs) EXPECT_EQ(other.matches(x, y), db_.matches(x, y)) << x << "-" << y;
  }
}

TEST_F(GpuMatching, FifteenMatchesAreNeededToVerifyAPair) {
  // Exact copies match; unrelated random descriptors fail the ratio test.
  std::vector<Descriptor> base;
  for (int i = 0; i < 15; ++i) base.push_back(testsupport::randomSiftDescriptor(random_));
  std::vector<Descriptor> fourteen(base.begin(), base.begin() + 14), fifteen = base;
  for (int i = 0; i < 40; ++i) {
    fourteen.push_back(testsupport::randomSiftDescriptor(random_));
    fifteen.push_back(testsupport::randomSiftDescriptor(random_));
  }
  db_.addImage(1, base);
  db_.addImage(2, fourteen);
  db_.addImage(3, fifteen);
  const GpuMatchResult result = matchOnGpu(matcher(), db_.path(), {{1, 2}, {1, 3}}, GpuMatchOptions{}, nullptr);
  // 14 + 15 = 29: the total also counts the pair that is too weak to verify.
  EXPECT_EQ(result.matches, 29u);
  EXPECT_EQ(result.toVerify, (Pairs{{1, 3}}));
  // Two words a match, so 28 words are 14 matches. They are stored although the pair isn't passed
  // on for verification.
  EXPECT_EQ(db_.matches(1, 2).size(), 28u);
  EXPECT_EQ(db_.matches(1, 3).size(), 30u);
}

TEST_F(GpuMatching, TheCrossCheckKeepsMutualMatchesOnly) {
  // Both descriptors of image 1 have image 2's one descriptor as their best: only the nearer
  // is mutual.
  std::vector<Descriptor> a = {testsupport::randomSiftDescriptor(random_)};
  a.push_back(perturbed(a[0], random_, 10));
  const std::vector<Descriptor> b = {perturbed(a[0], random_, 2)};
  db_.addImage(1, a);
  db_.addImage(2, b);
  GpuMatchOptions options;
  options.maxRatio = 1.01f;  // the ratio test would drop both here
  // The pair has at most two matches, so the usual minimum would keep it out of toVerify.
  options.minMatches = 1;
  const GpuMatchResult checked = matchOnGpu(matcher(), db_.path(), {{1, 2}}, options, nullptr);
  EXPECT_EQ(checked.matches, 1u);
  options.crossCheck = false;
  // Runs on the same pair and database again. The row left by the first run must not make the
  // matcher skip the pair.
  const GpuMatchResult unchecked = matchOnGpu(matcher(), db_.path(), {{1, 2}}, options, nullptr);
  EXPECT_EQ(unchecked.matches, 2u);
}

TEST_F(GpuMatching, NothingToMatchTouchesNothing) {
  // SQLite would create the missing file on opening it, so its absence afterwards shows that an
  // empty pair list returns before the database is opened.
  const GpuMatchResult none = matchOnGpu(matcher(), (folder_.path() / "missing.db").string(), {}, {}, nullptr);
  EXPECT_EQ(none.pairs, 0u);
  EXPECT_FALSE(fs::exists(folder_.path() / "missing.db"));

  db_.addImage(1, {});
  db_.addImage(2, {});
  const GpuMatchResult empty = matchOnGpu(matcher(), db_.path(), {{1, 2}}, {}, nullptr);
  // The pair is counted even though there was nothing to compare, but no summary line is logged.
  EXPECT_EQ(empty.pairs, 1u);
  EXPECT_EQ(empty.matches, 0u);
  EXPECT_TRUE(empty.toVerify.empty());
  EXPECT_TRUE(log_.recentLines().empty());
}

TEST_F(GpuMatching, ACancelCommitsNothing) {
  std::vector<Descriptor> a;
  for (int i = 0; i < 20; ++i) a.push_back(testsupport::randomSiftDescriptor(random_));
  db_.addImage(1, a);
  // Both images get the same descriptors, so an uncancelled run would have matches to store. That
  // makes the empty table below meaningful.
  db_.addImage(2, a);
  // Set before the call, so the matcher has to notice it without outside timing.
  cancel_ = true;
  try {
    matchOnGpu(matcher(), db_.path(), {{1, 2}}, {}, nullptr);
    FAIL() << "not cancelled";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Cancelled");
  }
  EXPECT_EQ(db_.matchRows(), 0);
}

}  // namespace
}  // namespace vesk
