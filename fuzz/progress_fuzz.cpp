// COLMAP's output lines as the progress readers take them, one line at a time.
#include "fuzz/fuzz_support.h"
#include "pipeline/progress_estimate.h"
#include "solve/colmap_progress.h"

#include <sstream>

namespace {

// The seeds follow the three kinds of output the parsers below take: mapper registration, matching
// blocks, and retrieval, where a query line is followed by its scored images.
void writeSeeds(const std::filesystem::path& folder) {
  vesk::fuzz::writeFile(folder / "mapper.txt",
                        "incremental_pipeline.cc:607] Registering image #714 (num_reg_frames=1180)\n"
                        "incremental_pipeline.cc:87] Retriangulation and Global bundle adjustment\n"
                        "Registering image #3 (num_reg_frames=2)\n");
  vesk::fuzz::writeFile(folder / "matching.txt",
                        "Processing image [7/20]\nMatching block [2/3, 4/5] in 0.1s\nProcessing block [1/1]\n");
  vesk::fuzz::writeFile(folder / "retrieval.txt",
                        "Querying for image a.jpg [1/2]\n  image_name=b.jpg, score=0.5\n"
                        "Querying for image c, d.jpg [2/2]\n");
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream lines(std::string(reinterpret_cast<const char*>(data), size));
  vesk::MapperProgress mapper(1000);
  // The retrieval state and the pairs outlive one line, because a query's name and its scores
  // arrive on separate lines.
  vesk::RetrievalParseState retrieval;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  // The name "c, d.jpg" contains a comma and a space, which also separate the fields of a score
  // line.
  const std::map<std::string, std::uint32_t> ids{{"a.jpg", 1}, {"b.jpg", 2}, {"c, d.jpg", 3}};
  vesk::ProgressEstimate estimate;
  // Holds the last fraction a parser reported. A line that reports none leaves it as it was, so
  // the estimate then sees the older value.
  std::optional<double> last;
  const vesk::ProgressCallback progress = [&](const std::string&, std::optional<double> fraction) {
    last = fraction;
  };
  std::int64_t now = 0;
  // The clock is made up: each line comes one second, in nanoseconds, after the one before. The
  // third line has now = 2'000'000'000, which the estimate gets as 2 seconds.
  for (std::string line; std::getline(lines, line); now += 1'000'000'000) {
    if (mapper.parseLine(line, now)) mapper.text(now);
    const double share = mapper.fraction();
    // Written as a negated range test so that NaN traps as well: each comparison with NaN is
    // false, while a plain test for below 0 or above 1 would let it pass.
    if (!(share >= 0.0 && share <= 1.0)) __builtin_trap();
    vesk::bracketCounts(line);
    vesk::bracketFraction(line);
    vesk::parseMatchingLine(line, progress);
    vesk::parseRegistrationLine(line, progress, 100);
    vesk::parseRetrievalLine(line, ids, retrieval, progress, "Finding pairs", 3, pairs);
    vesk::progressStem(line);
    estimate.text(line, last, vesk::ProgressEstimate::Clock::time_point(std::chrono::seconds(now / 1'000'000'000)));
  }
  return 0;
}
