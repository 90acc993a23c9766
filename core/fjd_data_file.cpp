/*
 * Reads a capture's data file in two layers. The constructor walks the record headers once and
 * keeps the offset and length of each payload by key; payloads are then read from the still open
 * file when asked for. The free functions below work on the text of those payloads: one parses the
 * trajectory, the others pick sections, lists and single values out of indented "key:" text.
 * Looking up a capture's videos joins both layers, and demands a usable trajectory before it
 * trusts the metadata.
 */
#include "core/fjd_data_file.h"

#include "core/text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vesk::FJDCapture {

namespace {

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Searching backwards from position 0 can match only there, so the rest of a long text is not
// scanned.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// A decimal number at the start; trailing characters allowed, or refused with `whole`.
std::optional<double> leadingNumber(const std::string& text, std::size_t& used) {
  const char* start = text.c_str();
  char* end = nullptr;
  const double value = std::strtod(start, &end);
  if (end == start) return std::nullopt;
  used = static_cast<std::size_t>(end - start);
  return value;
}

}  // namespace

DataRecords::DataRecords(const std::string& utf8Path) : name_(leafName(utf8Path)), file_(utf8Path) {
  const Failure notData(name_ + " is not an FJD capture's data (.fjdata).");
  if (!file_.isOpen()) throw notData;
  // Records are walked in the file itself: a length is checked against what remains before
  // anything of that size is read.
  const std::uint64_t size = file_.size();
  std::uint64_t at = 0;
  // The offset never passes the size, so the subtraction cannot wrap. A header takes 24 bytes, of
  // which the first 16, length and key, are read.
  while (size - at >= 24) {
    std::uint64_t head[2];
    if (file_.readAt(at, head, 16) < 16) throw notData;
    const std::uint64_t length = head[0];
    // The length includes the header, so anything below 24 is malformed, and a length of 0 would
    // keep the walk in place. A record of length 30 at offset 0 has its 6 payload bytes at 24, and
    // the next record starts at 30.
    if (length < 24 || length > size - at) throw notData;
    records_[head[1]] = {at + 24, length - 24};
    at += length;
  }
  // Refuses 1 to 23 left-over bytes, too few for a header, and also an empty file.
  if (at != size || records_.empty()) throw notData;
}

std::optional<std::string> DataRecords::payload(std::uint64_t key) const {
  // A missing key gives none, while a record without payload bytes gives an empty text.
  const auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  std::string text(static_cast<std::size_t>(it->second.second), '\0');
  if (file_.readAt(it->second.first, text.data(), text.size()) < text.size())  // cut meanwhile
    throw Failure(name_ + " is not an FJD capture's data (.fjdata).");
  return text;
}

std::vector<TrajectorySample> DataRecords::trajectory() const {
  const Failure noTrajectory(name_ + " has no trajectory, which the scanner's video is placed by.");
  const std::optional<std::string> text = payload(10);
  if (!text) throw noTrajectory;
  std::vector<TrajectorySample> samples = parseTrajectory(*text);
  // Also catches a text whose first line is no valid base time, for which the parser returns no
  // samples.
  if (samples.size() < 2) throw noTrajectory;
  return samples;
}

