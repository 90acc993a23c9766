/*
 * Turns the arguments after a command word into project settings in two passes that meet in
 * CommandArguments. parseArguments sorts the raw text by the name lists and checks little more
 * than that a name is known and a required value follows. applyOptions then reads the text back,
 * checks it option by option and writes the ingest, sparse and training records. A name that
 * applyOptions asks for must also stand in one of the lists, or parseArguments refuses it first.
 * An option that was not given leaves its field alone, so stored settings survive a command that
 * does not mention them.
 */
#include "cli/command_options.h"

#include "core/technique.h"
#include "core/mesh_detail.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vesk {

namespace {

// The match is exact and case-sensitive, so "--sh=3" is not found in any list and ends up refused
// as an unknown option.
bool listed(const std::vector<std::string>& names, const std::string& text) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

// Returns a pointer into the map, or null when the option was not given, so callers can tell an
// absent option from an empty value. The pointer is good only as long as that entry stays in
// arguments.
const std::string* valueOf(const CommandArguments& arguments, const std::string& option) {
  const auto found = arguments.values.find(option);
  return found == arguments.values.end() ? nullptr : &found->second;
}

// Looks at whether the key is present, not at the bool stored under it.
bool hasFlag(const CommandArguments& arguments, const std::string& flag) {
  return arguments.flags.count(flag) != 0;
}

// Opposite flags are two calls on one field, so the later call wins, not the later argument:
// "--no-cleanup --cleanup" still leaves cleanup false, because applyOptions makes the "--no-" call
// second.
void setIfFlag(const CommandArguments& arguments, const char* flag, bool& field, bool value) {
  if (hasFlag(arguments, flag)) field = value;
}

}  // namespace

// A name in this list makes parseArguments consume the next argument as its value. The list is
// wider than what applyOptions reads: "--out" and "--ffmpeg", for example, are just kept in
// values. Moving a name to flagOptions would turn its value into a positional argument.
const std::vector<std::string>& valuedOptions() {
  static const std::vector<std::string> names{"--out",           "--technique",    "--iterations",
                                              "--budget",        "--resolution",   "--sh",
                                              "--downscales",    "--kind",         "--frames",
                                              "--max-dimension", "--matcher",      "--camera-model",
                                              "--colmap",        "--ffmpeg",       "--device",
                                              "--fisheye-fov",   "--hide-below",   "--crop-bottom",
                                              "--trim-edges",    "--crop-edges",   "--from",
                                              "--mapper",        "--texture-size", "--solver",
                                              "--exposure",      "--temperature",  "--tint",
                                              "--contrast",      "--saturation",   "--match-photo",
                                              "--scan-training", "--background"};
  return names;
}

// Kept apart from focusSizeOptions because a different parser decides whether the next argument
// belongs to the option.
const std::vector<std::string>& meshDetailOptions() {
  static const std::vector<std::string> names{"--collider", "--textured-mesh"};
  return names;
}

const std::vector<std::string>& focusSizeOptions() {
  static const std::vector<std::string> names{"--focus", "--dense-focus"};
  return names;
}

// A "--no-" form is a name of its own and is not derived from the positive one, so a new on/off
// pair needs two entries here and two setIfFlag calls in applyOptions.
const std::vector<std::string>& flagOptions() {
  static const std::vector<std::string> names{"--splat",
                                              "--eval",
                                              "--no-eval",
                                              "--gpu-sift",
                                              "--resume",
                                              "--fresh",
                                              "--json",
                                              "--quiet",
                                              "--cpu-matching",
                                              "--depth-guidance",
                                              "--fine-growth",
                                              "--antialiasing",
                                              "--exposure-compensation",
                                              "--occlusion-growth",
                                              "--paced-growth",
                                              "--normal-guidance",
                                              "--no-checkpoint",
                                              "--no-auto-mask",
                                              "--auto-mask",
                                              "--no-lens-edges",
                                              "--lens-edges",
                                              "--camera-refinement",
                                              "--sharper-growth",
                                              "--no-sharper-growth",
                                              "--local-tone",
                                              "--cleanup",
                                              "--no-cleanup"};
  return names;
}

