/*
 * Estimates the time left of a step from its progress reports. Each report's text is reduced to a
 * stem, and a changed stem restarts the clock and the samples. The samples feed a power-law fit
 * that is extended to the full fraction, and the result can be appended to the text.
 */
#include "pipeline/progress_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vesk {

namespace {

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string progressStem(const std::string& text) {
  // Without a digit the search gives npos and the whole text is kept.
  std::string stem = text.substr(0, text.find_first_of("0123456789"));
  const std::string middleDot = "\xC2\xB7";
  for (;;) {
    if (!stem.empty() && (stem.back() == ' ' || stem.back() == '/')) {
      stem.pop_back();
    } else if (endsWith(stem, middleDot)) {
      // The dot is two bytes in UTF-8 and is removed whole. "A · 3/12" becomes "A · ", then "A ·",
      // "A " and finally "A".
      stem.resize(stem.size() - middleDot.size());
    } else {
      return stem;
    }
  }
}

std::optional<double> estimateSecondsLeft(const ProgressSamples& samples, double elapsedSeconds) {
  if (samples.empty()) return std::nullopt;
  const auto [b, a] = samples.back();
  if (b < 0.03 || b >= 0.97 || elapsedSeconds < 15.0) return std::nullopt;

  std::vector<std::pair<double, double>> logs;  // {log fraction, log elapsed}
  for (const auto& [fraction, seconds] : samples) {
    // Only samples from a third of the latest fraction onwards count, so a slow start weighs less.
    // As b is at least 0.03, the fractions are above zero and their logarithms exist.
    if (fraction >= b / 3.0 && seconds > 0.0) logs.emplace_back(std::log(fraction), std::log(seconds));
  }
  double p = 1.0;
  if (logs.size() >= 4) {
    double meanF = 0.0, meanT = 0.0;
    for (const auto& [lf, lt] : logs) {
      meanF += lf;
      meanT += lt;
    }
    meanF /= static_cast<double>(logs.size());
    meanT /= static_cast<double>(logs.size());
    double num = 0.0, den = 0.0;
    for (const auto& [lf, lt] : logs) {
      num += (lf - meanF) * (lt - meanT);
      den += (lf - meanF) * (lf - meanF);
    }
    // The slope of log time over log fraction is the exponent. Fractions too close together leave
    // it at 1, which means steady progress.
    if (den > 1e-6) p = std::clamp(num / den, 1.0, 3.0);
  }
  // With half done after 60 s, an exponent of 1 gives 120 - 60 = 60 s left and an exponent of 2
  // gives 240 - 60 = 180 s. Subtracting the current elapsed time lets the estimate fall between
  // samples.
  return std::max(0.0, a * std::pow(1.0 / b, p) - elapsedSeconds);
}

std::string formatSecondsLeft(double seconds) {
  // Rounding comes before the choice of format, so 59.6 gives "1m 00s" rather than "60s"; 3725
  // gives "1h 02m".
  const long long s = std::llround(seconds);
  char buffer[64];
  if (s < 60) {
    std::snprintf(buffer, sizeof buffer, "%llds", s);
  } else if (s < 3600) {
    std::snprintf(buffer, sizeof buffer, "%lldm %02llds", s / 60, s % 60);
  } else {
    std::snprintf(buffer, sizeof buffer, "%lldh %02lldm", s / 3600, (s % 3600) / 60);
  }
  return buffer;
}

ProgressEstimate::ProgressEstimate() : start_(Clock::now()) {}

std::optional<double> ProgressEstimate::update(const std::string& text,
                                               std::optional<double> fraction,
                                               Clock::time_point now) {
  std::string stem = progressStem(text);
  if (!fraction || !std::isfinite(*fraction)) {
    stem_.clear();
    samples_.clear();
    return std::nullopt;
  }
  // A text that begins with a digit has an empty stem, equal to the cleared one, so the second
  // test is needed to restart the clock.
  if (stem != stem_ || (stem.empty() && samples_.empty())) {
    stem_ = std::move(stem);
    start_ = now;
    samples_.clear();
  }
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  // Repeated or falling fractions are not stored, but the time since the step began still counts.
  if (samples_.empty() || *fraction > samples_.back().first) {
    samples_.emplace_back(*fraction, elapsed);
    if (samples_.size() > kMaxSamples) {
      samples_.erase(samples_.begin(), samples_.end() - kMaxSamples);
    }
  }
  return estimateSecondsLeft(samples_, elapsed);
}

std::string ProgressEstimate::text(const std::string& text, std::optional<double> fraction,
                                   Clock::time_point now) {
  if (endsWith(text, " so far")) return text;
  const std::optional<double> left = update(text, fraction, now);
  if (!left) return text;
  return text + " \xC2\xB7 ~" + formatSecondsLeft(*left) + " left";
}

}  // namespace vesk
