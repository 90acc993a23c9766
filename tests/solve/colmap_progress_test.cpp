/*
 * Feeds single lines of COLMAP's console output to the progress parsers and checks what they
 * extract: counters, fractions, image pairs and the sentences shown to the user. The bracket
 * helpers and the matching and registration parsers are checked line by line, while retrieval and
 * mapping carry state, so there the order of the lines decides the result. Parsers that report do
 * so through a callback, which a Recorder stores for the assertions. Times are passed in as
 * nanosecond counts, so no test waits on a clock.
 */
#include "solve/colmap_progress.h"

#include "tests/support/hostile.h"

#include <gtest/gtest.h>

#include <fstream>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk {
namespace {

struct Report {
  std::string text;
  std::optional<double> fraction;
};

// Collects reports in call order. The callback captures this, so the Recorder must stay in place
// for as long as a parser may call it.
struct Recorder {
  std::vector<Report> reports;
  ProgressCallback callback() {
    return [this](const std::string& text, std::optional<double> fraction) {
      reports.push_back({text, fraction});
    };
  }
};

using Counts = std::optional<std::pair<std::int32_t, std::int32_t>>;

// Two counters fold into one position: in [2/3, 4/5] one outer row of 5 is complete and 4 of the
// next are reached, so (2 - 1) * 5 + 4 = 9 of 3 * 5 = 15. The bracket has to follow the block or
// image wording, which is why the "[a]" before it and the log prefix do no harm. Three counters, a
// zero total, a stray comma or an unclosed bracket give no counts at all.
TEST(BracketCounts, ReadsCountersOfRealLines) {
  struct Case {
    const char* line;
    Counts counts;
  };
  const Case cases[] = {
      {"Matching block [2/3, 4/5] in 0.805s", std::pair{9, 15}},
      {"Matching block [1/1, 1/1] in 0.805s", std::pair{1, 1}},
      {"I20261221 19:06:29.9 matching.cc:120] Matching block [7/12]", std::pair{7, 12}},
      {"Processing image [7/20]", std::pair{7, 20}},
      {"[a] Processing block [2/4]", std::pair{2, 4}},
      {"Matching block [1/2, 3/4, 5/6]", std::nullopt},
      {"Processing image [3/0]", std::nullopt},
      {"Processing image [7]", std::nullopt},
      {"Processing image [,1/2]", std::nullopt},
      {"Processing image [1/2,,3/4]", std::nullopt},
      {"Processing image [1/2", std::nullopt},
      {"Processed file [1/4]", std::nullopt},  // feature extraction's line is not a block
      {"Matching image [3/9]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(bracketCounts(c.line), c.counts);
  }
}

// Unlike bracketCounts, this takes any wording before the bracket and ignores a second counter:
// [3/4, 1/2] is 0.75. A count above its total is capped, so [9/4] gives 1.0, and a zero total
// gives nothing instead of a division. The fractions are exact in binary, so EXPECT_EQ is enough.
TEST(BracketFraction, ReadsTheFirstCounter) {
  struct Case {
    const char* text;
    std::optional<double> fraction;
  };
  const Case cases[] = {
      {"Processed file [1/4]", 0.25},
      {"Indexing image [3/4] in 0.112s", 0.75},
      {"Matching block [2/8]", 0.25},
      {"Matching block [3/4, 1/2]", 0.75},
      {"[9/4]", 1.0},
      {"[1/0]", std::nullopt},
      {"Processed file [1]", std::nullopt},
      {"Processed file 1/4", std::nullopt},
      {"Processed file [1/4", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bracketFraction(c.text), c.fraction);
  }
}

// The fraction travels with the parser's own report (9/15 = 0.6) while the return value stays
// empty. A returned fraction would make the runner report a second time under the step's general
// text. The elapsed-time line has a bracket but no counter and reports nothing.
TEST(ParseMatchingLine, ReportsItsOwnTextAndNoFraction) {
  Recorder recorder;
  EXPECT_EQ(parseMatchingLine("Matching block [2/3, 4/5] in 1.2s", recorder.callback()),
            std::nullopt);
  EXPECT_EQ(parseMatchingLine("Elapsed time: 0.014 [minutes]", recorder.callback()), std::nullopt);
  ASSERT_EQ(recorder.reports.size(), 1u);
  EXPECT_EQ(recorder.reports[0].text, "Matching features on the CPU 9/15");
  EXPECT_DOUBLE_EQ(*recorder.reports[0].fraction, 0.6);
}

// Keeps ids_, state_ and pairs_ alive between lines, because a neighbour line only makes sense
// together with the query line before it. Two of the names hold a bracket or a comma, the
// characters that also delimit the fields of a line.
class RetrievalLines : public ::testing::Test {
 protected:
  void feed(const std::vector<std::string>& lines, std::size_t queryCount) {
    for (const std::string& line : lines) {
      parseRetrievalLine(line, ids_, state_, recorder_.callback(), "Finding similar images",
                         queryCount, pairs_);
    }
  }
  std::map<std::string, std::uint32_t> ids_ = {
      {"f00000.jpg", 1}, {"f00001.jpg", 2}, {"shot [1].jpg", 3}, {"shot,1.jpg", 4}};
  RetrievalParseState state_;
  Recorder recorder_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;
};

// Neighbours are paired with the latest known query, in output order. The query's own entry and
// names missing from ids_ are dropped, which leaves 4 and 2 for image 1, and 1 for image 3. Only
// the indexing line and the two query lines report; neighbour lines are silent.
TEST_F(RetrievalLines, PairsEachKnownQueryWithItsNeighbours) {
  feed({"Indexing image [1/4] in 0.131s",
        "  image_id=2, image_name=f00001.jpg, score=0.9",  // before any query: ignored
        "Querying for image f00000.jpg [1/2] in 0.238s",
        "  image_id=1, image_name=f00000.jpg, score=0.908578",  // the query itself
        "  image_id=4, image_name=shot,1.jpg, score=0.759815",
        "  image_id=9, image_name=unknown.jpg, score=0.5",
        "  image_id=2, image_name=f00001.jpg, score=0.170662",
        "Querying for image shot [1].jpg [2/2] in 0.2s",
        "  image_id=1, image_name=f00000.jpg, score=0.4"},
       2);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {{1, 4}, {1, 2}, {3, 1}};
  EXPECT_EQ(pairs_, expected);
  ASSERT_EQ(recorder_.reports.size(), 3u);
  EXPECT_EQ(recorder_.reports[0].text, "Indexing images for retrieval");
  EXPECT_DOUBLE_EQ(*recorder_.reports[0].fraction, 0.25);
  EXPECT_EQ(recorder_.reports[1].text, "Finding similar images 1/2");
  EXPECT_EQ(recorder_.reports[2].text, "Finding similar images 2/2");
}

// COLMAP's counter is rescaled to the caller's number of queries: 5 of 10 with queryCount 6 is
// shown as 5 * 6 / 10 = 3 of 6.
TEST_F(RetrievalLines, ReportsTheShareOfQueriesDone) {
  feed({"Querying for image shot [1].jpg [5/10] in 0.1s"}, 6);
  ASSERT_EQ(recorder_.reports.size(), 1u);
  EXPECT_EQ(recorder_.reports[0].text, "Finding similar images 3/6");
  EXPECT_DOUBLE_EQ(*recorder_.reports[0].fraction, 0.5);
  EXPECT_TRUE(state_.queryKnown);
  EXPECT_EQ(state_.queryId, 3u);
}

// An unknown query has to clear the one before it. If f00000.jpg stayed current, the neighbour
// lines would add the pair (1, 2) to the wrong query. The last query line has no counter and still
// leaves no query known.
TEST_F(RetrievalLines, AnUnknownQueryAddsNothingUntilTheNextKnownOne) {
  feed({"Querying for image f00000.jpg [1/3]", "Querying for image other.jpg [2/3]",
        "  image_id=2, image_name=f00001.jpg, score=0.9", "Querying for image x",
        "  image_id=2, image_name=f00001.jpg, score=0.9"},
       3);
  EXPECT_TRUE(pairs_.empty());
  EXPECT_FALSE(state_.queryKnown);
}

// The count is the number in parentheses, not the image number after the hash sign. A count that
// drops means the mapper began another model, so the previous one is added to it: after 1250, a
// count of 2 shows 1252 and a count of 3 shows 1253.
TEST(MapperProgress, CountsRegisteredImagesAcrossModels) {
  MapperProgress record(1308);
  const std::int64_t t = 5'000'000'000;
  EXPECT_TRUE(record.parseLine(
      "I1221 mapper.cc:123] Registering image #714 (num_reg_frames=1180)", t));
  EXPECT_EQ(record.text(t), "Mapping \xC2\xB7 1180 of 1308 images registered");
  EXPECT_DOUBLE_EQ(record.fraction(), 1180.0 / 1308.0);

  EXPECT_TRUE(record.parseLine("Retriangulation and Global bundle adjustment", t));
  // 754 seconds after the adjustment began, which is 12 * 60 + 34.
  EXPECT_EQ(record.text(t + 754'000'000'000),
            "Mapping \xC2\xB7 1180 of 1308 images registered \xC2\xB7 adjusting the whole model "
            "\xC2\xB7 12m 34s so far");
  EXPECT_DOUBLE_EQ(record.fraction(), 1180.0 / 1308.0);

  EXPECT_TRUE(record.parseLine("Registering image #9 (num_reg_frames=1250)", t));
  // 1250 is above 1180, so it continues the same model and replaces the count. Registering again
  // also ends the adjustment.
  EXPECT_EQ(record.shown(), 1250);
  EXPECT_FALSE(record.adjustingSince);
  EXPECT_TRUE(record.parseLine("Registering image #3 (num_reg_frames=2)", t));
  EXPECT_EQ(record.shown(), 1252);
  EXPECT_TRUE(record.parseLine("Registering image #4 (num_reg_frames=3)", t));
  EXPECT_EQ(record.shown(), 1253);

  EXPECT_FALSE(record.parseLine("Registering image #5 (no count)", t));
  EXPECT_FALSE(record.parseLine("Registering image #5 without a bracket", t));
  EXPECT_FALSE(record.parseLine("Elapsed time: 1.0 [minutes]", t));
  EXPECT_EQ(record.shown(), 1253);
}

// Models can share images, so their sum may pass the total: 15 + 9 = 24 is held at 20. With no
// images the fraction is 0, not a division by zero.
TEST(MapperProgress, NeverShowsMoreThanTheImagesGiven) {
  MapperProgress record(20);
  record.parseLine("Registering image #12 (13)", 0);
  EXPECT_EQ(record.shown(), 13);
  record.earlier = 15;
  record.registered = 9;
  EXPECT_EQ(record.shown(), 20);
  EXPECT_DOUBLE_EQ(record.fraction(), 1.0);
  EXPECT_DOUBLE_EQ(MapperProgress(0).fraction(), 0.0);
}

// The limits are checked after each line, since a sum that wrapped around could be negative midway
// and still end at the cap of 100.
TEST(MapperProgress, CountsNearTheIntLimitStayInRange) {
  std::ifstream in(testsupport::hostileFixture("progress-mapper-overflow"), std::ios::binary);
  ASSERT_TRUE(in);
  MapperProgress record(100);
  for (std::string line; std::getline(in, line);) {
    record.parseLine(line, 0);
    EXPECT_GE(record.shown(), 0) << line;
    EXPECT_GE(record.fraction(), 0.0) << line;
    EXPECT_LE(record.fraction(), 1.0) << line;
  }
  EXPECT_EQ(record.shown(), 100);
}

// Seconds disappear once hours are shown, so 3661 reads "1h 01m", and half a second already shows
// as "1s". The adjustment starts at time 0, which must count as a real start and not as "none".
TEST(MapperProgress, WritesTheAdjustmentTime) {
  struct Case {
    double seconds;
    const char* shown;
  };
  const Case cases[] = {{0.5, "1s"},       {59, "59s"},         {60, "1m 00s"},
                        {3599, "59m 59s"}, {3600, "1h 00m"},    {3661, "1h 01m"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    MapperProgress record(10);
    record.parseLine("Global bundle adjustment", 0);
    const std::string text = record.text(static_cast<std::int64_t>(c.seconds * 1e9));
    EXPECT_EQ(text, std::string("Mapping \xC2\xB7 0 of 10 images registered \xC2\xB7 adjusting "
                                "the whole model \xC2\xB7 ") +
                        c.shown + " so far");
  }
}

// The second line mentions bundle adjustment but not the global one, so it changes nothing and
// sends no report.
TEST(ParseMapperLine, ReportsOnlyLinesThatChangeTheRecord) {
  std::mutex mutex;
  MapperProgress record(4);
  Recorder recorder;
  parseMapperLine("Registering image #2 (2)", mutex, record, recorder.callback());
  parseMapperLine("Bundle adjustment report", mutex, record, recorder.callback());
  ASSERT_EQ(recorder.reports.size(), 1u);
  EXPECT_EQ(recorder.reports[0].text, "Mapping \xC2\xB7 2 of 4 images registered");
  EXPECT_DOUBLE_EQ(*recorder.reports[0].fraction, 0.5);
}

// The opening parenthesis decides whether a line reports; without digits after it the count is 0.
// The text keeps the count as read, "40 of 10", while the fraction is capped at 1. The fraction of
// a row without text is not looked at.
TEST(ParseRegistrationLine, ReportsTheFramesRegistered) {
  struct Case {
    const char* line;
    std::optional<std::string> text;
    double fraction;
  };
  const Case cases[] = {
      {"Registering image #7 (5)", "Registering your frames \xC2\xB7 5 of 10", 0.5},
      {"Registering image #7 (no digit)", "Registering your frames \xC2\xB7 0 of 10", 0.0},
      {"Registering image #7 (40)", "Registering your frames \xC2\xB7 40 of 10", 1.0},
      {"Registering image #7", std::nullopt, 0.0},
      {"Triangulating image #7 (5)", std::nullopt, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Recorder recorder;
    parseRegistrationLine(c.line, recorder.callback(), 10);
    if (!c.text) {
      EXPECT_TRUE(recorder.reports.empty());
      continue;
    }
    ASSERT_EQ(recorder.reports.size(), 1u);
    EXPECT_EQ(recorder.reports[0].text, *c.text);
    EXPECT_DOUBLE_EQ(*recorder.reports[0].fraction, c.fraction);
  }
}

}  // namespace
}  // namespace vesk
