/*
 * Covers the training log from both ends: the text of one report block, the writer that appends
 * such blocks to a file, and the reader that searches the file for the splat count of an earlier
 * comparable run. Writer and reader share nothing but this text layout, so a changed label or
 * wording has to be made on both sides. The block tests compare exact text, the reader tests use
 * hand-built blocks, and one test sends real output through both.
 */
#include "pipeline/training_report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace vesk {
namespace {

namespace fs = std::filesystem;

class TrainingReport : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and pattern
    // holds the real folder name afterwards.
    std::string pattern = (fs::path(::testing::TempDir()) / "report-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    // Only the name is set here. The file does not exist until something writes it, which the test
    // of the unusable path relies on.
    path_ = (folder_ / "training.log").string();
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Appends, so a caller that wants a fresh file must remove the old one first. The stream is a
  // temporary and closes at the end of the statement, so the text is on file before anyone reads
  // it.
  void write(const std::string& text) const { std::ofstream(path_, std::ios::app) << text; }
  std::string read() const {
    std::ifstream in(path_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path folder_;
  std::string path_;
};

// A block as the writer lays it out, with the lines the reader looks at.
std::string block(const std::string& result, const std::string& technique,
                  const std::string& steps, const std::string& splats,
                  const std::string& resolution, const std::string& options = "") {
  // Labels are padded to twelve columns, a line starting with ==== opens a block and an empty line
  // ends it. The date is fixed because the cases do not depend on it.
  std::string text = "==== 2026-01-02 03:04:05  garden\n";
  text += "result      " + result + "\n";
  text += "technique   " + technique + "\n";
  // Mirrors the writer, which leaves the line out when no option is on.
  if (!options.empty()) text += "options     " + options + "\n";
  text += "steps       " + steps + "\n";
  text += "splats      " + splats + "\n";
  text += "duration    10 s (1.5 ms/step)\n";
  text += "resolution  " + resolution + ", 2 coarse-to-fine levels, SH degree 3\n";
  text += "device      lavapipe\n\n";
  return text;
}

TEST(TrainingReportBlock, LeavesOutTheLinesThatDoNotApply) {
  TrainJob job;
  job.projectName = "garden";
  // Zero means no scaling target and is written as "native".
  job.trainingResolution = 0;
  job.options.technique = gs::Technique::MCMC;
  job.options.iterations = 7000;
  job.options.numDownscales = 2;
  job.options.shDegree = 3;
  TrainStatus status;
  status.state = TrainStatus::State::Done;
  status.step = 7000;
  status.splats = 100000;
  // Whole seconds are cut, not rounded: 61.9 becomes 61, and 99.99 in the next test becomes 99.
  status.elapsedSeconds = 61.9;
  status.msPerStep = 8.5;

  const std::string text = trainingReportBlock(job, status, "lavapipe", 0);
  const std::size_t firstEnd = text.find('\n');
  // The header is matched by shape only, so the test does not depend on the time zone; the rest of
  // the block is compared exactly.
  EXPECT_TRUE(std::regex_match(text.substr(0, firstEnd),
                               std::regex(R"(==== \d{4}-\d\d-\d\d \d\d:\d\d:\d\d  garden)")))
      << text;
  EXPECT_EQ(text.substr(firstEnd + 1),
            "result      Done\n"
            "technique   MCMC\n"
            "steps       7000 of 7000\n"
            "splats      100000\n"
            "duration    61 s (8.5 ms/step)\n"
            "resolution  native, 2 coarse-to-fine levels, SH degree 3\n"
            "device      lavapipe\n"
            "\n");
}

// Fills in every optional part: options, the resume note, the budget, held-out scores and the
// scene path. Levels and SH degree are not set, so the 2 and 3 in the text are the trainer's
// defaults.
TEST(TrainingReportBlock, WritesEveryLineWithTheStreamsNumberFormat) {
  TrainJob job;
  job.projectName = "garden";
  job.trainingResolution = 1600;
  job.options.technique = gs::Technique::Vanilla;
  job.options.iterations = 7000;
  job.options.splatBudget = 2000000;
  job.options.fineGrowth = true;
  job.options.depthGuidance = true;
  TrainStatus status;
  status.state = TrainStatus::State::Stopped;
  status.step = 1234;
  status.resumedFrom = 1000;
  status.splats = 345678;
  status.elapsedSeconds = 99.99;
  // Large enough to leave plain notation: a stream prints six significant digits by default,
  // giving 1.23457e+06. The same rule shortens an SSIM of 0.912345678 to 0.912346.
  status.msPerStep = 1234567.0;
  status.hasHeldOut = true;
  status.heldOutPsnr = 27.4f;
  status.heldOutSsim = 0.912345678f;
  status.heldOutL1 = 0.05f;
  status.heldOutViews = 3;
  status.scenePath = "/p/output/scene.ply";

  const std::string text = trainingReportBlock(job, status, "lavapipe", 0);
  EXPECT_EQ(text.substr(text.find('\n') + 1),
            "result      Stopped\n"
            "technique   Vanilla\n"
            "options     depth guidance, finer growth\n"
            "steps       1234 of 7000 (continued from step 1000)\n"
            "splats      345678 (budget 2000000)\n"
            "duration    99 s (1.23457e+06 ms/step)\n"
            "resolution  1600, 2 coarse-to-fine levels, SH degree 3\n"
            "held-out    PSNR 27.4 dB, SSIM 0.912346, L1 0.05 over 3 views\n"
            "device      lavapipe\n"
            "scene       /p/output/scene.ply\n"
            "\n");
}

// The order of the words is fixed by the list, not by the order in which switches are set. The
// first case also shows that default trainer options list nothing.
TEST(OptionsList, KeepsItsOrderAndTheRulesBetweenSwitches) {
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas capture nothing.
    void (*set)(gs::TrainerOptions&);
    const char* list;
  };
  const Case cases[] = {
      {"none", [](gs::TrainerOptions&) {}, ""},
      {"every word, Vanilla",
       [](gs::TrainerOptions& o) {
         o.technique = gs::Technique::Vanilla;
         // Having a region at all counts as on, even one with default contents. Local tone and sky
         // are left out of this case because each would replace another word.
         o.focusRegion = gs::FocusRegion{};
         o.depthGuidance = o.normalGuidance = o.fineGrowth = o.occlusionGrowth = true;
         o.pacedGrowth = o.antialiasing = o.randomBackground = o.cameraRefinement = true;
         o.exposureCompensation = o.sharperGrowth = o.cleanup = true;
       },
       "focus region, depth guidance, normal guidance, finer growth, occlusion-aware growth, "
       "paced growth, anti-aliasing, exposure compensation, random background, camera "
       "refinement, sharper growth, spike cleanup"},
      {"Vanilla-only growth under MCMC",
       [](gs::TrainerOptions& o) {
         // Only finer growth survives in the list under MCMC; the other three are hidden although
         // their flags are set. trainerOptionsFor would clear all four, so this state arises only
         // when options are filled in directly.
         o.technique = gs::Technique::MCMC;
         o.occlusionGrowth = o.pacedGrowth = o.sharperGrowth = o.fineGrowth = true;
       },
       "finer growth"},
      {"local tone replaces exposure",
       [](gs::TrainerOptions& o) { o.exposureCompensation = o.localTone = true; },
       "local tone correction"},
      {"sky replaces random background",
       [](gs::TrainerOptions& o) { o.randomBackground = o.skyBackground = true; },
       "sky background"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gs::TrainerOptions options;
    c.set(options);
    EXPECT_EQ(optionsList(options), c.list);
    // An empty list must give no line at all, not a label without a value.
    EXPECT_EQ(optionsLine(options), *c.list ? "options     " + std::string(c.list) + "\n" : "");
  }
}

TEST_F(TrainingReport, AppendsBlocksThatTheReaderFindsAgain) {
  TrainJob job;
  job.reportPath = path_;
  job.trainingResolution = 0;
  job.options.technique = gs::Technique::Vanilla;
  job.options.iterations = 3000;
  job.options.fineGrowth = true;
  TrainStatus status;
  status.state = TrainStatus::State::Done;
  status.step = 3000;
  status.splats = 4321;
  writeTrainingReport(job, status, "lavapipe");
  // Only the count differs between the two blocks, so reading 9876 back shows that the later one
  // is used.
  status.splats = 9876;
  writeTrainingReport(job, status, "lavapipe");

  const std::string text = read();
  // The first empty line must be the one right before a header; an empty line inside the first
  // block would make the two positions differ.
  EXPECT_EQ(text.find("\n\n==== "), text.find("\n\n"));  // two blocks, the first kept whole
  EXPECT_EQ(readTrainingLog(path_, "Vanilla", 3000, "native", true, false, false), 9876u);
  // The same log asked without finer growth must not match, as the run had it on.
  EXPECT_EQ(readTrainingLog(path_, "Vanilla", 3000, "native", false, false, false), std::nullopt);
}

// Covers an empty path and a path in a folder that does not exist. The writer neither throws nor
// creates the folder, so a report that cannot be saved does not stop the caller.
TEST_F(TrainingReport, WriterDoesNothingWithoutAUsablePath) {
  TrainJob job;
  writeTrainingReport(job, TrainStatus{}, "lavapipe");
  job.reportPath = (folder_ / "missing" / "training.log").string();
  EXPECT_NO_THROW(writeTrainingReport(job, TrainStatus{}, "lavapipe"));
  EXPECT_FALSE(fs::exists(job.reportPath));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(TrainingReport, ReaderMatchesOnlyFinishedRunsOfTheSameKind) {
  struct Case {
    const char* name;
    std::string report;
    // No value means that no run matched, which is different from a count of zero.
    std::optional<std::uint64_t> splats;  // asked as MCMC, 7000 steps, "1600", no growth
  };
  // Each block differs from the question in one respect. A resolution of 16000 begins with 1600,
  // so comparing only the beginning would accept it by mistake; the comma has to follow. Growth
  // words must agree with the flags asked for, while "depth guidance" is ignored. Among several
  // matches the last one with a count above zero wins, so 5000 then 6000 gives 6000, but 5000 then
  // 0 stays 5000.
  const Case cases[] = {
      {"match", block("Done", "MCMC", "7000 of 7000", "5000", "1600"), 5000},
      {"continued run that reached the end",
       block("Done", "MCMC", "7000 of 7000 (continued from step 3000)", "5000", "1600"), 5000},
      {"budget after the count",
       block("Done", "MCMC", "7000 of 7000", "5000 (budget 9000)", "1600"), 5000},
      {"stopped", block("Stopped", "MCMC", "1234 of 7000", "5000", "1600"), std::nullopt},
      {"other technique", block("Done", "Vanilla", "7000 of 7000", "5000", "1600"), std::nullopt},
      {"other iterations", block("Done", "MCMC", "3000 of 3000", "5000", "1600"), std::nullopt},
      {"resolution must end at the comma", block("Done", "MCMC", "7000 of 7000", "5000", "16000"),
       std::nullopt},
      {"native is another resolution", block("Done", "MCMC", "7000 of 7000", "5000", "native"),
       std::nullopt},
      {"growth switch differs",
       block("Done", "MCMC", "7000 of 7000", "5000", "1600", "depth guidance, paced growth"),
       std::nullopt},
      {"other options do not matter",
       block("Done", "MCMC", "7000 of 7000", "5000", "1600", "depth guidance"), 5000},
      {"the later match wins",
       block("Done", "MCMC", "7000 of 7000", "5000", "1600") +
           block("Done", "MCMC", "7000 of 7000", "6000", "1600"),
       6000},
      {"a count of 0 keeps the earlier one",
       block("Done", "MCMC", "7000 of 7000", "5000", "1600") +
           block("Done", "MCMC", "7000 of 7000", "0", "1600"),
       5000},
      {"a later non-matching block keeps the match",
       block("Done", "MCMC", "7000 of 7000", "5000", "1600") +
           block("Stopped", "MCMC", "7000 of 7000", "8000", "1600"),
       5000},
      {"Windows line ends",
       std::regex_replace(block("Done", "MCMC", "7000 of 7000", "5000", "1600"),
                          std::regex("\n"), "\r\n"),
       5000},
      {"keys without values and stray lines are ignored",
       "noise\n==== x\nresult      Done\ntechnique   MCMC\nsteps       7000 of 7000\n"
       "splats      5000\nresolution  1600, 2\nsplats      \n",
       5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, write would append to the previous case's report and an old match could answer
    // for the new one.
    fs::remove(path_);
    write(c.report);
    EXPECT_EQ(readTrainingLog(path_, "MCMC", 7000, "1600", false, false, false), c.splats);
  }
  // A missing log is the normal state before the first run and reads as no match, not as an error.
  EXPECT_EQ(readTrainingLog((folder_ / "none.log").string(), "MCMC", 7000, "1600", false, false,
                            false),
            std::nullopt);
}

}  // namespace
}  // namespace vesk
