// The SSIM of one colour value from its five blurred statistics in the stack.
// i indexes the planar stack: channel c = i / P, element q = i - c·P.
struct SsimTerms {
  float mx, my, a1, a2, b1, b2;
};

SsimTerms ssimTerms(uint i, uint P) {
  const uint c = i / P, q = i - c * P;
  SsimTerms t;
  t.mx = stack[i];
  t.my = stack[(3 + c) * P + q];
  const float exx = stack[(6 + c) * P + q];
  const float eyy = stack[(9 + c) * P + q];
  const float exy = stack[(12 + c) * P + q];
  const float sx = exx - t.mx * t.mx, sy = eyy - t.my * t.my, sxy = exy - t.mx * t.my;
  t.a1 = 2.0 * t.mx * t.my + kSsimC1;
  t.a2 = 2.0 * sxy + kSsimC2;
  t.b1 = t.mx * t.mx + t.my * t.my + kSsimC1;
  t.b2 = sx + sy + kSsimC2;
  return t;
}

#ifdef SSIM_TAIL_BACKWARD
// Writes k times the derivatives of the SSIM with respect to the five statistics of value i.
void writeSsimBackward(uint i, uint P, float k) {
  const uint c = i / P, q = i - c * P;
  const SsimTerms t = ssimTerms(i, P);
  const float S = (t.a1 * t.a2) / (t.b1 * t.b2);
  const float Z = 1.0 / (t.b1 * t.b2);
  const float dVar = k * (-S / t.b2);
  grads[(6 + c) * P + q] = dVar;
  grads[(9 + c) * P + q] = dVar;
  grads[(12 + c) * P + q] = k * 2.0 * t.a1 * Z;
  grads[c * P + q] = k * (2.0 * t.my * (t.a2 - t.a1) * Z + 2.0 * t.mx * (S / t.b2 - S / t.b1));
  grads[(3 + c) * P + q] = k * (2.0 * t.mx * (t.a2 - t.a1) * Z + 2.0 * t.my * (S / t.b2 - S / t.b1));
}
#endif
