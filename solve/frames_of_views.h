#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

// The frame a lens view was cut from: "f00001_lens0_u.jpg" -> "f00001_lens0". Views are
// named after their frame with one of the tags _c, _l, _r, _u, _d; other names give nothing.
std::optional<std::string> frameOfView(const std::string& name);

// {distinct frames, images} of a list of COLMAP image names: the views of one frame count as
// one frame. Never fails.
std::pair<std::int32_t, std::int32_t> countFramesAndViews(const std::vector<std::string>& names);

}  // namespace vesk
