#include "scan/look_rotation.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

using depth::D3;

void expectColumns(const depth::Mat3& m, const D3& c0, const D3& c1, const D3& c2) {
  const D3 columns[3] = {c0, c1, c2};
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(m.rows[0].x * (c == 0) + m.rows[0].y * (c == 1) + m.rows[0].z * (c == 2), columns[c].x, 1e-12);
    EXPECT_NEAR(m.rows[1].x * (c == 0) + m.rows[1].y * (c == 1) + m.rows[1].z * (c == 2), columns[c].y, 1e-12);
    EXPECT_NEAR(m.rows[2].x * (c == 0) + m.rows[2].y * (c == 1) + m.rows[2].z * (c == 2), columns[c].z, 1e-12);
  }
}

TEST(LookRotation, RightDownForwardColumns) {
  // Looking along +x with +z up: right is -y, down is -z; the length of forward does not matter.
  expectColumns(lookRotation({1, 0, 0}, {0, 0, 1}, {1, 0, 0}), {0, -1, 0}, {0, 0, -1}, {1, 0, 0});
  expectColumns(lookRotation({5, 0, 0}, {0, 0, 1}, {1, 0, 0}), {0, -1, 0}, {0, 0, -1}, {1, 0, 0});
  // Looking straight up: the fallback right axis is taken (normalised).
  expectColumns(lookRotation({0, 0, 1}, {0, 0, 1}, {2, 0, 0}), {1, 0, 0}, {0, 1, 0}, {0, 0, 1});
  const D3 zero = depth::normalised({0, 0, 0});
  EXPECT_EQ(zero.x, 0.0);
  EXPECT_EQ(zero.z, 0.0);
}

}  // namespace
}  // namespace vesk
