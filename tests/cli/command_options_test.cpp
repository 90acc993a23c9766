/*
 * Drives the command-line option code with literal argument lists and compares what comes out. An
 * argument list is first split into positional words, values keyed by option name, and flags; a
 * second step writes those values and flags onto a Project. The tests of the second step get their
 * input from the real parser through a shared helper, so a parser fault can surface in them too.
 * The division of labour matters when adding a case: the parser refuses unknown names and missing
 * values, while the meaning of a value is judged when it is applied.
 */
#include "cli/command_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk {
namespace {

// argv as the dispatcher hands it over: program, command word, then the options.
struct Argv {
  // The pointers refer into the strings held in texts, so an Argv must stay unchanged while they
  // are in use.
  explicit Argv(std::vector<std::string> options) : texts(std::move(options)) {
    // Inserted before any pointer is taken, since growing the vector can move the strings and
    // leave earlier pointers dangling.
    texts.insert(texts.begin(), {"QuillaneCLI", "train"});
    for (const std::string& text : texts) pointers.push_back(text.c_str());
    // The terminating null is not counted by argc(): for the single option --out there are 3 texts
    // and 4 pointers.
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts.size()); }
  std::vector<std::string> texts;
  std::vector<const char*> pointers;
};

// Uses EXPECT rather than ASSERT because a fatal assertion cannot return from a function with a
// result. After a refusal the caller therefore still gets whatever had been filled in, with the
// failure already recorded. The result outlives the local Argv.
CommandArguments parsed(const std::vector<std::string>& options) {
  const Argv argv(options);
  CommandArguments arguments;
  std::string err;
  EXPECT_TRUE(parseArguments(argv.argc(), argv.pointers.data(), arguments, err)) << err;
  return arguments;
}

