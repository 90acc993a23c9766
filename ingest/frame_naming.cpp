/*
 * Small helpers for naming frames, fitting picture sizes and converting numbers, none of which
 * keep any state.
 */
#include "ingest/frame_naming.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vesk {

std::string frameFileName(int number, const std::string& tag) {
  // Names longer than 63 characters are cut off by snprintf.
  char name[64];
  if (tag.empty())
    std::snprintf(name, sizeof name, "f%05d.jpg", number);
  else
    std::snprintf(name, sizeof name, "f%05d_%s.jpg", number, tag.c_str());
  return name;
}

void fitSize(int width, int height, int maxDimension, int& outWidth, int& outHeight) {
  int w = width;
  int h = height;
  const int larger = std::max(width, height);
  // 4000 × 3000 with a limit of 1600 scales by 0.4 to 1600 × 1200; smaller pictures are never
  // enlarged.
  if (maxDimension > 0 && larger > maxDimension) {
    const double scale = static_cast<double>(maxDimension) / larger;
    w = static_cast<int>(std::lround(width * scale));
    h = static_cast<int>(std::lround(height * scale));
  }
  outWidth = w - w % 2;
  outHeight = h - h % 2;
}

std::string formatFixed(double value, int precision) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", precision, value);
  return text;
}

int jpegQualityFromQscale(int qscale) {
  const int q = std::clamp(qscale, 2, 31);
  // The lower bound takes effect from q = 21, where 103 − 63 is 40.
  return std::clamp(103 - 3 * q, 40, 97);
}

}  // namespace vesk
