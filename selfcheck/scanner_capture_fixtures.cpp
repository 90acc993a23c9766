/*
 * Builds LAS and FJD files as byte strings, which the caller writes to disk. LAS output is sized
 * and zeroed up front and then filled in at fixed offsets, while FJD output grows record by
 * record, each header carrying its own length. Numbers are copied in the machine's byte order.
 */
#include "selfcheck/scanner_capture_fixtures.h"

#include "scan/las_file.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace vesk {

namespace {

// Bytes per point record, indexed by point format: format 3 takes 34.
constexpr std::uint16_t kRecordLength[11] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};

// Overwrites in place and never grows the string, so `at` plus the value's size must lie within
// it.
template <typename T>
void put(std::string& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// A plain cast would cut a quotient such as 499.9999 down to 499 and move the point by one step.
std::int32_t rounded(double v) { return static_cast<std::int32_t>(std::round(v)); }

}  // namespace

std::string makeTestLas(const std::vector<TestLasPoint>& points, std::uint8_t minorVersion, std::uint8_t format,
                        std::uint8_t flags) {
  const bool wide = minorVersion >= 4;
  const std::uint16_t headerSize = wide ? 375 : 227;
  // Looked up from the format without its flags; formats above 10 use the last entry.
  const std::uint16_t length = kRecordLength[format > 10 ? 10 : format];
  std::string bytes(headerSize + points.size() * length, '\0');
  std::memcpy(bytes.data(), "LASF", 4);
  bytes[24] = 1;
  bytes[25] = static_cast<char>(minorVersion);
  put<std::uint16_t>(bytes, 94, headerSize);
  // The points start right where the header ends, so the same number serves as header size and
  // point offset.
  put<std::uint32_t>(bytes, 96, headerSize);
  bytes[104] = static_cast<char>(format | flags);
  put<std::uint16_t>(bytes, 105, length);
  put<std::uint32_t>(bytes, 107, wide ? 0u : static_cast<std::uint32_t>(points.size()));
  for (int k = 0; k < 3; ++k) put<double>(bytes, 131 + 8 * k, 0.001);
  put<double>(bytes, 155, 10.0);
  put<double>(bytes, 163, 20.0);
  put<double>(bytes, 171, 0.0);
  // Only the 375-byte header reaches this far; in the shorter one, offset 247 would fall among the
  // points.
  if (wide) put<std::uint64_t>(bytes, 247, points.size());
  const std::optional<std::uint32_t> colourAt = lasColourOffset(format);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::size_t at = headerSize + i * length;
    // Undoes the reader's scale and offset: x = 10.5 is stored as (10.5 - 10) / 0.001 = 500.
    put<std::int32_t>(bytes, at, rounded((points[i].x - 10) / 0.001));
    put<std::int32_t>(bytes, at + 4, rounded((points[i].y - 20) / 0.001));
    put<std::int32_t>(bytes, at + 8, rounded(points[i].z / 0.001));
    put<std::uint16_t>(bytes, at + 12, 1000);
    if (colourAt) {
      put<std::uint16_t>(bytes, at + *colourAt, points[i].red);
      put<std::uint16_t>(bytes, at + *colourAt + 2, points[i].green);
      put<std::uint16_t>(bytes, at + *colourAt + 4, points[i].blue);
    }
  }
  return bytes;
}

void appendFjdRecord(std::string& bytes, std::uint64_t key, std::optional<std::uint64_t> third,
                     const std::string& payload) {
  std::string header(24, '\0');
  // The length counts the 24-byte header too, so a 40-byte payload gives 64.
  put<std::uint64_t>(header, 0, 24 + payload.size());
  put<std::uint64_t>(header, 8, key);
  put<std::uint64_t>(header, 16, third.value_or(payload.size()));
  bytes += header;
  bytes += payload;
}

std::string makeTestFjdData(double videoStart, double baseTime, const std::vector<TestTrajectorySample>& samples,
                            const std::string& videoName) {
  std::string bytes;
  appendFjdRecord(bytes, 1, static_cast<std::uint64_t>(baseTime), std::string(40, '\x07'));
  char line[512];
  // The first line is the base time in whole seconds; the sample lines after it are relative to
  // that.
  std::snprintf(line, sizeof line, "%.0f\n", baseTime);
  std::string trajectory = line;
  for (const TestTrajectorySample& s : samples) {
    std::snprintf(line, sizeof line, "%.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f\n", s.time, s.x, s.y, s.z,
                  s.rotation[0], s.rotation[1], s.rotation[2], s.rotation[3]);
    trajectory += line;
  }
  appendFjdRecord(bytes, 10, std::nullopt, trajectory);
  // The start time is stored in whole milliseconds, so 1000.5 becomes 1000500.
  const std::string metadata =
      "time_zone_gap_in_mins: -120\nproduct_type: p2\nversion: Scan1.3.1\ninsta_pano:\n  type: Insta360 X5\n"
      "  timestamp_ms:\n    - " + std::to_string(static_cast<long long>(std::llround(videoStart * 1000.0))) +
      "\n  video_list:\n    - /DCIM/Camera01/" + videoName + "\nlidar_fps: 20\n";
  appendFjdRecord(bytes, 6, std::nullopt, metadata);
  return bytes;
}

}  // namespace vesk
