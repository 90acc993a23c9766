#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Files a scanner leaves behind, made here for the checks and tests: LAS clouds and FJD data.
namespace vesk {

struct TestLasPoint {
  double x = 0, y = 0, z = 0;
  std::uint16_t red = 0, green = 0, blue = 0;
};

// A LAS file: header 227 bytes (375 from LAS 1.4, with the 64-bit count and a legacy count of
// 0), scale 0.001, offsets 10, 20, 0, intensity 1000; `flags` are or-ed into the format byte.
std::string makeTestLas(const std::vector<TestLasPoint>& points, std::uint8_t minorVersion, std::uint8_t format,
                        std::uint8_t flags = 0);

struct TestTrajectorySample {
  double time = 0;  // relative to the base time
  double x = 0, y = 0, z = 0;
  std::array<double, 4> rotation{1, 0, 0, 0};  // w, x, y, z
};

// Appends one record: length, key, the third value (the payload's length when absent), payload.
void appendFjdRecord(std::string& bytes, std::uint64_t key, std::optional<std::uint64_t> third,
                     const std::string& payload);
// A ".fjdata" file: a filler record 1, the trajectory (record 10) and the metadata (record 6)
// naming the video under /DCIM/Camera01/ and its start time.
std::string makeTestFjdData(double videoStart, double baseTime, const std::vector<TestTrajectorySample>& samples,
                            const std::string& videoName);

}  // namespace vesk
