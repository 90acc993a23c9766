#pragma once

#include "files/colmap_database.h"

#include <cstdint>
#include <utility>
#include <vector>

// The image pairs the system matches itself, as database image ids; positions refer to the
// database's image list sorted by name.
namespace vesk {

using ImagePair = std::pair<std::uint32_t, std::uint32_t>;

// Every pair (i, j) with i before j: n(n-1)/2 pairs.
std::vector<ImagePair> allPairs(const std::vector<ColmapDatabase::Image>& images);

// Each image with the next `overlap` images and, with powers, with those 2^m places on for
// m below min(overlap, 30); each position pair once. An overlap of 0 or less gives none.
std::vector<ImagePair> sequentialPairs(const std::vector<ColmapDatabase::Image>& images,
                                       int overlap, bool powers);

}  // namespace vesk
