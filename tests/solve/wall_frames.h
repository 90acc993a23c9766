#pragma once

// A camera sliding across a textured wall: overlapping crops of one random pattern of blocks,
// 24 px further right in every frame, so COLMAP finds plenty to match.

#include "files/image_io.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace vesk::colmaptest {

constexpr int kWallWidth = 320;
constexpr int kWallHeight = 240;
constexpr int kWallShift = 24;  // pixels per frame

inline void renderWallFrames(const std::filesystem::path& folder, const std::vector<std::string>& names) {
  std::filesystem::create_directories(folder);
  std::mt19937 random(7);
  const int blocksX = 90, blocksY = 40, block = 6;
  std::vector<std::uint8_t> wall(static_cast<std::size_t>(blocksX * blocksY));
  for (std::uint8_t& value : wall) value = static_cast<std::uint8_t>(random() % 256);
  for (std::size_t i = 0; i < names.size(); ++i) {
    gs::RGB8Image frame;
    frame.width = kWallWidth;
    frame.height = kWallHeight;
    frame.pixels.resize(static_cast<std::size_t>(kWallWidth * kWallHeight * 3));
    const int shift = static_cast<int>(i) * kWallShift;
    for (int y = 0; y < kWallHeight; ++y) {
      for (int x = 0; x < kWallWidth; ++x) {
        const std::uint8_t v = wall[static_cast<std::size_t>((y / block) * blocksX + (x + shift) / block)];
        std::uint8_t* p = &frame.pixels[static_cast<std::size_t>((y * kWallWidth + x) * 3)];
        p[0] = v;
        p[1] = static_cast<std::uint8_t>(255 - v);
        p[2] = static_cast<std::uint8_t>(v / 2 + 60);
      }
    }
    ASSERT_TRUE(gs::writePng((folder / names[i]).string(), frame));
  }
}

}  // namespace vesk::colmaptest
