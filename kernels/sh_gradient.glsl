// Derivatives of the real SH basis Y_0..Y_15 (as in shBasis) with respect to x, y and z of the
// direction; entries above the degree are 0.
void shBasisGradient(vec3 d, int degree, out vec3 g[16]) {
  for (int k = 0; k < 16; ++k) g[k] = vec3(0.0);
  const float x = d.x, y = d.y, z = d.z;
  if (degree >= 1) {
    g[1] = vec3(0.0, -0.48860252, 0.0);
    g[2] = vec3(0.0, 0.0, 0.48860252);
    g[3] = vec3(-0.48860252, 0.0, 0.0);
  }
  if (degree >= 2) {
    const float c0 = 1.0925485, c1 = 0.31539157, c2 = 0.54627424;
    g[4] = vec3(c0 * y, c0 * x, 0.0);
    g[5] = vec3(0.0, -c0 * z, -c0 * y);
    g[6] = vec3(-2.0 * c1 * x, -2.0 * c1 * y, 4.0 * c1 * z);
    g[7] = vec3(-c0 * z, 0.0, -c0 * x);
    g[8] = vec3(2.0 * c2 * x, -2.0 * c2 * y, 0.0);
    if (degree >= 3) {
      const float xx = x * x, yy = y * y, zz = z * z;
      const float a = 0.5900436, b = 2.8906114, c = 0.4570458, e = 0.37317634, f = 1.4453057;
      g[9] = vec3(-6.0 * a * x * y, -3.0 * a * (xx - yy), 0.0);
      g[10] = vec3(b * y * z, b * x * z, b * x * y);
      g[11] = vec3(2.0 * c * x * y, -c * (4.0 * zz - xx - 3.0 * yy), -8.0 * c * y * z);
      g[12] = vec3(-6.0 * e * x * z, -6.0 * e * y * z, e * (6.0 * zz - 3.0 * xx - 3.0 * yy));
      g[13] = vec3(-c * (4.0 * zz - 3.0 * xx - yy), 2.0 * c * x * y, -8.0 * c * x * z);
      g[14] = vec3(2.0 * f * x * z, -2.0 * f * y * z, f * (xx - yy));
      g[15] = vec3(-3.0 * a * (xx - yy), 6.0 * a * x * y, 0.0);
    }
  }
}

// Gradient of a raw quaternion (w, x, y, z) from the gradient G of its rotation matrix
// (G[c][r]: column c, row r), through the normalisation.
vec4 quatGradientOfRotation(vec4 raw, mat3 G) {
  const float len = max(length(raw), 1e-12);
  const vec4 qn = raw / len;
  const float w = qn.x, x = qn.y, y = qn.z, z = qn.w;
  // g(r, c) = G[c][r]
  const float g00 = G[0][0], g01 = G[1][0], g02 = G[2][0];
  const float g10 = G[0][1], g11 = G[1][1], g12 = G[2][1];
  const float g20 = G[0][2], g21 = G[1][2], g22 = G[2][2];
  vec4 dq;
  dq.x = 2.0 * (x * (g21 - g12) + y * (g02 - g20) + z * (g10 - g01));
  dq.y = 2.0 * (w * (g21 - g12) + y * (g10 + g01) + z * (g20 + g02) - 2.0 * x * (g11 + g22));
  dq.z = 2.0 * (w * (g02 - g20) + x * (g10 + g01) + z * (g21 + g12) - 2.0 * y * (g00 + g22));
  dq.w = 2.0 * (w * (g10 - g01) + x * (g20 + g02) + y * (g21 + g12) - 2.0 * z * (g00 + g11));
  return (dq - qn * dot(qn, dq)) / len;
}