// For "build clip.mp4 --sh 2 --collider --json" after the program name, positional gets clip.mp4,
// values get "--sh" = "2" and "--collider" = "medium", and flags get "--json". A repeated option
// overwrites its earlier value, so the last one counts.
bool parseArguments(int argc, const char* const* argv, CommandArguments& out, std::string& err) {
  // argv[0] is the program and argv[1] the command word. With argc of 2 or less the loop does not
  // run and the call succeeds with nothing added.
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool hasNext = i + 1 < argc;
    // Because the value is taken without looking at its first character, negative numbers work:
    // "--exposure -1.5" stores "-1.5".
    if (listed(valuedOptions(), argument)) {
      if (!hasNext) {
        err = argument + " needs a value";
        return false;
      }
      out.values[argument] = argv[++i];  // taken whatever it looks like, "--json" too
    } else if (listed(meshDetailOptions(), argument)) {
      // The next argument is only peeked at, and i moves past it only when it parses as a detail.
      // In "--collider clip.mp4" the option becomes "medium" and clip.mp4 is handled on the next
      // turn as a positional argument.
      if (hasNext && gs::parseMeshDetail(argv[i + 1])) {
        out.values[argument] = argv[++i];
      } else {
        out.values[argument] = "medium";
      }
    } else if (listed(focusSizeOptions(), argument)) {
      // The same peek with the focus words: "--focus wide" uses up both arguments, "--focus
      // --quiet" stores "medium" and leaves the flag for the next turn.
      if (hasNext && gs::parseFocusSize(argv[i + 1])) {
        out.values[argument] = argv[++i];
      } else {
        out.values[argument] = "medium";
      }
    } else if (listed(flagOptions(), argument)) {
      out.flags[argument] = true;
    } else if (argument.size() >= 2 && argument.compare(0, 2, "--") == 0) {
      // A bare "--" is refused here as well; it does not mark the end of the options.
      err = "unknown option " + argument;
      return false;
    } else {
      out.positional.push_back(argument);  // "-h" and a lone "-" too
    }
  }
  return true;
}

// Text without leading digits gives 0, and trailing text is ignored. Only the low 32 bits are
// kept, so "3000000000" becomes -1294967296.
void readIntOption(const CommandArguments& arguments, const std::string& option, int& target) {
  if (const std::string* value = valueOf(arguments, option)) {
    const long long number = std::strtoll(value->c_str(), nullptr, 10);
    target = static_cast<int>(static_cast<std::uint32_t>(number));
  }
}

// Parsing is signed and the cast comes afterwards: "-1" turns into 18446744073709551615, and
// anything above 9223372036854775807 is held at that number by strtoll.
void readUnsignedOption(const CommandArguments& arguments, const std::string& option,
                        std::uint64_t& target) {
  if (const std::string* value = valueOf(arguments, option)) {
    target = static_cast<std::uint64_t>(std::strtoll(value->c_str(), nullptr, 10));
  }
}

// Reads the longest leading number and drops the rest: "12.5deg" gives 12.5, and a word that is no
// number gives 0.
void readDoubleOption(const CommandArguments& arguments, const std::string& option,
                      double& target) {
  if (const std::string* value = valueOf(arguments, option)) {
    target = std::strtod(value->c_str(), nullptr);
  }
}

// An absent option counts as success, so callers need to test only for false. On a refusal the
// target keeps its old value.
bool readWholeNumberOption(const CommandArguments& arguments, const std::string& option,
                           int& target, std::string& err) {
  const std::string* value = valueOf(arguments, option);
  if (!value) return true;
  const char* start = value->c_str();
  char* end = nullptr;
  const long long number = std::strtoll(start, &end, 10);
  // end == start catches empty text and words, and *end catches leftovers, so "7000.5" and "1e4"
  // are refused. strtoll clamps huge input to the long long limits, which the two range tests then
  // reject without a look at errno. Zero passes.
  if (end == start || *end != '\0' || number < 0 || number > INT_MAX) {
    err = option + " takes a whole number, such as 7000, not '" + *value + "'";
    return false;
  }
  target = static_cast<int>(number);
  return true;
}

bool readRangedOption(const CommandArguments& arguments, const std::string& option, double low,
                      double high, double& target, std::string& err) {
  const std::string* value = valueOf(arguments, option);
  if (!value) return true;
  const char* start = value->c_str();
  char* end = nullptr;
  const double number = std::strtod(start, &end);
  // The range test is written as a negated "inside" because strtod accepts "nan", and comparisons
  // with NaN are false: number < low || number > high would let it through.
  if (end == start || *end != '\0' || !(number >= low && number <= high)) {
    // snprintf cuts whatever does not fit. "--temperature takes a number from -100 to 100" is 45
    // characters, well within the 96 bytes.
    char text[96];
    std::snprintf(text, sizeof text, "%s takes a number from %g to %g", option.c_str(), low, high);
    err = text;
    return false;
  }
  target = number;
  return true;
}

