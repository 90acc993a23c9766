/*
 * Runs ColmapRunner against a fake COLMAP whose commands are short shell scripts, so exit codes,
 * signals, output and environment can be set for each test. A step starts the program, passes its
 * output lines to the log and to an optional line parser, reports progress, and throws a readable
 * message on failure. The fake records its calls, which lets the tests check the environment and
 * count how often the runner asks for a command's help. Runners borrow the fixture's log and
 * cancel flag by pointer, so each is a local of its test and ends before the fixture does.
 */
#include "solve/colmap_runner.h"

#include "core/log_store.h"
#include "tests/solve/fake_colmap.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using colmaptest::FakeColmap;

struct Report {
  std::string text;
  std::optional<double> fraction;
};

class ColmapStep : public ::testing::Test {
 protected:
  ColmapRunner::Progress progress() {
    return [this](const std::string& text, std::optional<double> fraction) {
      reports_.push_back({text, fraction});
    };
  }
  // The logged texts in order, copied out so they can be compared with a plain list.
  std::vector<std::string> logged() const {
    std::vector<std::string> texts;
    for (const LogLine& line : log_.recentLines()) texts.push_back(line.text);
    return texts;
  }
  // The message of what the step threw; empty when it returned.
  std::string failureOf(ColmapRunner& runner, const std::vector<std::string>& args,
                        const LineParser& parser = {}) {
    try {
      runner.step("Extracting features", args, progress(), parser, true, true);
    } catch (const std::exception& error) {
      return error.what();
    }
    return {};
  }

  FakeColmap fake_;
  LogStore log_{1000};
  std::atomic<bool> cancel_{false};
  std::vector<Report> reports_;
};

// The message is the step's title and exit code, followed by at most the last four output lines:
// six lines leave 3 to 6. Death by a signal is shown as the negative signal number, so SIGABRT
// gives -6. All rows share one runner, and the silent row follows a talkative one, so the kept
// output has to start empty with each step.
TEST_F(ColmapStep, TurnsExitCodesIntoSentences) {
  struct Case {
    const char* what;
    const char* shell;
    const char* message;
  };
  const Case cases[] = {
      {"success", "echo fine", ""},
      {"two lines", "echo 'first complaint'; echo 'second complaint'; exit 3",
       "Extracting features failed (COLMAP exit code 3)\nfirst complaint\nsecond complaint"},
      {"silent", "exit 1", "Extracting features failed (COLMAP exit code 1)"},
      {"many lines", "for i in 1 2 3 4 5 6; do echo line $i; done; exit 2",
       "Extracting features failed (COLMAP exit code 2)\nline 3\nline 4\nline 5\nline 6"},
      {"a crash", "echo '*** Check failure stack trace: ***'; kill -ABRT $$",
       "Extracting features failed (COLMAP exit code -6)\n*** Check failure stack trace: ***"},
  };
  ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.behave("feature_extractor", c.shell);
    EXPECT_EQ(failureOf(runner, {"feature_extractor"}), c.message);
  }
}

// The text after the colon is the system's own message for a missing file. Without this case a
// wrong path would look like a failure of COLMAP itself.
TEST_F(ColmapStep, AProgramThatCannotStartIsNamed) {
  ColmapRunner runner({"/nonexistent/colmap", {}, "settings"}, &log_, &cancel_, nullptr);
  EXPECT_EQ(failureOf(runner, {"feature_extractor"}),
            "Could not run COLMAP (/nonexistent/colmap): No such file or directory");
}

// The parser sets the flag as soon as the first line arrives, while the script is still in its
// sleep. The step then has to say "Cancelled" and not name an exit code, however the process came
// to its end.
TEST_F(ColmapStep, ACancelledRunSaysCancelledWhateverItsExitCode) {
  fake_.behave("feature_extractor", "echo started; sleep 30; exit 3");
  ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
  const LineParser cancelOnStart = [this](const std::string& line) -> std::optional<double> {
    if (line == "started") cancel_ = true;
    return std::nullopt;
  };
  EXPECT_EQ(failureOf(runner, {"feature_extractor"}, cancelOnStart), "Cancelled");
  EXPECT_TRUE(runner.isCancelled());
}

// The exception is held back until the process has ended. The parser is not called again after it
// throws, hence one call for two lines, but the script must be able to go on writing: it creates
// its ".ended" file, named after its own path in $0, only after the second echo.
TEST_F(ColmapStep, AFailingLineParserEndsTheStepOnceCOLMAPHasEnded) {
  fake_.behave("feature_extractor", "echo one; echo two; touch \"$0.ended\"");
  ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
  int calls = 0;
  const LineParser broken = [&](const std::string&) -> std::optional<double> {
    ++calls;
    throw std::runtime_error("the parser broke");
  };
  EXPECT_EQ(failureOf(runner, {"feature_extractor"}, broken), "the parser broke");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(fs::exists(fake_.executable() + ".ended"));
}