TEST(ParseArguments, SplitsPositionalValuesAndFlags) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    std::vector<std::string> flags;
  };
  // Options whose value may be left out look at the next word and take it only if it is one of
  // their known words. So media.mp4 after --collider stays positional and the value becomes
  // medium. The known words differ by option: --collider takes ultra here, although applying it is
  // refused later, while --dense-focus leaves ultra as a positional word. When an option is
  // repeated, the last value stands.
  const std::vector<Case> cases{
      {{"clip.mp4", "--iterations", "500", "--json"},
       {"clip.mp4"},
       {{"--iterations", "500"}},
       {"--json"}},
      // A valued option takes the next argument whatever it looks like.
      {{"--out", "--json"}, {}, {{"--out", "--json"}}, {}},
      {{"--collider", "high"}, {}, {{"--collider", "high"}}, {}},
      {{"--collider", "media.mp4"}, {"media.mp4"}, {{"--collider", "medium"}}, {}},
      {{"--collider", "ultra"}, {}, {{"--collider", "ultra"}}, {}},
      {{"--textured-mesh"}, {}, {{"--textured-mesh", "medium"}}, {}},
      {{"--focus", "wide", "p"}, {"p"}, {{"--focus", "wide"}}, {}},
      {{"--dense-focus", "ultra"}, {"ultra"}, {{"--dense-focus", "medium"}}, {}},
      {{"--iterations", "1", "--iterations", "2"}, {}, {{"--iterations", "2"}}, {}},
      // Single dashes are paths, not options.
      {{"-h", "-"}, {"-h", "-"}, {}, {}},
      {{"--quiet", "--resume", "a", "b"}, {"a", "b"}, {}, {"--quiet", "--resume"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    const CommandArguments arguments = parsed(c.options);
    EXPECT_EQ(arguments.positional, c.positional);
    EXPECT_EQ(arguments.values, c.values);
    // Names are gathered in the order the flags are walked and the expected list is sorted to
    // match, so the order in which a row lists its flags does not matter.
    std::vector<std::string> flags;
    for (const auto& [flag, on] : arguments.flags) {
      // A flag that was not given has no entry at all, so an entry holding false would be wrong.
      EXPECT_TRUE(on);
      flags.push_back(flag);
    }
    std::vector<std::string> expected = c.flags;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(flags, expected);
  }
}

// Option names match exactly, including case, and the form with an equals sign is taken as one
// unknown name. A value is missing only when the argument list ends right after the option.
TEST(ParseArguments, Refusals) {
  struct Case {
    std::vector<std::string> options;
    std::string error;
  };
  for (const Case& c :
       {Case{{"--out"}, "--out needs a value"},
        Case{{"p", "--iterations"}, "--iterations needs a value"},
        Case{{"--bogus", "x"}, "unknown option --bogus"}, Case{{"--Json"}, "unknown option --Json"},
        Case{{"--iterations=5"}, "unknown option --iterations=5"}}) {
    SCOPED_TRACE(c.error);
    const Argv argv(c.options);
    CommandArguments arguments;
    std::string err;
    EXPECT_FALSE(parseArguments(argv.argc(), argv.pointers.data(), arguments, err));
    EXPECT_EQ(err, c.error);
  }
}

// An argument count of 2 covers just the program and the command word, so parsing has nothing to
// read and must succeed without touching the closing null.
TEST(ParseArguments, NothingAfterTheWord) {
  const char* argv[] = {"QuillaneCLI", "train", nullptr};
  CommandArguments arguments;
  std::string err;
  EXPECT_TRUE(parseArguments(2, argv, arguments, err));
  EXPECT_TRUE(arguments.positional.empty());
}

// Each row pairs options with a condition the changed project must meet, which lets rows look at
// different fields through one loop.
TEST(ApplyOptions, WritesTheSettings) {
  struct Case {
    std::vector<std::string> options;
    std::function<bool(const Project&)> holds;
  };
  // Opposed flags do not follow the last-one-wins rule of values: --no-eval beats --eval in either
  // order, and --fresh beats --resume. Number checks differ by option as well: --frames turns 12x
  // into 12 and --sh turns abc into 0, where --iterations would refuse both. The budget row needs
  // more than 32 bits, and the exposure and saturation rows sit on their limits, which are
  // allowed.
  const std::vector<Case> cases{
      {{"--technique", "MCMC"},
       [](const Project& p) { return p.training.technique == gs::Technique::MCMC; }},
      {{"--iterations", "30000"}, [](const Project& p) { return p.training.iterations == 30000; }},
      {{"--budget", "123456789012"},
       [](const Project& p) { return p.training.splatBudget == 123456789012u; }},
      {{"--frames", "12x"}, [](const Project& p) { return p.ingest.targetFrameCount == 12; }},
      {{"--sh", "abc"}, [](const Project& p) { return p.training.shDegree == 0; }},
      {{"--matcher", "vocab"},
       [](const Project& p) { return p.sparse.matcher == Matcher::VocabTree; }},
      {{"--match-photo", "average"},
       [](const Project& p) { return p.training.sceneMatchPhoto.empty(); }},
      {{"--match-photo", "f00012.jpg"},
       [](const Project& p) { return p.training.sceneMatchPhoto == "f00012.jpg"; }},
      {{"--eval", "--no-eval"}, [](const Project& p) { return !p.training.evalMode; }},
      {{"--no-eval", "--eval"}, [](const Project& p) { return !p.training.evalMode; }},
      {{"--eval"}, [](const Project& p) { return p.training.evalMode; }},
      {{"--fresh", "--resume"},
       [](const Project& p) { return !p.training.continueFromCheckpoint; }},
      {{"--resume"}, [](const Project& p) { return p.training.continueFromCheckpoint; }},
      {{"--no-sharper-growth", "--sharper-growth"},
       [](const Project& p) { return !p.training.sharperGrowth; }},
      {{"--no-cleanup"}, [](const Project& p) { return !p.training.cleanup; }},
      {{"--no-auto-mask", "--no-lens-edges"},
       [](const Project& p) { return !p.ingest.autoMask && !p.sparse.lensEdges; }},
      {{"--cpu-matching", "--gpu-sift"},
       [](const Project& p) { return !p.sparse.gpuMatching && p.sparse.useGPU; }},
      {{"--no-checkpoint", "--splat"},
       [](const Project& p) { return !p.training.saveCheckpoint && p.training.exportSplat; }},
      {{"--exposure", "-2"}, [](const Project& p) { return p.training.sceneExposure == -2.0; }},
      {{"--saturation", "100"},
       [](const Project& p) { return p.training.sceneSaturation == 100.0; }},
      {{"--texture-size", "8192"}, [](const Project& p) { return p.training.textureSize == 8192; }},
      {{"--collider", "high"},
       [](const Project& p) {
         // One option does two things here: it switches the export on and sets its detail.
         // Checking the detail alone would miss an export left off.
         return p.training.exportCollider && p.training.colliderDetail == gs::MeshDetail::High;
       }},
      {{"--textured-mesh", "ultra"},
       [](const Project& p) {
         return p.training.exportTexturedMesh &&
                p.training.texturedMeshDetail == gs::MeshDetail::Ultra;
       }},
      {{"--focus", "wide"},
       [](const Project& p) {
         return p.training.focusRegion && p.training.focusSize == gs::FocusSize::Wide;
       }},
      {{"--focus"},
       [](const Project& p) {
         // The size comes from the parser, which stores medium when no size follows.
         return p.training.focusRegion && p.training.focusSize == gs::FocusSize::Medium;
       }},
      {{"--dense-focus", "tight"},
       [](const Project& p) {
         return p.sparse.denseFocus && p.sparse.denseFocusSize == gs::FocusSize::Tight;
       }},
      {{"--background", "sky"},
       [](const Project& p) {
         return p.training.backgroundMode == TrainingSettings::Background::Sky;
       }},
      {{"--background", "black"},
       [](const Project& p) {
         return p.training.backgroundMode == TrainingSettings::Background::Black;
       }},
      {{"--solver", "depmap", "--mapper", "global"},
       [](const Project& p) {
         return p.sparse.solver == SolverKind::Depmap && p.sparse.mapper == MapperKind::Global;
       }},
      {{"--scan-training", "both"},
       [](const Project& p) { return p.sparse.scanTraining == ScanTraining::Both; }},
      {{"--camera-model", "SIMPLE_RADIAL", "--fisheye-fov", "200.5"},
       [](const Project& p) {
         return p.sparse.cameraModel == "SIMPLE_RADIAL" && p.ingest.fisheyeFieldOfView == 200.5;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    Project project;
    // With a photo already chosen, the row for average passes only if the name is really cleared.
    project.training.sceneMatchPhoto = "chosen.jpg";
    std::string err;
    // Fatal, because the condition says nothing about a project whose options were refused.
    ASSERT_TRUE(applyOptions(parsed(c.options), project, err)) << err;
    EXPECT_TRUE(c.holds(project));
  }
}

// Positional words and output flags such as --json are not settings. Comparing whole projects also
// catches a change to a field this test does not name.
TEST(ApplyOptions, NoOptionsLeaveTheProjectAsItWas) {
  Project project;
  project.training.iterations = 15000;
  project.training.cleanup = false;
  const Project before = project;
  std::string err;
  ASSERT_TRUE(applyOptions(parsed({"some/path", "--json", "--quiet"}), project, err));
  EXPECT_EQ(project, before);
}

// All these rows get through the parser; the refusal comes from applying them, and the message is
// compared word for word. The value 99999999999 is all digits but exceeds the 32-bit limit of
// 2147483647. The nan row matters because every ordered comparison with NaN is false, so a test
// for "below -2 or above 2" would let it through. Global is refused for its capital, although
// --technique accepts both MCMC and mcmc.
TEST(ApplyOptions, RefusesBadValues) {
  struct Case {
    std::vector<std::string> options;
    std::string error;
  };
  const std::vector<Case> cases{
      {{"--iterations", "abc"}, "--iterations takes a whole number, such as 7000, not 'abc'"},
      {{"--iterations", "7000x"}, "--iterations takes a whole number, such as 7000, not '7000x'"},
      {{"--iterations", ""}, "--iterations takes a whole number, such as 7000, not ''"},
      {{"--iterations", "-5"}, "--iterations takes a whole number, such as 7000, not '-5'"},
      {{"--iterations", "99999999999"},
       "--iterations takes a whole number, such as 7000, not '99999999999'"},
      {{"--exposure", "2.5"}, "--exposure takes a number from -2 to 2"},
      {{"--exposure", "1x"}, "--exposure takes a number from -2 to 2"},
      {{"--exposure", "nan"}, "--exposure takes a number from -2 to 2"},
      {{"--temperature", "-101"}, "--temperature takes a number from -100 to 100"},
      {{"--tint", "abc"}, "--tint takes a number from -100 to 100"},
      {{"--texture-size", "6144"}, "--texture-size takes 2048, 4096 or 8192"},
      {{"--texture-size", "1024"}, "--texture-size takes 2048, 4096 or 8192"},
      {{"--collider", "ultra"},
       "--collider takes low, medium or high (ultra is for the textured mesh)"},
      {{"--technique", "fast"}, "unknown technique 'fast' (vanilla or mcmc)"},
      {{"--matcher", "spatial"}, "unknown matcher 'spatial'"},
      {{"--mapper", "Global"}, "--mapper takes incremental or global"},
      {{"--solver", "glomap"}, "--solver takes colmap, depmap or speedmap"},
      {{"--scan-training", "mine"}, "--scan-training takes yours or both"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    Project project;
    std::string err;
    EXPECT_FALSE(applyOptions(parsed(c.options), project, err));
    EXPECT_EQ(err, c.error);
  }
}

// Settings are written one after another with no rollback. Here the technique and 12 iterations
// are in place before exposure 9 is refused, so a caller that wants all or nothing must apply the
// options to a copy.
TEST(ApplyOptions, ARefusalKeepsWhatCameBefore) {
  Project project;
  std::string err;
  EXPECT_FALSE(applyOptions(
      parsed({"--technique", "mcmc", "--iterations", "12", "--exposure", "9"}), project, err));
  EXPECT_EQ(project.training.technique, gs::Technique::MCMC);
  EXPECT_EQ(project.training.iterations, 12);
  EXPECT_EQ(project.training.sceneExposure, 0.0);
}

// This bad value is reported by an exception and not by false with a message, so callers of
// applyOptions have to be ready for both.
TEST(ApplyOptions, AnUnknownBackgroundThrows) {
  Project project;
  std::string err;
  try {
    applyOptions(parsed({"--background", "white"}), project, err);
    // Reached only when nothing was thrown; without it the test would pass silently in that case.
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "--background must be black, random or sky, not white");
  }
}

// Leading blanks and trailing text are tolerated, and text without digits gives 0. The value
// 4294967297 is 2^32 + 1, so narrowing it to 32 bits leaves 1.
TEST(ReadIntOption, ConvertsLikeAtoll) {
  struct Case {
    const char* text;
    int value;
  };
  for (const Case& c :
       {Case{"42", 42}, Case{"  -3", -3}, Case{"12x", 12}, Case{"abc", 0}, Case{"4294967297", 1}}) {
    SCOPED_TRACE(c.text);
    CommandArguments arguments;
    arguments.values["--sh"] = c.text;
    // Starts at a value no row expects, so the row giving 0 proves that a result was written.
    int value = 99;
    readIntOption(arguments, "--sh", value);
    EXPECT_EQ(value, c.value);
  }
  // An absent option leaves the variable alone, which lets callers pass in a field that already
  // holds its default.
  int untouched = 7;
  readIntOption(CommandArguments{}, "--sh", untouched);
  EXPECT_EQ(untouched, 7);
}

}  // namespace
}  // namespace vesk
