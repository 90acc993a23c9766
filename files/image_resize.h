#pragma once

#include "files/image.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace vesk::gs {

// Per output index, the (source index, weight) pairs that make it; each list sums to 1.
// Shrinking averages the covered source area; enlarging interpolates linearly with pixel
// centres aligned and the edge pixels repeated. An output size of 0 or less gives none.
using ResampleWeights = std::vector<std::vector<std::pair<std::int32_t, float>>>;
ResampleWeights resampleWeights(int sourceSize, int outputSize);

// The image resampled to width × height, each axis shrinking or growing on its own. A source
// without pixels gives a black image of the asked size. With sourceRows above the image's own
// height, the image is taken as that tall, the rows below its own black, without a copy.
RGB8Image resizeImage(const RGB8Image& image, int width, int height, int sourceRows = 0);

}  // namespace vesk::gs
