// Shared maths of the splat kernels: rotation of a raw quaternion and the real SH basis.

// Rotation of the quaternion (w, x, y, z), normalised by max(length, 1e-12); a zero quaternion
// becomes the zero vector, whose matrix is the identity.
mat3 rotationOfQuat(vec4 q) {
  q /= max(length(q), 1e-12);
  const float w = q.x, x = q.y, y = q.z, z = q.w;
  // GLSL matrices are column-major: each vec3 below is one column.
  return mat3(vec3(1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y + w * z), 2.0 * (x * z - w * y)),
              vec3(2.0 * (x * y - w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z + w * x)),
              vec3(2.0 * (x * z + w * y), 2.0 * (y * z - w * x), 1.0 - 2.0 * (x * x + y * y)));
}

// Y_0..Y_15 of the unit direction d; entries above the degree are 0.
void shBasis(vec3 d, int degree, out float b[16]) {
  for (int k = 0; k < 16; ++k) b[k] = 0.0;
  const float x = d.x, y = d.y, z = d.z;
  b[0] = 0.2820948;
  if (degree >= 1) {
    b[1] = -0.48860252 * y;
    b[2] = 0.48860252 * z;
    b[3] = -0.48860252 * x;
  }
  if (degree >= 2) {
    const float xx = x * x, yy = y * y, zz = z * z;
    b[4] = 1.0925485 * x * y;
    b[5] = -1.0925485 * y * z;
    b[6] = 0.31539157 * (2.0 * zz - xx - yy);
    b[7] = -1.0925485 * x * z;
    b[8] = 0.54627424 * (xx - yy);
    if (degree >= 3) {
      b[9] = -0.5900436 * y * (3.0 * xx - yy);
      b[10] = 2.8906114 * x * y * z;
      b[11] = -0.4570458 * y * (4.0 * zz - xx - yy);
      b[12] = 0.37317634 * z * (2.0 * zz - 3.0 * xx - 3.0 * yy);
      b[13] = -0.4570458 * x * (4.0 * zz - xx - yy);
      b[14] = 1.4453057 * z * (xx - yy);
      b[15] = -0.5900436 * x * (xx - 3.0 * yy);
    }
  }
}
