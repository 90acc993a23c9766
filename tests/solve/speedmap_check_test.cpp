#include "solve/speedmap_check.h"

#include "core/log_store.h"
#include "solve/colmap_runner.h"
#include "tests/support/colmap_cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace vesk {
namespace {

namespace fs = std::filesystem;

TEST(RunsOfMissingFrames, NamesEachRunOnce) {
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  struct Case {
    std::set<std::string> missing;
    std::vector<std::string> runs;
  };
  const Case cases[] = {
      {{"b", "c", "d"}, {"b \xE2\x80\x93 d (3 frames)"}},
      {{"e"}, {"e"}},
      {{"a", "b", "d"}, {"a \xE2\x80\x93 b (2 frames)", "d"}},
      {{}, {}},
      {{"a", "b", "c", "d", "e"}, {"a \xE2\x80\x93 e (5 frames)"}},
      {{"zz"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(runsOfMissingFrames(c.missing, names), c.runs);
}

TEST(SolveResult, StartsEmpty) {
  const ColmapRunner::Result result;
  EXPECT_EQ(result.imagesRegistered, 0);
  EXPECT_EQ(result.imagesOffered, 0);
  EXPECT_EQ(result.modelCount, 0);
  EXPECT_EQ(result.densePoints, 0);
  EXPECT_TRUE(result.summary.empty());
  EXPECT_FALSE(result.speedmap);
}

TEST(WriteSpeedmapNote, MarksTheDatasetAndLogsIt) {
  colmaptest::ScratchFolder scratch("speedmap-note");
  fs::create_directories(scratch.path() / "dataset");
  std::ofstream(scratch.path() / "dataset" / "speedmap.txt") << "old text that is longer\n";
  LogStore log(100);
  ColmapRunner runner({}, &log, nullptr, nullptr);
  ColmapRunner::Result result;
  result.speedmap = SpeedmapCheck{};
  writeSpeedmapNote(scratch.path().string(), runner, result);

  std::ifstream in(scratch.path() / "dataset" / "speedmap.txt", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "Made by Speedmap: a rough solve to test-train from.\n");
  EXPECT_TRUE(result.speedmap->datasetMade);
  ASSERT_FALSE(log.recentLines().empty());
  EXPECT_EQ(log.recentLines().back().text,
            "Speedmap: a dataset to test-train from \xE2\x80\x94 rough cameras, so a scene "
            "trained from it comes out softer than a full solve's");
}

TEST(WriteSpeedmapNote, ANoteThatCannotBeWrittenIsAnError) {
  colmaptest::ScratchFolder scratch("speedmap-note");  // no dataset folder to write into
  ColmapRunner runner({}, nullptr, nullptr, nullptr);
  ColmapRunner::Result result;
  result.speedmap = SpeedmapCheck{};
  try {
    writeSpeedmapNote(scratch.path().string(), runner, result);
    FAIL() << "no error";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()),
              "Could not write " + (scratch.path() / "dataset" / "speedmap.txt").string() +
                  " (disk full?)");
  }
  EXPECT_FALSE(result.speedmap->datasetMade);
}

}  // namespace
}  // namespace vesk
