#pragma once

#include <string>

namespace vesk {

// "f00001.jpg", or "f00002_v03.jpg" with a view tag; extractors number frames from 1.
std::string frameFileName(int number, const std::string& tag);

// Scales width × height down so the larger side is at most `maxDimension` (0 or less: no
// limit), rounding halves away from zero, then makes both even (1081 becomes 1080).
void fitSize(int width, int height, int maxDimension, int& outWidth, int& outHeight);

// printf "%.*f".
std::string formatFixed(double value, int precision);

// The project's FFmpeg quality scale (2 best .. 31 worst) as a 1..100 JPEG quality: 103 − 3q,
// q clamped to 2..31 and the result to 40..97.
int jpegQualityFromQscale(int qscale);

}  // namespace vesk