// The logged command is shortened for reading: paths inside the project folder become relative, a
// path outside it keeps just its last part, and an argument with a space is quoted. Output lines
// are indented by two spaces. The step reports once without a fraction when it starts, then once
// for each line whose parser result holds a value, so three output lines give 1 + 2 reports.
TEST_F(ColmapStep, LogsTheCommandAndOutputAndReportsFractions) {
  fake_.behave("feature_extractor",
               "echo 'Processed file [1/4]'; echo 'Elapsed time: 0.014 [minutes]';"
               " echo 'Processed file [4/4]'");
  ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
  const fs::path project = fake_.root() / "my project";
  runner.setProjectFolder(project.string());
  std::vector<std::string> parsed;
  const LineParser parser = [&](const std::string& line) {
    parsed.push_back(line);
    return bracketFraction(line);
  };
  runner.step("Extracting features",
              {"feature_extractor", "--database_path", (project / "colmap/database.db").string(),
               "--image_path", "/elsewhere/frames", "--ImageReader.camera_params", "1 2"},
              progress(), parser, true, true);

  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "$ colmap feature_extractor --database_path colmap/database.db "
                          "--image_path frames --ImageReader.camera_params \"1 2\"",
                          "  Processed file [1/4]", "  Processed file [4/4]"}));
  EXPECT_EQ(parsed.size(), 3u);  // "Elapsed time" is not logged but still parsed
  ASSERT_EQ(reports_.size(), 3u);
  EXPECT_EQ(reports_[0].text, "Extracting features");
  EXPECT_FALSE(reports_[0].fraction);
  EXPECT_EQ(reports_[1].fraction, 0.25);
  EXPECT_EQ(reports_[2].text, "Extracting features");
  EXPECT_EQ(reports_[2].fraction, 1.0);
}

// Log, cancel flag and the last pointer may all be null. Without a flag the runner is simply never
// cancelled.
TEST_F(ColmapStep, WithoutALogStoreStillReportsProgress) {
  fake_.behave("feature_extractor", "echo 'Processed file [1/2]'");
  ColmapRunner runner(fake_.location(), nullptr, nullptr, nullptr);
  runner.step("Extracting features", {"feature_extractor"}, progress(),
              [](const std::string& line) { return bracketFraction(line); }, true, true);
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[1].fraction, 0.5);
  EXPECT_FALSE(runner.isCancelled());
}

// The variable is removed from the test's own environment first, because child processes inherit
// it and the rows that expect none would then find one.
TEST_F(ColmapStep, OnlyABundledInstallationGetsItsQtPlugins) {
  ::unsetenv("QT_PLUGIN_PATH");
  fs::create_directories(fake_.root() / "install" / "plugins");
  struct Case {
    const char* source;
    bool pluginsFolder;
    bool expectPlugins;
  };
  const Case cases[] = {
      {"bundled", true, true},
      {"bundled", false, false},
      {"PATH", true, false},
      {"settings", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + (c.pluginsFolder ? " with plugins" : " without"));
    // Only this row runs without the folder. It is created again at the end of the loop, so the
    // later rows show that the source, and not a missing folder, keeps the variable away.
    if (!c.pluginsFolder) fs::remove_all(fake_.root() / "install" / "plugins");
    // A plugins folder beside the installation belongs to something else.
    fs::create_directories(fake_.root() / "plugins");
    ColmapRunner runner(fake_.location(c.source), &log_, &cancel_, nullptr);
    runner.step("Extracting features", {"feature_extractor"}, progress(), {}, false, false);
    const auto environment = fake_.environmentOfLastCall();
    if (c.expectPlugins) {
      // Checks for the key first, so that a missing variable shows up as a mismatch and not as an
      // exception from at().
      EXPECT_EQ(environment.count("QT_PLUGIN_PATH") ? environment.at("QT_PLUGIN_PATH") : "",
                (fake_.root() / "install" / "plugins").string());
    } else {
      EXPECT_EQ(environment.count("QT_PLUGIN_PATH"), 0u);
    }
    EXPECT_EQ(environment.at("QT_QPA_PLATFORM"), "offscreen");
    // rfind with position 0 can match only at the start, so this checks that PATH begins with the
    // installation's lib and bin folders, ahead of whatever was inherited.
    EXPECT_EQ(environment.at("PATH").rfind((fake_.root() / "install" / "lib").string() + ":" +
                                               (fake_.root() / "install" / "bin").string(),
                                           0),
              0u);
    fs::create_directories(fake_.root() / "install" / "plugins");
  }
}

