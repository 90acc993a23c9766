/*
 * Drives the time-left estimate and the mapper's status parser with invented log lines and
 * timestamps. Each block makes a fresh estimate, because an estimate remembers the progress it was
 * fed and would carry it into the next case. Times are passed in as seconds and turned into clock
 * points or nanoseconds, so results do not depend on the machine's speed.
 */
#include "selfcheck/progress_check.h"

#include "pipeline/progress_estimate.h"
#include "selfcheck/selfcheck_runner.h"
#include "solve/colmap_progress.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <string>

namespace vesk {
namespace {

using Clock = ProgressEstimate::Clock;

// Seconds after the steady clock's zero: nothing here reads the real clock.
Clock::time_point at(double seconds) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

std::int64_t nanoseconds(double seconds) { return static_cast<std::int64_t>(seconds * 1e9); }

// Text for the report lines; -1 stands for no estimate.
std::string shown(std::optional<double> estimate) { return std::to_string(estimate.value_or(-1.0)); }

const std::string kDot = "\xC2\xB7";  // U+00B7

// Walks one mapper through a run in order, each step building on the counts before it. The status
// is handed back only once the adjustment line is reached, so it stays empty if an earlier step
// fails.
bool mapperStatus(std::string& status) {
  MapperProgress mapper(1308);
  if (mapper.parseLine("incremental_pipeline.cc:108] Creating snapshot", 0)) return false;
  // The count comes from num_reg_frames, not from the image number 714.
  if (!mapper.parseLine("incremental_pipeline.cc:607] Registering image #714 (num_reg_frames=1180)", 0))
    return false;
  if (mapper.text(0) != "Mapping " + kDot + " 1180 of 1308 images registered") return false;
  if (!mapper.parseLine("incremental_pipeline.cc:87] Retriangulation and Global bundle adjustment", 0))
    return false;
  // The adjustment began at 0, so 754 s later reads 12m 34s. The fraction stays at 1180/1308
  // meanwhile.
  status = mapper.text(nanoseconds(754));
  if (status != "Mapping " + kDot + " 1180 of 1308 images registered " + kDot + " adjusting the whole model " +
                    kDot + " 12m 34s so far" ||
      std::abs(mapper.fraction() - 1180.0 / 1308.0) > 1e-9)
    return false;
  if (!mapper.parseLine("Registering image #9 (num_reg_frames=1250)", nanoseconds(800)) ||
      mapper.text(nanoseconds(800)).find("adjusting") != std::string::npos)
    return false;
  // The count falling from 1250 to 2 means a second model has begun. The first one's images stay
  // counted: 1250 + 2 = 1252, then 1253.
  if (!mapper.parseLine("Registering image #3 (num_reg_frames=2)", nanoseconds(900)) || mapper.shown() != 1252)
    return false;
  if (!mapper.parseLine("Registering image #4 (num_reg_frames=3)", nanoseconds(900)) || mapper.shown() != 1253)
    return false;
  MapperProgress small(20);
  // This shorter log form gives the count in plain brackets.
  return small.parseLine("Registering image #12 (13)", 0) && small.shown() == 13;
}

}  // namespace

void testTimeLeft() {
  reportCheck(progressStem("Mapping " + kDot + " 312 of 1169 images registered") == "Mapping" &&
                  progressStem("Depth maps 40/458") == "Depth maps" &&
                  progressStem("Extracting features 3/12") == "Extracting features",
              "a step is named without its counts");

  {
    ProgressEstimate estimate;
    std::optional<double> left;
    for (int i = 1; i <= 300; ++i)
      left = estimate.update("Depth maps " + std::to_string(i) + "/1000", i / 1000.0, at(i));
    // 0.3 done in 300 s leaves 0.7 at 0.001 per second, which is 700 s.
    reportCheck(left && std::abs(*left - 700.0) < 10.0, "an even pace is a straight line (" + shown(left) + " s)");
  }
  {
    ProgressEstimate estimate;
    std::optional<double> left;
    for (int i = 1; i <= 300; ++i) {
      const double w = i / 1000.0;
      // Time grows with the square of the work: 90 s at 0.3 and 1000 s at the end, so 910 s
      // remain. The average pace would say 210 s and the current pace 420 s, so the estimate must
      // follow the curve.
      left = estimate.update("Mapping " + kDot + " " + std::to_string(i) + " of 1000 images registered", w,
                             at(1000.0 * w * w));
    }
    reportCheck(left && std::abs(*left - 910.0) < 30.0, "a slowing pace is seen (" + shown(left) + " s)");
  }
  {
    ProgressEstimate early;
    bool passed = !early.update("Depth maps 1/1000", 0.001, at(1)) && !early.update("Depth maps 10/1000", 0.05, at(5));
    if (passed) {
      ProgressEstimate late;
      for (int i = 1; i <= 99; ++i) late.update("Mapping " + std::to_string(i), i / 100.0, at(i));
      passed = !late.update("Mapping 99", 0.99, at(99));
    }
    reportCheck(passed, "no guess too early, nor at the very end");
  }
  {
    ProgressEstimate estimate;
    for (int j = 1; j <= 100; ++j)
      estimate.update("Extracting features " + std::to_string(j) + "/200", j / 200.0, at(j));
    // The label's stem has changed, so the hundred earlier samples must not produce a guess here.
    reportCheck(!estimate.update("Matching features 1/200", 0.005, at(101)), "a new step starts over");
  }
  {
    ProgressEstimate estimate;
    const auto label = [](int k) { return "Mapping " + kDot + " " + std::to_string(k) + " of 1000 images registered"; };
    for (int k = 1; k <= 300; ++k) estimate.update(label(k), k / 1000.0, at(k));
    const std::optional<double> before = estimate.update(label(300), 0.3, at(300));
    const std::string timed = label(300) + " " + kDot + " adjusting the whole model " + kDot + " 5m 00s so far";
    const bool unchanged = estimate.text(timed, 0.3, at(600)) == timed;
    // One image took 301 s. At the average pace the rest would now need 601 / 0.301 · 0.699 = 1396
    // s, against about 700 before the pause.
    const std::optional<double> after = estimate.update(label(301), 0.301, at(601));
    reportCheck(unchanged && before && after && *after > *before + 300.0,
                "a report that times itself is shown as it is, and the pause counts after (" + shown(before) +
                    " s, then " + shown(after) + " s)");
  }
  std::string status;
  // Called on its own line so that the status is filled in before the report text is put together.
  const bool counted = mapperStatus(status);
  reportCheck(counted, "the mapper's status counts its whole-model adjustments and later models (" + status + ")");
}

}  // namespace vesk
