/*
 * Writes the plain-text training log and reads it back. trainingReportBlock formats a run as a
 * header line and lines of a key, padding and a value; writeTrainingReport appends that block to
 * the log. readTrainingLog splits the log into blocks again and returns the splat count of the
 * last finished run with the wanted settings. The two sides are tied by their wording: changing a
 * key, an option's words or the steps and resolution layout in the writer stops the reader from
 * matching, also against logs already on disk.
 */
#include "pipeline/training_report.h"

#include "core/technique.h"
#include "core/text.h"

#include <charconv>
#include <fstream>
#include <locale>
#include <map>
#include <sstream>

namespace vesk {
namespace {

// The text stream's default notation: at most six significant digits, no trailing zeros.
std::string streamed(double value) {
  std::ostringstream out;
  // Keeps a global locale from bringing in a decimal comma or digit grouping: 28.123456 is written
  // as 28.1235 everywhere.
  out.imbue(std::locale::classic());
  out << value;
  return out.str();
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool contains(const std::string& text, const char* word) {
  return text.find(word) != std::string::npos;
}

using Record = std::map<std::string, std::string>;

// What a caller looks for, in the log's own spelling: the technique by its name and the resolution
// as resolutionText writes it, such as native or 1600.
struct Wanted {
  std::string technique;
  std::int32_t iterations = 0;
  std::string resolution;
  bool finerGrowth = false;
  bool occlusionGrowth = false;
  bool pacedGrowth = false;
};

// The record's splat count when it describes a finished run of the wanted kind; 0 otherwise.
std::uint64_t matchingSplats(const Record& record, const Wanted& wanted) {
  const auto value = [&](const char* key) -> std::string {
    const auto found = record.find(key);
    return found == record.end() ? std::string() : found->second;
  };
  const std::string steps = std::to_string(wanted.iterations);
  // The writer leaves the options line out when nothing is on. The lookup then gives an empty
  // text, which matches a run wanted without the three growth options.
  const std::string options = value("options");
  // Steps and resolution are compared as prefixes because more text follows them, such as the step
  // a run continued from. The comma ends the resolution, so a wanted 160 does not match a logged
  // 1600.
  if (value("result") != "Done" || value("technique") != wanted.technique ||
      !startsWith(value("steps"), steps + " of " + steps) ||
      !startsWith(value("resolution"), wanted.resolution + ",") ||
      contains(options, "finer growth") != wanted.finerGrowth ||
      contains(options, "occlusion-aware growth") != wanted.occlusionGrowth ||
      contains(options, "paced growth") != wanted.pacedGrowth)
    return 0;
  const std::string splats = value("splats");
  std::uint64_t count = 0;
  // Parsing stops at the first character that is not a digit, so 512000 (budget 1000000) gives
  // 512000. A missing or unreadable count gives 0, which the caller takes as no match.
  const auto [end, error] = std::from_chars(splats.data(), splats.data() + splats.size(), count);
  (void)end;
  return error == std::errc() ? count : 0;
}

}  // namespace

void appendOption(std::string& list, bool on, const std::string& word) {
  if (!on) return;
  if (!list.empty()) list += ", ";
  list += word;
}

// The words and their order are part of the log format, and matchingSplats searches for three of
// them. Where two options overlap one is named: local tone correction hides exposure compensation,
// and the sky background hides the random one.
std::string optionsList(const gs::TrainerOptions& options) {
  const bool vanilla = options.technique == gs::Technique::Vanilla;
  std::string list;
  appendOption(list, options.focusRegion.has_value(), "focus region");
  appendOption(list, options.depthGuidance, "depth guidance");
  appendOption(list, options.normalGuidance, "normal guidance");
  appendOption(list, options.fineGrowth, "finer growth");
  appendOption(list, options.occlusionGrowth && vanilla, "occlusion-aware growth");
  appendOption(list, options.pacedGrowth && vanilla, "paced growth");
  appendOption(list, options.antialiasing, "anti-aliasing");
  appendOption(list, options.exposureCompensation && !options.localTone, "exposure compensation");
  appendOption(list, options.randomBackground && !options.skyBackground, "random background");
  appendOption(list, options.skyBackground, "sky background");
  appendOption(list, options.cameraRefinement, "camera refinement");
  appendOption(list, options.sharperGrowth && vanilla, "sharper growth");
  appendOption(list, options.localTone, "local tone correction");
  appendOption(list, options.cleanup, "spike cleanup");
  return list;
}

std::string optionsLine(const gs::TrainerOptions& options) {
  const std::string list = optionsList(options);
  return list.empty() ? std::string() : "options     " + list + "\n";
}

std::string resolutionText(std::int32_t trainingResolution) {
  return trainingResolution < 1 ? std::string("native") : std::to_string(trainingResolution);
}

// Keys are padded so that values start at the thirteenth character. The reader splits at the first
// space, so a key must not contain one, which is why held-out has a hyphen.
std::string trainingReportBlock(const TrainJob& job, const TrainStatus& status,
                                const std::string& device, std::time_t when) {
  char stamp[64] = "";
  std::tm local{};
  // If the time cannot be converted the stamp stays empty and the block is still written.
  if (localtime_r(&when, &local)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

  const gs::TrainerOptions& options = job.options;
  std::string block = "==== " + std::string(stamp) + "  " + job.projectName + "\n";
  block += "result      " + std::string(trainStateName(status.state)) + "\n";
  block += "technique   " + gs::techniqueName(options.technique) + "\n";
  block += optionsLine(options);
  block += "steps       " + std::to_string(status.step) + " of " +
           std::to_string(options.iterations);
  if (status.resumedFrom > 0)
    block += " (continued from step " + std::to_string(status.resumedFrom) + ")";
  block += "\n";
  block += "splats      " + std::to_string(status.splats);
  if (options.splatBudget != 0) block += " (budget " + std::to_string(options.splatBudget) + ")";
  block += "\n";
  // Whole seconds, cut and not rounded: 59.9 is logged as 59.
  block += "duration    " + std::to_string(static_cast<long long>(status.elapsedSeconds)) + " s (" +
           streamed(status.msPerStep) + " ms/step)\n";
  block += "resolution  " + resolutionText(job.trainingResolution) + ", " +
           std::to_string(options.numDownscales) + " coarse-to-fine levels, SH degree " +
           std::to_string(options.shDegree) + "\n";
  if (status.hasHeldOut)
    block += "held-out    PSNR " + streamed(status.heldOutPsnr) + " dB, SSIM " +
             streamed(status.heldOutSsim) + ", L1 " + streamed(status.heldOutL1) + " over " +
             std::to_string(status.heldOutViews) + " views\n";
  block += "device      " + device + "\n";
  if (!status.scenePath.empty()) block += "scene       " + status.scenePath + "\n";
  // The blank line sets blocks apart for people; the reader skips it, as it holds no space, and
  // goes by the header line.
  block += "\n";
  return block;
}

void writeTrainingReport(const TrainJob& job, const TrainStatus& status,
                         const std::string& device) {
  if (job.reportPath.empty()) return;
  try {
    // Appending keeps the earlier runs, which readTrainingLog depends on. A log that cannot be
    // opened is passed over without an error, so it does not fail a finished training.
    std::ofstream out(pathFromUtf8(job.reportPath), std::ios::app);
    if (!out) return;
    out << trainingReportBlock(job, status, device, std::time(nullptr));
  } catch (const std::exception&) {
    // A path that is not UTF-8 cannot name the report: no block, as for an unopenable file.
  }
}

// Gives no value when the log cannot be opened or when no block matches. Blocks of failed or
// stopped runs are read but do not count.
std::optional<std::uint64_t> readTrainingLog(const std::string& reportPath,
                                             const std::string& technique,
                                             std::int32_t iterations,
                                             const std::string& resolution, bool finerGrowth,
                                             bool occlusionGrowth, bool pacedGrowth) {
  std::ifstream in;
  try {
    in.open(pathFromUtf8(reportPath));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!in) return std::nullopt;

  const Wanted wanted{technique, iterations, resolution, finerGrowth, occlusionGrowth,
                      pacedGrowth};
  // Overwritten by each later match. As blocks are appended, the newest matching run wins.
  std::optional<std::uint64_t> result;
  Record record;
  // Judges the block collected so far and empties the record for the next one. The record is still
  // empty at the first header, so nothing is judged there.
  const auto close = [&] {
    if (record.empty()) return;
    if (const std::uint64_t splats = matchingSplats(record, wanted); splats != 0) result = splats;
    record.clear();
  };
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // a report written on Windows
    if (line.size() > 3 && startsWith(line, "====")) {
      close();
      continue;
    }
    // The key ends at the first space and the value begins after the padding: the steps line of a
    // full run gives the key steps and the value 7000 of 7000. Lines without a space or without a
    // value are skipped, and a key repeated within a block keeps its last value.
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::size_t value = line.find_first_not_of(' ', space);
    if (value == std::string::npos) continue;
    record[line.substr(0, space)] = line.substr(value);
  }
  // No header follows the last block, so it has to be judged here.
  close();
  return result;
}

}  // namespace vesk
