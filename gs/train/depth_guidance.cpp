/*
 * Records the compute passes that steer splats towards a view's depth and normal maps. A pass
 * gives each splat the guided quantity as its colour, rasterizes it with the projection and tile
 * lists already in the renderer, compares the image with the map, and runs the rasterizer
 * backward. That leaves per-splat gradients in the renderer, which the matching backward function
 * carries into the model's gradients, so it has to be recorded after its pass, with the same
 * camera and n.
 */
#include "gs/train/depth_guidance.h"

#include "gs/train/model_buffers.h"
#include "gs/train/renderer.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace vesk::gs {
namespace {

std::uint32_t widthOf(const ViewCamera& camera) { return static_cast<std::uint32_t>(camera.width); }
std::uint32_t heightOf(const ViewCamera& camera) { return static_cast<std::uint32_t>(camera.height); }

// Kernels read past a short buffer without complaint, so check the map's words before recording.
void requireMap(const GpuBuffer* maps, std::uint32_t offset, std::int32_t width, std::int32_t height,
                bool twoSamplesAWord, const char* what) {
  if (maps == nullptr || maps->empty()) throw std::logic_error(std::string(what) + " buffer is missing");
  if (width <= 0 || height <= 0)
    throw std::logic_error(std::string(what) + " of " + std::to_string(width) + " x " + std::to_string(height) +
                           " samples");
  const std::uint64_t samples = std::uint64_t(width) * std::uint64_t(height);
  // Depth packs two samples into a 4-byte word, rounded up: a 5 x 3 map has 15 samples in 8 words.
  // Normals take one word each, so 15.
  const std::uint64_t words = twoSamplesAWord ? (samples + 1) / 2 : samples;
  // The offset counts words and the buffer size bytes: 8 words at offset 100 need 432 bytes.
  if (maps->size() < 4 * (std::uint64_t{offset} + words))
    throw std::logic_error(std::string(what) + " lies past the end of its buffer");
}

// Rotation row and translation together: its dot product with (x, y, z, 1) is one camera-space
// coordinate.
std::array<float, 4> row(const ViewCamera& camera, int r) {
  return {camera.rotation[3 * r], camera.rotation[3 * r + 1], camera.rotation[3 * r + 2], camera.translation[r]};
}

NormalConstants normalConstants(const ModelBuffers& model, const ViewCamera& camera, std::uint32_t n,
                                float flattenWeight) {
  // The flag is set only if the filter is on and its buffer exists. Both normal functions get
  // their constants here, so they agree on it.
  const bool filter = model.filter3dEnabled && !model.filter3d.empty();
  return NormalConstants{row(camera, 0), row(camera, 1), row(camera, 2), n, flattenWeight, filter ? 1u : 0u, 0u};
}

void rasterizePass(ComputeRecorder& recorder, Renderer& r, const ViewCamera& camera, const GpuBuffer& colours,
                   GpuBuffer& image) {
  r.rasterizeTiles(recorder, "rasterize_forward",
                   {r.uv, r.conic, r.opacity, colours, r.sortedIds(), r.tileOffsets, image, r.alpha, r.transmittance,
                    r.stopIndex},
                   camera, false);
}

// Binds the same transmittance and stopIndex buffers as rasterizePass, so it has to follow the
// forward pass it belongs to, with no other rasterization in between.
void backwardPass(ComputeRecorder& recorder, Renderer& r, const ViewCamera& camera, const GpuBuffer& colours,
                  const GpuBuffer& pixelGrad, const GpuBuffer& pixelAlphaGrad, GpuBuffer& splatGrad,
                  const std::string& kernel) {
  r.rasterizeTiles(recorder, kernel,
                   {r.uv, r.conic, r.opacity, colours, r.sortedIds(), r.tileOffsets, r.transmittance, r.stopIndex,
                    pixelGrad, pixelAlphaGrad, r.dUv, r.dConic, r.dOpacity, splatGrad},
                   camera, true);
}

}  // namespace

float scheduledDepthWeight(float depthWeight, float depthWeightFinal, int step, int iterations) {
  // A weight that is zero, negative or NaN is returned as it is, which also avoids dividing by
  // zero below.
  if (!(depthWeight > 0.0f) || iterations <= 0) return depthWeight;
  // Geometric decay: from 1 to 0.01 over 30000 steps, step 15000 gives 0.01 to the power 0.5, or
  // 0.1. A final weight of 0 leaves step 0 unchanged and gives 0 from step 1 on.
  const double ratio = static_cast<double>(depthWeightFinal) / depthWeight;
  return static_cast<float>(depthWeight * std::pow(ratio, static_cast<double>(step) / iterations));
}

