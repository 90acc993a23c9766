#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

// The text of a progress report up to its first digit, without trailing blanks, "/" or "·":
// "Extracting frames 12/300" -> "Extracting frames". A change of stem means a new step.
std::string progressStem(const std::string& text);

// {fraction done, seconds since the step began}, fractions strictly rising.
using ProgressSamples = std::vector<std::pair<double, double>>;

// Seconds left of a step whose elapsed time grows as a power (1 to 3) of its fraction done;
// nothing while it is too early (under 15 s or 3 %) or nearly done (97 %).
std::optional<double> estimateSecondsLeft(const ProgressSamples& samples, double elapsedSeconds);

// "%ds", "%dm %02ds" or "%dh %02dm" of the seconds rounded to the nearest whole second.
std::string formatSecondsLeft(double seconds);

// Turns a stream of progress reports into the seconds left of the step in progress.
// Not thread-safe: its owner feeds it from one callback at a time.
class ProgressEstimate {
 public:
  using Clock = std::chrono::steady_clock;

  ProgressEstimate();

  // Seconds left, or nothing. A report without a usable fraction forgets the step.
  std::optional<double> update(const std::string& text, std::optional<double> fraction,
                               Clock::time_point now);

  // The text with " · ~<time> left" appended when there is an estimate. Texts ending in
  // " so far" state their own time and are returned unchanged.
  std::string text(const std::string& text, std::optional<double> fraction,
                   Clock::time_point now);

 private:
  static constexpr std::size_t kMaxSamples = 400;

  std::string stem_;
  Clock::time_point start_;
  ProgressSamples samples_;
};

}  // namespace vesk
