// Lookup into a view's bilateral tone grid: 16 × 16 cells over the image, 8 over brightness,
// 12 coefficients (a 3 × 4 matrix by rows) a cell. Corners are blended trilinearly.
const vec3 kLuma = vec3(0.299, 0.587, 0.114);

struct GridCorners {
  uint cell[8];    // cell index (z·16 + y)·16 + x of each corner
  float weight[8];
  float weightXY[8];  // the x and y factors only
  bool upperZ[8];
};

GridCorners gridCorners(uint x, uint y, uint W, uint H, vec3 c) {
  const float gx = (float(x) + 0.5) / float(W) * 15.0;
  const float gy = (float(y) + 0.5) / float(H) * 15.0;
  const float gz = clamp(dot(c, kLuma), 0.0, 1.0) * 7.0;
  const uint ix = min(uint(floor(gx)), 14u), iy = min(uint(floor(gy)), 14u), iz = min(uint(floor(gz)), 6u);
  const vec3 f = vec3(gx - float(ix), gy - float(iy), gz - float(iz));
  GridCorners corners;
  for (uint b = 0; b < 8; ++b) {
    const uint bx = b & 1u, by = (b >> 1) & 1u, bz = (b >> 2) & 1u;
    const float wx = bx == 1 ? f.x : 1.0 - f.x;
    const float wy = by == 1 ? f.y : 1.0 - f.y;
    const float wz = bz == 1 ? f.z : 1.0 - f.z;
    corners.cell[b] = ((iz + bz) * 16 + (iy + by)) * 16 + (ix + bx);
    corners.weightXY[b] = wx * wy;
    corners.weight[b] = wx * wy * wz;
    corners.upperZ[b] = bz == 1;
  }
  return corners;
}