// The step and the help probe, calls 0 and 1 of the fake, must share one log folder. It lies
// deeper than the system's temporary folder itself and lasts as long as the runner, which is why
// the runner has a scope of its own here.
TEST_F(ColmapStep, KeepsCOLMAPsLogFilesInAFolderOfItsOwn) {
  fake_.behave("feature_extractor", "touch \"$GLOG_log_dir/colmap.INFO\"");
  std::string folder;
  {
    ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
    runner.step("Extracting features", {"feature_extractor"}, progress(), {}, false, false);
    runner.option("feature_extractor", {"SiftExtraction.use_gpu"});
    folder = fake_.environmentOf(0).at("GLOG_log_dir");
    EXPECT_EQ(fake_.environmentOf(1).at("GLOG_log_dir"), folder);
    EXPECT_TRUE(fs::is_regular_file(fs::path(folder) / "colmap.INFO"));
    EXPECT_NE(fs::path(folder).parent_path(), fs::temp_directory_path());
  }
  EXPECT_FALSE(fs::exists(folder));  // gone with the runner
}

// Option names differ between COLMAP versions, so the caller lists candidates and gets back the
// one this installation knows, with its dashes. The help of a command is read once and kept: three
// questions about feature_extractor cost one probe, and hasCommand on a command already asked
// about costs none.
TEST_F(ColmapStep, OptionAsksEachCommandOnce) {
  ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
  EXPECT_EQ(runner.option("feature_extractor",
                          {"FeatureExtraction.use_gpu", "SiftExtraction.use_gpu"}),
            "--SiftExtraction.use_gpu");
  EXPECT_EQ(runner.option("feature_extractor",
                          {"SiftExtraction.max_num_features", "FeatureExtraction.max_num_features"}),
            "--SiftExtraction.max_num_features");
  EXPECT_EQ(runner.option("feature_extractor", {"FeatureExtraction.type", "Other.name"}),
            "--FeatureExtraction.type");
  EXPECT_EQ(fake_.probes(), 1);
  EXPECT_EQ(runner.option("exhaustive_matcher", {"FeatureMatching.use_gpu", "SiftMatching.use_gpu"}),
            "--SiftMatching.use_gpu");
  EXPECT_EQ(fake_.probes(), 2);
  EXPECT_TRUE(runner.hasCommand("exhaustive_matcher"));
  EXPECT_EQ(fake_.probes(), 2);
  EXPECT_FALSE(runner.hasCommand("global_mapper"));
  EXPECT_FALSE(runner.hasCommand("view_graph_calibrator"));
  // The probe gets no Qt variables.
  EXPECT_EQ(fake_.environmentOfLastCall().count("QT_QPA_PLATFORM"),
            ::getenv("QT_QPA_PLATFORM") ? 1u : 0u);
  EXPECT_TRUE(logged().empty());
}

// A help line can hold two options, a bare "--" without a name, or text after the name. Each name
// must be found on its own, and a candidate that is not listed gives way to the next one.
TEST_F(ColmapStep, OptionReadsEveryNameOfAHelpLine) {
  fake_.help("mapper",
             "  --Mapper.ba_refine_focal_length arg --Mapper.ba_refine_extra_params arg\n"
             "  --\n  --SiftExtraction.max_image_size and more text\n");
  ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
  EXPECT_EQ(runner.option("mapper", {"Mapper.ba_refine_extra_params"}),
            "--Mapper.ba_refine_extra_params");
  EXPECT_EQ(runner.option("mapper", {"Mapper.x", "Mapper.ba_refine_focal_length"}),
            "--Mapper.ba_refine_focal_length");
  EXPECT_EQ(runner.option("mapper", {"Nope.a", "SiftExtraction.max_image_size"}),
            "--SiftExtraction.max_image_size");
}

// With no program to ask, the first candidate is returned, so the order in which callers list the
// names matters.
TEST_F(ColmapStep, WithoutCOLMAPOptionsFallBackAndCommandsAreAbsent) {
  ColmapRunner runner({}, &log_, &cancel_, nullptr);
  EXPECT_FALSE(runner.hasCommand("feature_extractor"));
  EXPECT_EQ(runner.option("feature_extractor", {"FeatureExtraction.use_gpu", "SiftExtraction.use_gpu"}),
            "--FeatureExtraction.use_gpu");
}

}  // namespace
}  // namespace vesk
