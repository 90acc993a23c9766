// The 11 taps of the normalised Gaussian of sigma 1.5 used by the SSIM windows, index k + 5.
// Taps outside the image are skipped without renormalising, so the blur is its own adjoint.
const float kSsimTaps[11] = float[11](
    0.0010283800074830651, 0.007598760072141886, 0.03600076958537102, 0.10936068743467331,
    0.21300554275512695, 0.26601171493530273, 0.21300554275512695, 0.10936068743467331,
    0.03600076958537102, 0.007598760072141886, 0.0010283800074830651);

const float kSsimC1 = 0.0001;
const float kSsimC2 = 0.0009;
