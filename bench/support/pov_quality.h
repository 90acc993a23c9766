#pragma once

namespace vesk::bench {

// bench_train_quality --scene pov: trains Vanilla and MCMC on the POV-Ray table-top scene at a
// reduced and at the native resolution, prints training-view and held-out PSNR/SSIM along the
// run, and writes photo | render pairs as PNG files for a person to look at.
int povQualityMain(int argc, char** argv);

}  // namespace vesk::bench
