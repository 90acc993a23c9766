#pragma once

#include "core/fjd_capture.h"
#include "platform/read_only_file.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The records of an FJD capture's data file (".fjdata") and the text inside them, on the floor
// input classification stands on: it asks which clips belong to a capture. The full reader, with
// poses between samples, is scan/fjd_capture_data.h.
namespace vesk::FJDCapture {

struct TrajectorySample {
  double time = 0.0;  // seconds on the scanner's clock
  double x = 0.0, y = 0.0, z = 0.0;
  double qw = 1.0, qx = 0.0, qy = 0.0, qz = 0.0;  // unit quaternion
};

// A data file's records (length, key, a word, payload) walked once; payloads are read on demand.
class DataRecords {
 public:
  // Throws Failure "<name> is not an FJD capture's data (.fjdata)." unless the records fill the
  // file exactly.
  explicit DataRecords(const std::string& utf8Path);

  // The last record of that key, or none; throws the same Failure when the file was cut meanwhile.
  std::optional<std::string> payload(std::uint64_t key) const;
  // Record 10's samples, at least two; throws Failure "<name> has no trajectory, which the
  // scanner's video is placed by." otherwise.
  std::vector<TrajectorySample> trajectory() const;
  // Record 6, or empty text.
  std::string metadata() const { return payload(6).value_or(""); }

 private:
  std::string name_;
  ReadOnlyFile file_;
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> records_;  // key -> offset, length
};

// The video entries of a data file that reads as a capture's data, or none when it does not.
std::optional<std::vector<std::string>> capturedVideos(const std::string& utf8DataPath);

std::vector<std::string> splitLines(const std::string& text);
std::string trimmed(const std::string& text, const std::string& characters);
std::vector<TrajectorySample> parseTrajectory(const std::string& text);
std::vector<std::string> sectionLines(const std::string& text, const std::string& key);
std::vector<std::string> listValues(const std::vector<std::string>& lines, const std::string& key);
std::optional<std::string> scalarValue(const std::string& text, const std::string& key);
std::array<double, 4> normalisedQuaternion(double w, double x, double y, double z);

}  // namespace vesk::FJDCapture