std::optional<std::vector<std::string>> capturedVideos(const std::string& utf8DataPath) {
  try {
    const DataRecords records(utf8DataPath);
    records.trajectory();  // what does not read as a capture's data names no clips
    // A readable capture without a video list gives an empty list, which differs from the none
    // returned on failure.
    return listValues(sectionLines(records.metadata(), "insta_pano"), "video_list");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A final line break yields one more, empty line: "a\r\nb\n" becomes "a", "b" and "". Empty text
// gives one empty line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

std::string trimmed(const std::string& text, const std::string& characters) {
  const std::size_t first = text.find_first_not_of(characters);
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

std::array<double, 4> normalisedQuaternion(double w, double x, double y, double z) {
  const double length = std::sqrt(w * w + x * x + y * y + z * z);
  // Written as a negation so that a NaN length also gives the identity instead of passing through.
  if (!(length > 0.0)) return {1.0, 0.0, 0.0, 0.0};
  return {w / length, x / length, y / length, z / length};
}

// The first line that is not blank holds the base time alone; later lines hold a time offset, a
// position and a quaternion with its scalar first. With base 100, the line "0.5 1 2 3 2 0 0 0"
// gives time 100.5, position (1, 2, 3) and rotation (1, 0, 0, 0).
std::vector<TrajectorySample> parseTrajectory(const std::string& text) {
  const std::vector<std::string> lines = splitLines(text);
  std::size_t i = 0;
  while (i < lines.size() && trimmed(lines[i], " \t\r").empty()) ++i;
  if (i == lines.size()) return {};
  const std::string baseText = trimmed(lines[i], " \t\r");
  std::size_t used = 0;
  const std::optional<double> base = leadingNumber(baseText, used);
  if (!base || used != baseText.size()) return {};
  std::vector<TrajectorySample> samples;
  for (++i; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::vector<double> numbers;
    std::size_t at = 0;
    // Words that are not numbers are skipped and columns after the eighth number are ignored. Each
    // pass moves forward, by a blank, a number or a word, so the loop ends.
    while (at < line.size() && numbers.size() < 8) {
      if (line[at] == ' ' || line[at] == '\t') {
        ++at;
        continue;
      }
      // Read where it stands: copying the rest of the line per word made a long line quadratic.
      char* end = nullptr;
      const double v = std::strtod(line.c_str() + at, &end);
      if (end != line.c_str() + at) {
        numbers.push_back(v);
        at = static_cast<std::size_t>(end - line.c_str());
      } else {
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
      }
    }
    // A short line is dropped without failing the rest; the samples kept stay in file order.
    if (numbers.size() < 8) continue;
    // A time or pose that is not a finite number cannot be ordered or placed.
    if (!std::all_of(numbers.begin(), numbers.end(), [](double v) { return std::isfinite(v); })) continue;
    TrajectorySample s;
    s.time = *base + numbers[0];
    s.x = numbers[1];
    s.y = numbers[2];
    s.z = numbers[3];
    const std::array<double, 4> q = normalisedQuaternion(numbers[4], numbers[5], numbers[6], numbers[7]);
    s.qw = q[0];
    s.qx = q[1];
    s.qy = q[2];
    s.qz = q[3];
    samples.push_back(s);
  }
  return samples;
}

std::vector<std::string> sectionLines(const std::string& text, const std::string& key) {
  std::vector<std::string> out;
  bool inside = false;
  for (const std::string& line : splitLines(text)) {
    // Only a line with text in its first column opens or closes a section; indented and empty
    // lines belong to the section before them. A value on the key's own line is not returned.
    if (!line.empty() && !isWhite(line[0])) {
      inside = startsWith(line, key + ":");
      continue;
    }
    if (inside) out.push_back(line);
  }
  return out;
}

std::vector<std::string> listValues(const std::vector<std::string>& lines, const std::string& key) {
  std::vector<std::string> values;
  std::size_t i = 0;
  while (i < lines.size() && trimmed(lines[i], " \t\r") != key + ":") ++i;
  // Starts after the key's line and stops at the first line that is not a "- " item. When the key
  // is missing, the index is already past the end and the list stays empty.
  for (++i; i < lines.size(); ++i) {
    const std::string line = trimmed(lines[i], " \t\r");
    if (line.size() < 2 || !startsWith(line, "- ")) break;
    values.push_back(trimmed(line.substr(2), "\" \r"));
  }
  return values;
}

std::optional<std::string> scalarValue(const std::string& text, const std::string& key) {
  for (const std::string& line : splitLines(text))
    if (startsWith(line, key + ":")) return trimmed(line.substr(key.size() + 1), "\" \r");
  return std::nullopt;
}

}  // namespace vesk::FJDCapture
