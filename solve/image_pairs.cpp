/*
 * Lists which images to match with which, working on positions in the given list and turning them
 * into database ids only on output. The caller's order therefore decides what counts as a
 * neighbour.
 */
#include "solve/image_pairs.h"

#include <algorithm>
#include <set>

namespace vesk {

std::vector<ImagePair> allPairs(const std::vector<ColmapDatabase::Image>& images) {
  std::vector<ImagePair> pairs;
  const std::size_t n = images.size();
  if (n > 1) pairs.reserve(n * (n - 1) / 2);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) pairs.emplace_back(images[i].id, images[j].id);
  }
  return pairs;
}

std::vector<ImagePair> sequentialPairs(const std::vector<ColmapDatabase::Image>& images,
                                       int overlap, bool powers) {
  std::vector<ImagePair> pairs;
  if (overlap <= 0) return pairs;
  const std::size_t n = images.size();
  // Holds positions already paired, because the two loops overlap: with an overlap of 3 the first
  // gives distances 1, 2, 3 and the powers give 1, 2, 4, so only 4 is new.
  std::set<std::pair<std::size_t, std::size_t>> emitted;
  const auto add = [&](std::size_t i, std::size_t d) {
    if (d >= n - i) return;  // i + d lies past the list
    if (emitted.insert({i, i + d}).second) pairs.emplace_back(images[i].id, images[i + d].id);
  };
  for (std::size_t i = 0; i < n; ++i) {
    for (int d = 1; d <= overlap; ++d) add(i, static_cast<std::size_t>(d));
    if (powers) {
      for (int m = 0; m < std::min(overlap, 30); ++m) add(i, std::size_t{1} << m);
    }
  }
  return pairs;
}

}  // namespace vesk
