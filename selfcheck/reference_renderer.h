#pragma once

#include "files/image.h"
#include "files/scene_look.h"
#include "files/view_camera.h"
#include "files/splat_params.h"
#include "selfcheck/synthetic_scene.h"

#include <array>
#include <cstdint>
#include <vector>

// Plain CPU models of the splat renderer, the yardstick for its GPU kernels and gradients.
//
// Two kinds live here. The checks' references (projectReference, referenceL1Loss,
// renderReferenceImage) loop over every splat for every pixel without tiles, in double or single
// precision, so that a fault on either side shows as a mismatch. The tiled model (projectTiled,
// binTiles, rasterizeTiled) repeats the GPU's steps one for one in single precision, tile lists
// and all, so that a kernel's buffers can be compared entry by entry on small inputs.
namespace vesk {

// One splat projected in double precision.
struct ReferenceSplat {
  double x = 0, y = 0;         // image position, pixels
  double a = 0, b = 0, c = 0;  // conic: a·dx² + 2b·dx·dy + c·dy²
  double opacity = 0;          // activated
  double depth = 0;            // camera-space z, not clamped
  std::array<double, 3> colour{};  // R, G, B
  bool valid = false;
};

// For every pixel (row by row), the splats a recording pass composited, in order.
using PixelLists = std::vector<std::vector<std::uint32_t>>;

std::vector<ReferenceSplat> projectReference(const gs::SplatParams& model,
                                             const gs::ViewCamera& camera, int shDegree);

// Mean L1 loss over width·height·3 values against truth (bytes / 255), with the background behind
// uncovered weight. record = true fills lists; record = false replays them, so the loss is smooth
// in the parameters (no cutoff can switch a splat on or off).
double referenceL1Loss(const gs::SplatParams& model, const gs::ViewCamera& camera, int shDegree,
                       const gs::RGB8Image& truth, const std::array<double, 3>& background,
                       PixelLists& lists, bool record);

// Single-precision image of the scene over black: width·height·3 floats, R, G, B.
std::vector<float> renderReferenceImage(const SyntheticScene& scene, int shDegree);

// ---- Tiled model of the GPU renderer ----

inline constexpr int kTileSize = 16;

// What the GPU projection leaves per splat, with its depth order and tile counts.
struct TiledProjection {
  std::vector<float> scales;   // 3 a splat, activated
  std::vector<float> opacity;  // activated
  std::vector<float> uv;       // 2 a splat
  std::vector<float> conic;    // 3 a splat
  std::vector<float> depth;
  std::vector<float> rxy;      // 2 a splat
  std::vector<std::int32_t> valid;
  std::vector<float> color;    // 3 a splat
  std::vector<std::uint32_t> depthOrder;  // splat indices, nearest visible first, invisible last
  std::vector<std::uint32_t> counts;      // tiles of the k-th splat in depth order (not scanned)
  std::uint64_t keyCount = 0;             // sum of counts
};

// Projects the first model.count splats. filter3d, when given, holds one world-space standard
// deviation a splat and widens scales and thins opacity as the filtered activation does.
TiledProjection projectTiled(const gs::SplatParams& model, const gs::ViewCamera& camera,
                             int shDegree, const std::vector<float>* filter3d = nullptr);

// Number of tiles the splat touches, with the GPU's overlap test; 0 for invisible splats.
std::uint32_t tilesTouched(const TiledProjection& p, std::uint32_t splat, const gs::ViewCamera& camera);

struct TileBins {
  std::vector<std::uint32_t> keys;     // tile index of each overlap, sorted (stable)
  std::vector<std::uint32_t> ids;      // splat index of each overlap
  std::vector<std::int32_t> offsets;   // tiles + 1: first key of each tile, then the key count
};

TileBins binTiles(const TiledProjection& p, const gs::ViewCamera& camera);

struct TiledFrame {
  std::vector<float> rgb;            // 3 a pixel, with background or sky added
  std::vector<float> alpha;
  std::vector<float> transmittance;
  std::vector<std::int32_t> stopIndex;
  std::vector<float> sky;            // 3 a pixel, only when a sky was given
};

// Blends each pixel's tile list front to back, then adds the sky (48 coefficients) when given,
// else the background when any component is not 0.
TiledFrame rasterizeTiled(const TiledProjection& p, const TileBins& bins,
                          const gs::ViewCamera& camera, const std::array<float, 3>& background,
                          const std::vector<float>* sky = nullptr);

// projectTiled, binTiles and rasterizeTiled in one.
TiledFrame renderTiled(const gs::SplatParams& model, const gs::ViewCamera& camera, int shDegree,
                       const std::array<float, 3>& background, const std::vector<float>* sky = nullptr);

// Sky colour of the pixel centre (x, y): max(0.5 + Σ Y_k(d)·sky_k, 0) over 16 coefficients.
std::array<float, 3> skyColour(const std::vector<float>& sky, const gs::ViewCamera& camera, int x, int y);

// Display packing: red in the lowest byte, alpha 255.
std::uint32_t packRgba8(float r, float g, float b);
// Every pixel of the frame packed; through the look (offset weighted by alpha) unless it is null
// or the identity.
std::vector<std::uint32_t> packFrame(const TiledFrame& frame, const gs::SceneLook* look);

struct TiledMeshDepth {
  std::vector<float> prepared;  // 9 a splat: P·μ, then P00, P01, P02, P11, P12, P22
  std::vector<float> depth;     // a pixel: depth where T first fell below 0.5, else 0
  std::vector<float> coverage;  // a pixel: 1 - T
};

// Depth and coverage of each pixel from the splats' camera-space inverse covariances, walking
// the same tile lists with the same cutoffs as the colour pass.
TiledMeshDepth rasterizeMeshDepthTiled(const gs::SplatParams& model, const TiledProjection& p,
                                       const TileBins& bins, const gs::ViewCamera& camera);

}  // namespace vesk
