/*
 * Drives ColmapRunner's feature matching against a fake COLMAP whose commands are shell snippets,
 * so that arguments, log lines, progress and error texts can be checked. Two paths are covered:
 * matchWithColmap runs COLMAP's own matchers, while match reads image names from a SQLite
 * database, may ask vocab_tree_retriever for extra pairs and then matches on the GPU. The fixture
 * holds the fake, the log and the progress reports that the tests read back. A script has to be
 * set with behave before the runner is called. The databases made here hold no descriptors, so a
 * match that gets as far as the GPU ends in an error.
 */
#include "solve/colmap_runner.h"

#include "core/log_store.h"
#include "gs/gpu/vulkan_context.h"
#include "tests/solve/fake_colmap.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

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
using Args = std::vector<std::string>;

// Prints, for each query of the list, its query line and the neighbours `neighbours` gives it
// (a shell case body of "name) echo ...;;" lines), as vocab_tree_retriever does.
std::string retrieverPrinting(const std::string& neighbours) {
  // The script finds the list file by remembering the previous argument while it walks the command
  // line. The total in "[i/n]" comes from wc -l, which counts line breaks, so the last name in the
  // list needs one too. Names without a case of their own fall through to "*)" and print no
  // neighbours.
  return "list=; prev=; for a in \"$@\"; do [ \"$prev\" = --query_image_list_path ] && list=$a; "
         "prev=$a; done\n"
         "n=$(wc -l < \"$list\"); i=0\n"
         "while IFS= read -r q; do i=$((i+1)); echo \"Querying for image $q [$i/$n] in 0.1s\"\n"
         "case \"$q\" in\n" +
         neighbours + "\n*) ;;\nesac; done < \"$list\"";
}

// The trailing "; " lets several of these stand in a row before the ";;" that closes a case. The
// single quotes keep commas and spaces in the name intact, but a name with a single quote in it
// would end the string early.
std::string neighbourLine(int id, const std::string& name) {
  return "echo '  image_id=" + std::to_string(id) + ", image_name=" + name + ", score=0.5'; ";
}

class FeatureMatching : public ::testing::Test {
 protected:
  // SQLite creates a missing database file but not its folder, so the colmap folder has to exist
  // before makeDatabase opens the path.
  FeatureMatching() {
    project_.folder = (fake_.root() / "project").string();
    fs::create_directories(project_.folder + "/colmap");
  }
  std::string database() const { return project_.folder + "/colmap/database.db"; }
  std::string lists() const { return project_.folder + "/colmap/lists"; }

  // A database holding just what the image list is read from.
  void makeDatabase(const std::vector<std::string>& names) {
    // Expects that no database exists yet: CREATE TABLE fails on a second call for the same path,
    // so a test that loops removes the file first.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE images (image_id INTEGER PRIMARY KEY, name TEXT, "
                           "camera_id INTEGER);"
                           "CREATE TABLE descriptors (image_id INTEGER PRIMARY KEY, rows INTEGER, "
                           "cols INTEGER, data BLOB);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO images VALUES (?, ?, 1)", -1, &insert, nullptr);
    // Ids follow the position in the list, starting at 1: names[0] is image 1. The fake
    // retriever's image_id values have to agree with this.
    for (std::size_t i = 0; i < names.size(); ++i) {
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i + 1));
      sqlite3_bind_text(insert, 2, names[i].c_str(), -1, SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
      // A stepped statement must be reset before it can take the next row's values.
      sqlite3_reset(insert);
    }
    // The statement has to be finalized first, because sqlite3_close refuses to close a connection
    // that still has one open.
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  // The callback appends to reports_ through the fixture, so reports from several runs within one
  // test add up in call order.
  ColmapRunner::Progress progress() {
    return [this](const std::string& text, std::optional<double> fraction) {
      reports_.push_back({text, fraction});
    };
  }
  // Returns the text of the exception, or an empty string when match returns normally. Comparing
  // with a message therefore also proves that the call failed.
  std::string failureOfMatch(Matcher matcher, const std::string& tree) {
    ColmapRunner runner(fake_.location(), &log_, &cancel_, &gs::openVulkanContext());
    try {
      runner.match(project_, matcher, tree, progress());
    } catch (const std::exception& error) {
      return error.what();
    }
    return {};
  }
  // Compares whole lines, so the expected text must include counts and punctuation exactly.
  bool logHas(const std::string& text) const {
    for (const LogLine& line : log_.recentLines()) {
      if (line.text == text) return true;
    }
    return false;
  }
  // A file that can't be opened reads as an empty string, so a comparison with real content fails
  // instead of throwing.
  std::string fileText(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  struct Report {
    std::string text;
    std::optional<double> fraction;
  };
  // Members are built in this order and before the constructor body runs, which is why that body
  // can already ask fake_ for its root.
  FakeColmap fake_;
  LogStore log_{1000};
  std::atomic<bool> cancel_{false};
  Project project_;
  std::vector<Report> reports_;
};

