// Per-pixel gradient of the loss: the L1 sign scaled by k1 (times the focus weight) plus the SSIM
// term, and the opacity gradient through the solid background.
void writeLossGrad(uint p, float k1, vec3 background, bool bgOn) {
  vec3 grad;
  for (int c = 0; c < 3; ++c) {
    const float delta = rgb[3 * p + c] - gt[3 * p + c];
    const float sign = delta > 0.0 ? 1.0 : (delta < 0.0 ? -1.0 : 0.0);
    grad[c] = k1 * sign + dSsim[3 * p + c];
    gradRgb[3 * p + c] = grad[c];
  }
  gradAlpha[p] = (bgOn && 1.0 - alpha[p] >= 0.0) ? -dot(grad, background) : 0.0;
}
