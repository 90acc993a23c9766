/*
 * Turns lines of COLMAP's console output into progress texts, fractions and image pairs. Number
 * helpers feed the bracket readers, which feed one parser for each kind of output. Matching and
 * registration lines are read on their own, whereas retrieval and mapper lines depend on earlier
 * ones, so their state must be passed along in output order. Mapper state is also guarded by a
 * mutex that the caller supplies.
 */
#include "solve/colmap_progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <tuple>

namespace vesk {
namespace {

// C's atoi, without its undefined behaviour on values past the int range: clamped instead.
std::int32_t leadingInt(std::string_view text) {
  // Reads blanks, an optional sign, then digits up to the first other character: "7/20" gives 7,
  // and text without digits gives 0.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Capping at 2^32 after each digit keeps the next multiplication inside 64 bits, yet stays
    // beyond the 32-bit range, so the final clamp still lands on the limit.
    value = std::min<std::int64_t>(value * 10 + (text[i] - '0'), std::int64_t{1} << 32);
  }
  if (negative) value = -value;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// The copy supplies the terminating null that atof needs and a string_view does not promise. Text
// that is no number gives 0.
double leadingDouble(std::string_view text) { return std::atof(std::string(text).c_str()); }

double clampUnit(double value) { return std::clamp(value, 0.0, 1.0); }

// Only the fraction is clamped; counts already written into the text are shown as they came.
void report(const ProgressCallback& progress, const std::string& text, double fraction) {
  if (progress) progress(text, clampUnit(fraction));
}

const char* const kMiddleDot = "\xC2\xB7";  // U+00B7

}  // namespace

std::optional<std::pair<std::int32_t, std::int32_t>> bracketCounts(const std::string& line) {
  if (line.find("Processing image [") == std::string::npos &&
      line.find("Processing block [") == std::string::npos &&
      line.find("Matching block [") == std::string::npos) {
    return std::nullopt;
  }
  // Takes the last bracket on the line, unlike bracketFraction, which takes the first.
  const std::size_t open = line.rfind('[');
  if (open == std::string::npos) return std::nullopt;
  const std::size_t close = line.find(']', open);
  if (close == std::string::npos) return std::nullopt;
  const std::string inside = line.substr(open + 1, close - open - 1);

  std::vector<std::pair<std::int64_t, std::int64_t>> kept;
  std::size_t begin = 0;
  while (begin < inside.size()) {
    std::size_t comma = inside.find(',', begin);
    if (comma == std::string::npos) comma = inside.size();
    const std::string_view piece = std::string_view(inside).substr(begin, comma - begin);
    if (piece.empty()) return std::nullopt;
    const std::size_t slash = piece.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    // leadingInt skips blanks, so the space after the comma in "[a1/b1, a2/b2]" does no harm.
    const std::int32_t done = leadingInt(piece.substr(0, slash));
    const std::int32_t total = leadingInt(piece.substr(slash + 1));
    if (total <= 0) return std::nullopt;
    kept.emplace_back(done, total);
    begin = comma + 1;
  }
  std::int64_t done = 0, total = 0;
  if (kept.size() == 1) {
    std::tie(done, total) = kept[0];
  } else if (kept.size() == 2) {
    const auto [a1, b1] = kept[0];
    const auto [a2, b2] = kept[1];
    // The outer count is one-based: "[2/3, 4/5]" has one full round of 5 behind it, so done is 5 *
    // (2 - 1) + 4 = 9 and total is 15. The pairs are held in 64 bits so these products cannot
    // overflow.
    done = b2 * (a1 - 1) + a2;
    total = b1 * b2;
  } else {
    return std::nullopt;
  }
  constexpr std::int64_t kLow = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kHigh = std::numeric_limits<std::int32_t>::max();
  // A count that does not fit the result gives nothing instead of a truncated number. total needs
  // no lower check, as each group's total was found positive.
  if (done < kLow || done > kHigh || total > kHigh) return std::nullopt;
  return std::pair{static_cast<std::int32_t>(done), static_cast<std::int32_t>(total)};
}

std::optional<double> bracketFraction(std::string_view text) {
  const std::size_t open = text.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t slash = text.find('/', open + 1);
  if (slash == std::string_view::npos) return std::nullopt;
  const std::size_t end = text.find_first_of(",]", slash + 1);
  if (end == std::string_view::npos) return std::nullopt;
  const double a = leadingDouble(text.substr(open + 1, slash - open - 1));
  const double b = leadingDouble(text.substr(slash + 1, end - slash - 1));
  // The negated test also turns away a total that is not a number, besides zero and negative ones.
  if (!(b > 0.0)) return std::nullopt;
  return clampUnit(a / b);
}

std::optional<double> parseMatchingLine(const std::string& line, const ProgressCallback& progress) {
  if (const auto counts = bracketCounts(line)) {
    const auto [done, total] = *counts;
    report(progress,
           "Matching features on the CPU " + std::to_string(done) + "/" + std::to_string(total),
           static_cast<double>(done) / static_cast<double>(total));
  }
  // ColmapRunner::step reports under its own name when a parser returns a fraction; returning
  // nothing keeps that from replacing the text just sent.
  return std::nullopt;
}

void parseRetrievalLine(const std::string& line, const std::map<std::string, std::uint32_t>& ids,
                        RetrievalParseState& state, const ProgressCallback& progress,
                        const std::string& label, std::size_t queryCount,
                        std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
  static constexpr std::string_view kQuery = "Querying for image ";
  static constexpr std::string_view kNeighbour = "image_name=";
  if (const std::size_t at = line.find(kQuery); at != std::string::npos) {
    const std::string rest = line.substr(at + kQuery.size());
    // Cutting at the last " [" keeps brackets that belong to the name: "a [b].jpg [3/10]" gives "a
    // [b].jpg".
    const std::size_t cut = rest.size() < 2 ? std::string::npos : rest.rfind(" [");
    if (cut == std::string::npos) {
      // Forgets the previous query, so neighbours listed after an unreadable query line are not
      // paired with it.
      state.queryKnown = false;
      return;
    }
    const std::string name = rest.substr(0, cut);
    const std::optional<double> fraction = bracketFraction(std::string_view(rest).substr(cut));
    const auto found = ids.find(name);
    // A name missing from ids also closes the list: queryId keeps its old value, but neighbours
    // are ignored until a known query comes.
    state.queryKnown = found != ids.end();
    if (state.queryKnown) state.queryId = found->second;
    if (fraction) {
      // Scales the fraction back to the caller's own count: 3/10 with a queryCount of 10 shows 3.
      // Rounding absorbs the floating-point error.
      const long done = std::lround(static_cast<double>(queryCount) * *fraction);
      report(progress, label + " " + std::to_string(done) + "/" + std::to_string(queryCount),
             *fraction);
    }
    return;
  }
  if (const std::size_t at = line.find(kNeighbour); at != std::string::npos) {
    if (!state.queryKnown) return;
    // COLMAP prints "image_name=<name>, score=<value>": a name may itself hold a comma, so the
    // name runs to the score that ends the line.
    const std::size_t begin = at + kNeighbour.size();
    std::size_t end = line.rfind(", score=");
    // Without a score after the name, the name ends at the first comma, or at the end of the line
    // if there is none.
    if (end == std::string::npos || end < begin) end = line.find(',', begin);
    const std::string name = line.substr(begin, end == std::string::npos ? end : end - begin);
    const auto found = ids.find(name);
    // Drops an image retrieved for itself and names not in ids. Repeats and mirrored pairs are
    // kept.
    if (found != ids.end() && found->second != state.queryId) {
      pairs.emplace_back(state.queryId, found->second);
    }
    return;
  }
  if (line.find("Indexing image [") != std::string::npos) {
    if (const auto fraction = bracketFraction(line)) {
      report(progress, "Indexing images for retrieval", *fraction);
    }
  }
}

std::int32_t MapperProgress::shown() const {
  // Added in 64 bits because both counts may be near the 32-bit limit. An image registered in two
  // models counts twice, hence the cap at total.
  const std::int64_t sum = static_cast<std::int64_t>(earlier) + registered;
  return static_cast<std::int32_t>(std::min<std::int64_t>(total, sum));
}

double MapperProgress::fraction() const {
  // The floor of 1 avoids dividing by zero when no images were given.
  return std::min(1.0, static_cast<double>(shown()) / std::max<double>(total, 1.0));
}

bool MapperProgress::parseLine(const std::string& line, std::int64_t nowNanoseconds) {
  static constexpr std::string_view kRegistering = "Registering image #";
  if (const std::size_t at = line.find(kRegistering); at != std::string::npos) {
    // The count stands in the parentheses, not after the "#": "Registering image #812 (57)" gives
    // 57.
    const std::size_t paren = line.find('(', at + kRegistering.size());
    const std::size_t digit =
        paren == std::string::npos ? paren : line.find_first_of("0123456789", paren);
    if (digit != std::string::npos) {
      // A count lower than the last one means the mapper has begun another model. After 40, a 3
      // moves the 40 into earlier, and shown() gives 43.
      const std::int32_t value = leadingInt(std::string_view(line).substr(digit));
      // Saturated: counts near the int limit, repeated, must not wrap to a negative share.
      if (value < registered)
        earlier = static_cast<std::int32_t>(std::min<std::int64_t>(
            std::int64_t{earlier} + registered, std::numeric_limits<std::int32_t>::max()));
      registered = value;
      // Registering again means the adjustment is over, so text() drops the elapsed time.
      adjustingSince.reset();
      return true;
    }
  }
  if (line.find("Global bundle adjustment") != std::string::npos) {
    // Each such line restarts the clock, so the time shown is that of the latest adjustment.
    adjustingSince = nowNanoseconds;
    return true;
  }
  return false;
}

std::string MapperProgress::text(std::int64_t nowNanoseconds) const {
  std::string text = std::string("Mapping ") + kMiddleDot + " " + std::to_string(shown()) +
                     " of " + std::to_string(total) + " images registered";
  if (!adjustingSince) return text;
  // Rounded before a format is chosen, so 59.6 seconds reads "1m 00s" and never "60s"; 3725
  // seconds reads "1h 02m".
  const long s =
      std::lround(static_cast<double>(nowNanoseconds - *adjustingSince) / 1e9);
  char elapsed[32];
  if (s >= 3600) {
    std::snprintf(elapsed, sizeof elapsed, "%dh %02dm", static_cast<int>(s / 3600),
                  static_cast<int>((s / 60) % 60));
  } else if (s < 60) {
    std::snprintf(elapsed, sizeof elapsed, "%ds", static_cast<int>(s));
  } else {
    std::snprintf(elapsed, sizeof elapsed, "%dm %02ds", static_cast<int>(s / 60),
                  static_cast<int>(s % 60));
  }
  return text + " " + kMiddleDot + " adjusting the whole model " + kMiddleDot + " " + elapsed +
         " so far";
}

std::int64_t steadyNanoseconds() {
  // A steady clock does not jump when the system time is changed. Its values mean something only
  // as differences.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void parseMapperLine(const std::string& line, std::mutex& mutex, MapperProgress& record,
                     const ProgressCallback& progress) {
  std::lock_guard lock(mutex);
  // The record is updated even without a callback. The callback runs under the lock, so it must
  // not lock the same mutex again.
  if (record.parseLine(line, steadyNanoseconds()) && progress) {
    progress(record.text(steadyNanoseconds()), record.fraction());
  }
}

void parseRegistrationLine(const std::string& line, const ProgressCallback& progress,
                           std::int32_t total) {
  static constexpr std::string_view kRegistering = "Registering image #";
  const std::size_t at = line.find(kRegistering);
  if (at == std::string::npos) return;
  const std::size_t paren = line.find('(', at + kRegistering.size());
  if (paren == std::string::npos) return;
  const std::size_t digit = line.find_first_of("0123456789", paren);
  // A parenthesis without a number is reported as 0. The text is not capped at total here, unlike
  // MapperProgress::shown().
  const std::int32_t value =
      digit == std::string::npos ? 0 : leadingInt(std::string_view(line).substr(digit));
  report(progress,
         std::string("Registering your frames ") + kMiddleDot + " " + std::to_string(value) +
             " of " + std::to_string(total),
         static_cast<double>(value) / std::max<double>(total, 1.0));
}

std::function<void(const std::string&, double)> progressWithFraction(ProgressCallback progress) {
  // The callback is moved into the closure, which tolerates an empty one and passes the fraction
  // on unclamped.
  return [progress = std::move(progress)](const std::string& text, double fraction) {
    if (progress) progress(text, fraction);
  };
}

}  // namespace vesk
