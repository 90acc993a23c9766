#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vesk::gs {

// GPU time by command label (kernel name, "copy", "fill"), summed over every batch a profiling
// recorder submitted since the last clear.
struct GpuProfileEntry {
  std::string label;
  std::uint64_t calls = 0;
  double ms = 0.0;
};

class GpuProfile {
 public:
  void add(const std::string& label, double ms);
  void clear() { byLabel_.clear(); }
  // Largest time first.
  std::vector<GpuProfileEntry> entries() const;
  double totalMs() const;
  bool empty() const { return byLabel_.empty(); }

 private:
  std::map<std::string, GpuProfileEntry> byLabel_;
};

}  // namespace vesk::gs
