/*
 * Sums GPU milliseconds and call counts by label, and reports them as a list sorted by time or as
 * one total.
 */
#include "gs/gpu/gpu_profile.h"

#include <algorithm>

namespace vesk::gs {

void GpuProfile::add(const std::string& label, double ms) {
  // A label's first use creates a zeroed entry.
  GpuProfileEntry& entry = byLabel_[label];
  entry.label = label;
  entry.calls += 1;
  entry.ms += ms;
}

std::vector<GpuProfileEntry> GpuProfile::entries() const {
  std::vector<GpuProfileEntry> list;
  list.reserve(byLabel_.size());
  for (const auto& [label, entry] : byLabel_) list.push_back(entry);
  // The map yields labels in alphabetical order, and the stable sort keeps that order among equal
  // times.
  std::stable_sort(list.begin(), list.end(),
                   [](const GpuProfileEntry& a, const GpuProfileEntry& b) { return a.ms > b.ms; });
  return list;
}

double GpuProfile::totalMs() const {
  double total = 0.0;
  for (const auto& [label, entry] : byLabel_) total += entry.ms;
  return total;
}

}  // namespace vesk::gs