void recordDepthPass(ComputeRecorder& recorder, Renderer& r, const ViewCamera& camera, std::uint32_t n,
                     const DepthGuidanceInputs& d) {
  requireMap(d.maps, d.offset, d.width, d.height, true, "depth map");
  if (r.inverseDepth.empty() || r.depthRender.empty())
    throw std::logic_error("depth guidance on a renderer reserved without it");
  const std::uint32_t P = widthOf(camera) * heightOf(camera);
  recorder.dispatch("inverse_depth_color", {r.depth, r.valid, r.inverseDepth}, &n, 4, n);
  rasterizePass(recorder, r, camera, r.inverseDepth, r.depthRender);
  // The layout has to match the kernel's push constants; the assert catches a changed size.
  // Dividing the weight by the pixel count makes the loss a mean: 0.8 on 1000 x 800 pixels becomes
  // 0.000001 per pixel.
  struct {
    std::uint32_t W, H, mapWidth, mapHeight;
    float scale, shift, weight;
    std::uint32_t offset;
  } push{widthOf(camera), heightOf(camera), static_cast<std::uint32_t>(d.width), static_cast<std::uint32_t>(d.height),
         d.scale, d.shift, d.weight / static_cast<float>(P), d.offset};
  static_assert(sizeof push == 32);
  recorder.dispatch("depth_loss_grad", {r.depthRender, *d.maps, r.depthGrad}, &push, sizeof push, P);
  // Three floats, 12 bytes, per splat. Just this pass's own gradient is cleared; dUv, dConic and
  // dOpacity are bound as earlier passes left them.
  recorder.fill(r.dInverseDepth, 0, 12ull * n);
  backwardPass(recorder, r, camera, r.inverseDepth, r.depthGrad, r.zeroAlpha, r.dInverseDepth,
               r.kernels().rasterizeBackwardKernel(false));
}

void recordDepthMeansBackward(ComputeRecorder& recorder, Renderer& r, ModelBuffers& model, const ViewCamera& camera,
                              std::uint32_t n) {
  // Depth is the third camera coordinate, so its derivative by position is the third rotation row.
  // Translation drops out, hence the 0.
  struct {
    std::array<float, 4> row2;
    std::uint32_t n;
  } push{{camera.rotation[6], camera.rotation[7], camera.rotation[8], 0.0f}, n};
  static_assert(sizeof push == 20);
  recorder.dispatch("depth_means_backward", {r.dInverseDepth, r.depth, r.valid, model.grad[0]}, &push, sizeof push,
                    n);
}

void recordNormalPass(ComputeRecorder& recorder, Renderer& r, const ModelBuffers& model, const ViewCamera& camera,
                      std::uint32_t n, const NormalGuidanceInputs& g) {
  requireMap(g.maps, g.offset, g.width, g.height, false, "normal map");
  if (r.normalColor.empty() || r.normalRender.empty())
    throw std::logic_error("normal guidance on a renderer reserved without it");
  const std::uint32_t P = widthOf(camera) * heightOf(camera);
  const NormalConstants nc = normalConstants(model, camera, n, g.flattenWeight);
  recorder.dispatch("normal_color", {model.params[0], model.params[2], model.params[1], r.valid, r.normalColor}, &nc,
                    sizeof nc, n);
  rasterizePass(recorder, r, camera, r.normalColor, r.normalRender);
  struct {
    std::uint32_t W, H, mapWidth, mapHeight;
    float weight;
    std::uint32_t offset;
  } push{widthOf(camera), heightOf(camera), static_cast<std::uint32_t>(g.width), static_cast<std::uint32_t>(g.height),
         g.weight / static_cast<float>(P), g.offset};
  static_assert(sizeof push == 24);
  // Unlike the depth pass, which hands zeroAlpha to the backward pass, this loss also reads the
  // rendered alpha and has an alpha gradient of its own.
  recorder.dispatch("normal_loss_grad", {r.normalRender, r.alpha, *g.maps, r.normalGrad, r.normalAlphaGrad}, &push,
                    sizeof push, P);
  recorder.fill(r.dNormal, 0, 12ull * n);
  backwardPass(recorder, r, camera, r.normalColor, r.normalGrad, r.normalAlphaGrad, r.dNormal,
               r.kernels().rasterizeBackwardKernel(false));
}

void recordNormalBackward(ComputeRecorder& recorder, Renderer& r, ModelBuffers& model, const ViewCamera& camera,
                          std::uint32_t n, const NormalGuidanceInputs& g) {
  const NormalConstants nc = normalConstants(model, camera, n, g.flattenWeight);
  // The binding needs some buffer even with the filter off; dNormal fills the slot then, and the
  // flag in nc tells the kernel which case it has.
  const GpuBuffer& filter = nc.filter != 0 ? model.filter3d : r.dNormal;
  recorder.dispatch("normal_backward",
                    {r.dNormal, model.params[0], model.params[2], model.params[1], r.valid, model.grad[2],
                     model.grad[1], filter},
                    &nc, sizeof nc, n);
}

}  // namespace vesk::gs