// The tree path is passed in all three cases, and haveTree decides whether it is used: the
// sequential matcher gets its loop detection arguments only with haveTree set. The exhaustive case
// sets it too and still expects no tree argument.
TEST_F(FeatureMatching, RunsTheChosenCOLMAPMatcher) {
  struct Case {
    Matcher matcher;
    bool haveTree;
    Args args;  // before --database_path
  };
  const Case cases[] = {
      {Matcher::Exhaustive, true, {"exhaustive_matcher"}},
      {Matcher::Sequential, false, {"sequential_matcher", "--SequentialMatching.overlap", "15"}},
      {Matcher::Sequential, true,
       {"sequential_matcher", "--SequentialMatching.overlap", "15",
        "--SequentialMatching.loop_detection", "1", "--SequentialMatching.vocab_tree_path",
        "/trees/tree.bin"}},
      {Matcher::VocabTree, true,
       {"vocab_tree_matcher", "--VocabTreeMatching.vocab_tree_path", "/trees/tree.bin"}},
  };
  ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    runner.matchWithColmap(project_, c.matcher, c.haveTree, "/trees/tree.bin", progress());
    // The common arguments follow the matcher's own, and the comparison covers the order as well.
    // GPU use is 0 because this test leaves the project's settings as they are.
    Args expected = c.args;
    expected.insert(expected.end(),
                    {"--database_path", database(), "--SiftMatching.use_gpu", "0"});
    EXPECT_EQ(fake_.runs().back(), expected);
  }
}

TEST_F(FeatureMatching, ReportsCpuMatchingBlocks) {
  fake_.behave("exhaustive_matcher",
               "echo 'Matching block [2/3, 4/5] in 0.805s'; echo 'Elapsed time: 0.014 [minutes]'");
  ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
  runner.matchWithColmap(project_, Matcher::Exhaustive, false, "", progress());
  // Two reports for the opening text and the block line: the "Elapsed time" line must not produce
  // a third.
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[0].text, "Matching features");
  // Blocks are counted row by row: in [2/3, 4/5] one full row of 5 is done and the second row is
  // at 4, so 5 + 4 = 9 of 3 * 5 = 15, a fraction of 0.6.
  EXPECT_EQ(reports_[1].text, "Matching features on the CPU 9/15");
  EXPECT_DOUBLE_EQ(*reports_[1].fraction, 0.6);
}

