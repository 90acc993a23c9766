#include "tests/support/sift_descriptors.h"

#include <algorithm>
#include <cmath>

namespace vesk::testsupport {

SiftDescriptor randomSiftDescriptor(std::mt19937& random) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::array<float, 128> v{};
  float norm = 0.0f;
  for (float& x : v) {
    x = std::fabs(normal(random));
    norm += x * x;
  }
  SiftDescriptor d{};
  for (int i = 0; i < 128; ++i) d[i] = static_cast<std::uint8_t>(std::min(255.0f, v[i] / std::sqrt(norm) * 512.0f));
  return d;
}

}  // namespace vesk::testsupport