// Works directly on the project through references and undoes nothing, so after a refusal the
// caller holds a partly changed project. The order of the blocks below decides which settings were
// already written and which error is reported first when several values are bad.
bool applyOptions(const CommandArguments& arguments, Project& project, std::string& err) {
  IngestSettings& ingest = project.ingest;
  SparseSettings& sparse = project.sparse;
  TrainingSettings& training = project.training;

  // Parsed into an optional first, so a bad name leaves the stored technique as it was.
  if (const std::string* text = valueOf(arguments, "--technique")) {
    const std::optional<gs::Technique> technique = gs::parseTechnique(*text);
    if (!technique) {
      err = "unknown technique '" + *text + "' (vanilla or mcmc)";
      return false;
    }
    training.technique = *technique;
  }
  // A count of steps that is not a number would quietly train nothing.
  if (!readWholeNumberOption(arguments, "--iterations", training.iterations, err)) return false;
  readUnsignedOption(arguments, "--budget", training.splatBudget);
  readIntOption(arguments, "--resolution", training.trainingResolution);
  readIntOption(arguments, "--sh", training.shDegree);
  readIntOption(arguments, "--downscales", training.numDownscales);
  readIntOption(arguments, "--frames", ingest.targetFrameCount);
  readIntOption(arguments, "--max-dimension", ingest.maxDimension);

  setIfFlag(arguments, "--splat", training.exportSplat, true);
  setIfFlag(arguments, "--depth-guidance", training.depthGuidance, true);
  setIfFlag(arguments, "--fine-growth", training.fineGrowth, true);
  setIfFlag(arguments, "--occlusion-growth", training.occlusionGrowth, true);
  setIfFlag(arguments, "--paced-growth", training.pacedGrowth, true);
  setIfFlag(arguments, "--camera-refinement", training.cameraRefinement, true);
  setIfFlag(arguments, "--sharper-growth", training.sharperGrowth, true);
  setIfFlag(arguments, "--no-sharper-growth", training.sharperGrowth, false);
  setIfFlag(arguments, "--local-tone", training.localTone, true);
  setIfFlag(arguments, "--cleanup", training.cleanup, true);
  setIfFlag(arguments, "--no-cleanup", training.cleanup, false);

  if (const std::string* text = valueOf(arguments, "--background")) {
    // parseBackground reports an unknown word through its result, and this refusal leaves by
    // exception with err untouched. The caller therefore needs a catch as well as the test for
    // false.
    if (!parseBackground(*text, training.backgroundMode)) {
      throw std::runtime_error("--background must be black, random or sky, not " + *text);
    }
  }

  setIfFlag(arguments, "--antialiasing", training.antialiasing, true);
  setIfFlag(arguments, "--exposure-compensation", training.exposureCompensation, true);
  setIfFlag(arguments, "--normal-guidance", training.normalGuidance, true);
  setIfFlag(arguments, "--no-checkpoint", training.saveCheckpoint, false);
  setIfFlag(arguments, "--auto-mask", ingest.autoMask, true);
  setIfFlag(arguments, "--no-auto-mask", ingest.autoMask, false);
  setIfFlag(arguments, "--lens-edges", sparse.lensEdges, true);
  setIfFlag(arguments, "--no-lens-edges", sparse.lensEdges, false);

  // The words are compared exactly, so "Both" with a capital is refused.
  if (const std::string* text = valueOf(arguments, "--scan-training")) {
    if (*text == "yours") {
      sparse.scanTraining = ScanTraining::Yours;
    } else if (*text == "both") {
      sparse.scanTraining = ScanTraining::Both;
    } else {
      err = "--scan-training takes yours or both";
      return false;
    }
  }
  // Giving the option at all switches the focus on; the value only picks the size. parseArguments
  // stores nothing but accepted sizes or "medium", so the fallback matters only for a
  // CommandArguments filled some other way.
  if (const std::string* text = valueOf(arguments, "--focus")) {
    training.focusRegion = true;
    training.focusSize = gs::parseFocusSize(*text).value_or(gs::FocusSize::Medium);
  }
  if (const std::string* text = valueOf(arguments, "--dense-focus")) {
    sparse.denseFocus = true;
    sparse.denseFocusSize = gs::parseFocusSize(*text).value_or(gs::FocusSize::Medium);
  }

  // The look settings share one reader that includes both limits: an exposure of exactly 2 is
  // accepted, 2.01 is refused.
  if (!readRangedOption(arguments, "--exposure", -2, 2, training.sceneExposure, err)) return false;
  if (!readRangedOption(arguments, "--temperature", -100, 100, training.sceneTemperature, err))
    return false;
  if (!readRangedOption(arguments, "--tint", -100, 100, training.sceneTint, err)) return false;
  if (!readRangedOption(arguments, "--contrast", -100, 100, training.sceneContrast, err))
    return false;
  if (!readRangedOption(arguments, "--saturation", -100, 100, training.sceneSaturation, err))
    return false;
  // The word "average" is stored as an empty string. Other text is stored as given, with no check
  // here that such a photo exists.
  if (const std::string* text = valueOf(arguments, "--match-photo")) {
    training.sceneMatchPhoto = *text == "average" ? std::string() : *text;
  }

  if (const std::string* text = valueOf(arguments, "--solver")) {
    if (!parseSolver(*text, sparse.solver)) {
      err = "--solver takes colmap, depmap or speedmap";
      return false;
    }
  }
  if (const std::string* text = valueOf(arguments, "--collider")) {
    const gs::MeshDetail detail = gs::parseMeshDetail(*text).value_or(gs::MeshDetail::Medium);
    // parseArguments accepts "ultra" for both mesh options because they share a parser, so the
    // collider has to turn it down here. The test comes before the two writes, so a refusal does
    // not switch the export on.
    if (detail == gs::MeshDetail::Ultra) {
      err = "--collider takes low, medium or high (ultra is for the textured mesh)";
      return false;
    }
    training.exportCollider = true;
    training.colliderDetail = detail;
  }
  if (const std::string* text = valueOf(arguments, "--textured-mesh")) {
    training.exportTexturedMesh = true;
    training.texturedMeshDetail = gs::parseMeshDetail(*text).value_or(gs::MeshDetail::Medium);
  }
  if (const std::string* text = valueOf(arguments, "--texture-size")) {
    // atoi gives 0 for text without leading digits, which fails the comparison below like any
    // other size outside the three.
    const int size = std::atoi(text->c_str());
    if (size != 2048 && size != 4096 && size != 8192) {
      err = "--texture-size takes 2048, 4096 or 8192";
      return false;
    }
    training.textureSize = size;
  }

  setIfFlag(arguments, "--eval", training.evalMode, true);
  setIfFlag(arguments, "--no-eval", training.evalMode, false);
  setIfFlag(arguments, "--gpu-sift", sparse.useGPU, true);
  setIfFlag(arguments, "--cpu-matching", sparse.gpuMatching, false);

  if (const std::string* text = valueOf(arguments, "--mapper")) {
    if (*text == "global") {
      sparse.mapper = MapperKind::Global;
    } else if (*text == "incremental") {
      sparse.mapper = MapperKind::Incremental;
    } else {
      err = "--mapper takes incremental or global";
      return false;
    }
  }

  // With both flags given, "--fresh" wins because its call comes second.
  setIfFlag(arguments, "--resume", training.continueFromCheckpoint, true);
  setIfFlag(arguments, "--fresh", training.continueFromCheckpoint, false);

  // The matcher parser receives the whole sparse record, not a single field as parseSolver does.
  if (const std::string* text = valueOf(arguments, "--matcher")) {
    if (!parseMatcher(*text, sparse)) {
      err = "unknown matcher '" + *text + "'";
      return false;
    }
  }
  // The camera model and the five fisheye numbers are taken without a check, so nothing from here
  // on can make the function fail.
  if (const std::string* text = valueOf(arguments, "--camera-model")) sparse.cameraModel = *text;
  readDoubleOption(arguments, "--fisheye-fov", ingest.fisheyeFieldOfView);
  readDoubleOption(arguments, "--hide-below", ingest.fisheyeMaskBelow);
  readDoubleOption(arguments, "--crop-bottom", ingest.fisheyeCropBottom);
  readDoubleOption(arguments, "--trim-edges", ingest.fisheyeEdgeMargin);
  readDoubleOption(arguments, "--crop-edges", ingest.fisheyeCropEdges);
  return true;
}

}  // namespace vesk