TEST_F(FeatureMatching, AMatcherThatFailsOnTheGpuRunsOnTheCpu) {
  // The spaces around $* let the pattern match the option even as the last argument. With GPU use
  // on, the shell kills itself with SIGABRT, signal 6, which the runner reports as exit code -6.
  // With it off, no case matches and the script succeeds.
  fake_.behave("sequential_matcher",
               "case \" $* \" in *' --SiftMatching.use_gpu 1 '*) kill -ABRT $$;; esac");
  project_.sparse.useGPU = true;
  ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
  runner.matchWithColmap(project_, Matcher::Sequential, false, "", progress());
  const auto runs = fake_.runs();
  ASSERT_EQ(runs.size(), 2u);
  // The value of use_gpu is the last argument, so back() tells the GPU attempt from the CPU one.
  EXPECT_EQ(runs[0].back(), "1");
  EXPECT_EQ(runs[1].back(), "0");
  EXPECT_TRUE(logHas("COLMAP could not use the GPU for sequential_matcher (Matching features "
                     "failed (COLMAP exit code -6)) \xE2\x80\x94 running it on the CPU instead."));
}

TEST_F(FeatureMatching, RefusesNamesThatPairListsCannotHold) {
  struct Case {
    std::string name;
    const char* message;
  };
  const Case cases[] = {{"lens 0/f00001.jpg", "an image name contains a space"},
                        {"f0000\n1.jpg", "an image name contains a line break"},
                        {"f0000\r1.jpg", "an image name contains a line break"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The previous round's tables would make CREATE TABLE fail.
    fs::remove(database());
    makeDatabase({"f00000.jpg", c.name});
    EXPECT_EQ(failureOfMatch(Matcher::Sequential, "/trees/tree.bin"), c.message);
    // The names are checked before a COLMAP process starts and before the lists folder is created,
    // so a refusal leaves nothing behind.
    EXPECT_TRUE(fake_.runs().empty());
    EXPECT_FALSE(fs::exists(lists()));
  }
}

TEST_F(FeatureMatching, AddsLoopClosuresFromEveryTenthImage) {
  std::vector<std::string> names;
  for (int i = 0; i < 25; ++i) {
    char name[32];
    // Padding to five digits makes the alphabetical order of the names the same as their numeric
    // order.
    std::snprintf(name, sizeof name, "f%05d.jpg", i);
    names.push_back(name);
  }
  makeDatabase(names);  // ids are positions + 1
  // The answers mix new pairs with ones to be dropped: image 21 is the query f00020.jpg itself,
  // and others are already sequential neighbours.
  fake_.behave("vocab_tree_retriever",
               retrieverPrinting("f00000.jpg) " + neighbourLine(2, "f00001.jpg") +
                                 neighbourLine(25, "f00024.jpg") + ";;\n" +
                                 "f00010.jpg) " + neighbourLine(1, "f00000.jpg") + ";;\n" +
                                 "f00020.jpg) " + neighbourLine(4, "f00003.jpg") +
                                 neighbourLine(21, "f00020.jpg") + ";;"));

  // The GPU matcher comes next and finds no features; everything before it has run.
  EXPECT_EQ(failureOfMatch(Matcher::Sequential, "/trees/tree.bin"),
            "no image pair shared enough features to verify");
  // Positions 0, 10 and 20 of the 25 images are the queries, one name to a line with a final line
  // break.
  EXPECT_EQ(fileText(lists() + "/retrieval_queries.txt"), "f00000.jpg\nf00010.jpg\nf00020.jpg\n");
  EXPECT_EQ(fake_.runs().back(),
            (Args{"vocab_tree_retriever", "--database_path", database(), "--vocab_tree_path",
                  "/trees/tree.bin", "--query_image_list_path",
                  lists() + "/retrieval_queries.txt", "--num_images", "50", "--num_neighbors",
                  "1"}));
  // (0, 24) and (20, 3) are new; (0, 1) and the reversed (10, 0) are sequential pairs already.
  EXPECT_TRUE(logHas("Loop closure: 2 more pairs from 3 query images"));
  // 266 is the 2 new pairs plus 264 sequential ones. That is what 25 images give at distances 1 to
  // 15 (255 pairs) and 16 (9 pairs).
  EXPECT_TRUE(logHas("Matching 266 image pairs on the GPU (Vulkan, sequential)"));
  // The retriever's query line is turned into progress, with 1/3 taken from its brackets, and must
  // not fill the log as well.
  EXPECT_FALSE(logHas("  Querying for image f00000.jpg [1/3] in 0.1s"));
  bool reported = false;
  for (const Report& r : reports_) reported = reported || r.text == "Finding loop closures 1/3";
  EXPECT_TRUE(reported);
}

TEST_F(FeatureMatching, ARetrievalWithoutPairsStillSaysSo) {
  std::vector<std::string> names;
  for (int i = 0; i < 25; ++i) names.push_back("f" + std::to_string(10000 + i) + ".jpg");
  makeDatabase(names);
  // With no cases given, the script prints its query lines and no neighbours. The summary still
  // has to appear with a count of 0.
  fake_.behave("vocab_tree_retriever", retrieverPrinting(""));
  failureOfMatch(Matcher::Sequential, "/trees/tree.bin");
  EXPECT_TRUE(logHas("Loop closure: 0 more pairs from 3 query images"));
}

TEST_F(FeatureMatching, FindsSimilarImagesWhoseNamesHoldCommas) {
  makeDatabase({"a,1.jpg", "b.jpg", "c.jpg"});
  // The printed line reads "image_id=1, image_name=a,1.jpg, score=0.5", so cutting the name at its
  // first comma would lose the pair.
  fake_.behave("vocab_tree_retriever",
               retrieverPrinting("b.jpg) " + neighbourLine(1, "a,1.jpg") +
                                 neighbourLine(3, "c.jpg") + ";;\n" + "c.jpg) " +
                                 neighbourLine(2, "b.jpg") + ";;"));
  failureOfMatch(Matcher::VocabTree, "/trees/tree.bin");
  EXPECT_EQ(fileText(lists() + "/retrieval_queries.txt"), "a,1.jpg\nb.jpg\nc.jpg\n");
  // In the loop closure run this last place holds the value of --num_neighbors.
  EXPECT_EQ(fake_.runs().back().back(), "64");
  // (b, a,1) and (b, c); (c, b) is (b, c) again.
  EXPECT_TRUE(logHas("Vocab tree: 2 similar pairs among 3 images"));
  EXPECT_TRUE(logHas("Matching 2 image pairs on the GPU (Vulkan, vocab tree)"));
}

TEST_F(FeatureMatching, AFailedRetrievalIsNamedByItsPurpose) {
  makeDatabase({"a.jpg", "b.jpg"});
  fake_.behave("vocab_tree_retriever", "echo 'Check failed: file.is_open()'; kill -ABRT $$");
  // The match is exact, so neither the script's output nor the exit code may be part of the
  // message. The same failing script gives a different text for each matcher.
  EXPECT_EQ(failureOfMatch(Matcher::Sequential, "/trees/missing.bin"),
            "COLMAP could not find loop-closure candidates");
  EXPECT_EQ(failureOfMatch(Matcher::VocabTree, "/trees/missing.bin"),
            "COLMAP could not find similar images");
}

TEST_F(FeatureMatching, ExhaustivePairsNeedNoRetrieval) {
  makeDatabase({"a.jpg", "b.jpg", "c.jpg"});
  EXPECT_EQ(failureOfMatch(Matcher::Exhaustive, "/trees/tree.bin"),
            "no image pair shared enough features to verify");
  EXPECT_TRUE(fake_.runs().empty());
  // Three images give 3 * 2 / 2 = 3 pairs.
  EXPECT_TRUE(logHas("Matching 3 image pairs on the GPU (Vulkan, exhaustive)"));
  ASSERT_GE(reports_.size(), 2u);
  EXPECT_EQ(reports_[reports_.size() - 2].text, "Matching features on the GPU");
  // Comparing the optional itself means that a report without a fraction fails here as well.
  EXPECT_EQ(reports_[reports_.size() - 2].fraction, 0.0);
  EXPECT_EQ(reports_.back().text, "Reading features");
}

}  // namespace
}  // namespace vesk
