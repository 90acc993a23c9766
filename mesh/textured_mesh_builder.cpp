/*
 * Turns a splat model into a triangle mesh with a colour texture. buildTexturedMesh runs the steps
 * in order: it extracts and simplifies a surface, unwraps it into an atlas, places surface samples
 * under the covered pixels, colours those samples from the cameras on the GPU and writes the final
 * pixels. Sample numbers tie the steps together: placeTexels hands them out, bake returns one sum
 * per number, and finishTexture finds the sums again through the texel map. Reordering the samples
 * between these steps would put colours on the wrong pixels.
 */
#include "mesh/textured_mesh_builder.h"

#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/gpu_buffer.h"
#include "gs/gpu/transfer.h"
#include "gs/gpu/vulkan_context.h"
#include "gs/train/model_buffers.h"
#include "gs/train/renderer.h"
#include "mesh/mesh_builders.h"
#include "mesh/meshing_views.h"
#include "mesh/quadric_simplifier.h"
#include "mesh/surface_fit.h"
#include "mesh/texture_routines.h"
#include "mesh/uv_unwrap.h"

#include <algorithm>
#include <cmath>

namespace vesk::gs {
namespace {

// View size handed to extractSurface; the colour bake takes its own from the options.
constexpr int kExtractionViewSize = 640;
// One dilation pass grows one ring, so colour reaches 16 texels past a chart's rim and filtered
// lookups near a seam do not pick up the background.
constexpr int kGutterRings = 16;

// z of the 2-D cross product: twice the signed area of the triangle that the two vectors span.
float cross2(float ux, float uy, float vx, float vy) { return ux * vy - uy * vx; }

// Batch size in texels: the 16-byte-a-texel buffers of a batch stay within one allocation.
std::uint64_t bakeBatch(const VulkanContext& context) {
  // 4096 bytes hold 256 texels of 16 bytes, so the batch is a multiple of 256: a limit of 1 GiB
  // gives 262144 × 256 = 67108864 texels. The floor of 256 keeps the batch loop moving when the
  // limit is below 4096.
  return std::max<std::uint64_t>(256, context.maxBufferBytes() / 4096 * 256);
}

// Renders the model from each capped camera and lets a kernel add to one RGBA sum per sample, with
// the weight in the fourth channel. sums ends with one entry per sample in placement order;
// without any views they stay zero, which finishTexture reads as unseen.
void bake(const ComputeMeshBuffers& source, const TexturedMeshOptions& options, const TexelPlacement& texels,
          float spacing, const Progress& progress, const Cancel& cancel, std::vector<std::array<float, 4>>& sums) {
  const std::vector<ViewCamera> views = capViewSize(source.cameras, options.bakeViewSize);
  // The render targets are shared by all views, so they are sized for the largest width and the
  // largest height, which may come from different cameras.
  std::int32_t maxW = 1, maxH = 1;
  for (const ViewCamera& v : views) {
    maxW = std::max(maxW, v.width);
    maxH = std::max(maxH, v.height);
  }
  const auto splats = static_cast<std::uint32_t>(source.model->count);
  const std::uint64_t pixels = static_cast<std::uint64_t>(maxW) * maxH;
  Renderer renderer(*source.context, *source.kernels, false);
  // Tile counts round up to whole 16-pixel tiles: a width of 641 needs 41.
  renderer.reserve(splats, pixels, (maxW + 15) / 16, (maxH + 15) / 16);
  GpuBuffer depth(*source.context, pixels * 4, BufferKind::Device, "bake depth");
  GpuBuffer alpha(*source.context, pixels * 4, BufferKind::Device, "bake alpha");
  // At least one record, so that an empty model does not ask for a buffer of zero bytes.
  GpuBuffer rays(*source.context, std::max<std::uint64_t>(splats, 1) * 36, BufferKind::Device, "bake rays");
  ComputeRecorder recorder(*source.context, *source.kernels);
  Transfer transfer(*source.context);
  const std::uint64_t batch = bakeBatch(*source.context);
  const std::uint64_t total = texels.positions.size();
  sums.assign(total, {0, 0, 0, 0});
  const std::size_t n = views.size();
  for (std::uint64_t first = 0; first < total; first += batch) {
    const std::uint64_t count = std::min(batch, total - first);
    GpuBuffer positions(*source.context, count * 16, BufferKind::Device, "bake texels");
    GpuBuffer normals(*source.context, count * 16, BufferKind::Device, "bake normals");
    GpuBuffer colour(*source.context, count * 16, BufferKind::Device, "bake colour");
    transfer.upload(positions, texels.positions.data() + first, count * 16);
    transfer.upload(normals, texels.normals.data() + first, count * 16);
    // Cleared once a batch and not once a view, because the sums must build up over all the views.
    transfer.fill(colour, 0u);
    for (std::size_t i = 0; i < n; ++i) {
      pollCancel(cancel);
      report(progress, "Colouring the texture " + std::to_string(i + 1) + "/" + std::to_string(n),
             static_cast<double>(i) / static_cast<double>(n));
      const ViewCamera& view = views[i];
      const std::uint32_t keys = renderer.project(recorder, *source.model, splats, view, source.shDegree);
      renderer.rasterize(recorder, *source.model, splats, view, keys, source.background.data(), nullptr);
      renderer.rasterizeMeshDepth(recorder, *source.model, splats, view, rays, depth, alpha);
      // Must match the kernel's push-constant block byte for byte: 24 four-byte values, 96 bytes.
      // The zero initialiser also covers the last entries of sizes and tolerances, which are not
      // set below.
      struct {
        float rows[12];
        float intrinsics[4];
        std::uint32_t sizes[4];
        float tolerances[4];
      } push{};
      static_assert(sizeof push == 96);
      // Packs the pose as three rows of four: a rotation row, then that row's translation in the
      // fourth place.
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) push.rows[4 * r + c] = view.rotation[3 * r + c];
        push.rows[4 * r + 3] = view.translation[r];
      }
      push.intrinsics[0] = view.fx;
      push.intrinsics[1] = view.fy;
      push.intrinsics[2] = view.cx;
      push.intrinsics[3] = view.cy;
      push.sizes[0] = static_cast<std::uint32_t>(view.width);
      push.sizes[1] = static_cast<std::uint32_t>(view.height);
      push.sizes[2] = static_cast<std::uint32_t>(count);
      // Scales with the surface's sample spacing, so this tolerance follows the scene's size and
      // the grid's fineness.
      push.tolerances[0] = 2.5f * spacing;
      push.tolerances[1] = 0.01f;
      push.tolerances[2] = 0.01f;
      // Reads the colour and depth recorded just above for the same view, so it has to follow both
      // rasterize calls and come before the submit.
      recorder.dispatch("mesh_bake_texels", {positions, normals, renderer.rgb, depth, colour}, &push, sizeof push,
                        count);
      recorder.submitAndWait();
    }
    transfer.download(colour, sums.data() + first, count * 16);
  }
}

}  // namespace

std::vector<std::array<float, 3>> vertexNormals(const ColliderMesh& mesh) {
  std::vector<std::array<float, 3>> normals(mesh.positions.size(), {0, 0, 0});
  for (const auto& t : mesh.triangles) {
    const auto& a = mesh.positions[t[0]];
    const auto& b = mesh.positions[t[1]];
    const auto& c = mesh.positions[t[2]];
    const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const float v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    // Left unnormalised on purpose: the cross product is twice the face's area long, so larger
    // faces weigh more. A right triangle with legs of 1 adds a vector of length 1, one with legs
    // of 2 adds length 4.
    const float n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    for (std::uint32_t k : t)
      for (int j = 0; j < 3; ++j) normals[k][j] += n[j];
  }
  for (auto& n : normals) {
    const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (length == 0.0f) n = {0, 0, 1};
    else if (length <= 1e-20f) n = {0, 0, 0};
    else n = {n[0] / length, n[1] / length, n[2] / length};
  }
  return normals;
}

// Walks the pixels of each triangle's bounding box and interpolates position and normal at the
// pixel centre. The returned texelMap holds indices into positions and normals, which grow
// together.
TexelPlacement placeTexels(const std::vector<float>& uv, const std::vector<std::uint32_t>& indices,
                           const std::vector<std::array<float, 3>>& positions,
                           const std::vector<std::array<float, 3>>& normals, int width, int height) {
  TexelPlacement placed;
  placed.texelMap.assign(static_cast<std::size_t>(width) * height, -1);
  // All interiors are claimed before any rim, so the widened border of one triangle cannot take a
  // pixel whose centre lies inside another.
  for (int pass = 1; pass <= 2; ++pass) {
    // 0.71 is just over half a pixel's diagonal (0.7071), so a pixel that an edge merely touches
    // still gets a sample.
    const float margin = pass == 1 ? 0.0f : 0.71f;
    for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
      const std::uint32_t a = indices[t], b = indices[t + 1], c = indices[t + 2];
      const std::array<float, 2> ta{uv[2 * a], uv[2 * a + 1]}, tb{uv[2 * b], uv[2 * b + 1]}, tc{uv[2 * c], uv[2 * c + 1]};
      // Signed, twice the UV area. The weights below divide by it, so both windings give positive
      // weights inside; near-zero triangles are skipped because that division would blow up.
      const float area2 = (tc[1] - ta[1]) * (tb[0] - ta[0]) - (tb[1] - ta[1]) * (tc[0] - ta[0]);
      if (std::abs(area2) <= 1e-12f) continue;
      const int x0 = std::max(0, static_cast<int>(std::floor(std::min({ta[0], tb[0], tc[0]}) - margin)));
      const int x1 = std::min(width - 1, static_cast<int>(std::ceil(std::max({ta[0], tb[0], tc[0]}) + margin)));
      const int y0 = std::max(0, static_cast<int>(std::floor(std::min({ta[1], tb[1], tc[1]}) - margin)));
      const int y1 = std::min(height - 1, static_cast<int>(std::ceil(std::max({ta[1], tb[1], tc[1]}) + margin)));
      for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
          std::int32_t& slot = placed.texelMap[static_cast<std::size_t>(y) * width + x];
          if (slot != -1) continue;
          const float px = x + 0.5f, py = y + 0.5f;
          float l[3];
          if (pass == 1) {
            // For a = (0, 0), b = (4, 0), c = (0, 4) the doubled area is 16; pixel (0, 0) has its
            // centre at (0.5, 0.5) and gets weights 0.75, 0.125 and 0.125.
            l[0] = cross2(tb[0] - px, tb[1] - py, tc[0] - px, tc[1] - py) / area2;
            l[1] = cross2(tc[0] - px, tc[1] - py, ta[0] - px, ta[1] - py) / area2;
            l[2] = 1.0f - l[0] - l[1];
            // The small negative allowance keeps centres lying on a shared edge from being lost by
            // both neighbours through rounding.
            if (l[0] < -1e-4f || l[1] < -1e-4f || l[2] < -1e-4f) continue;
          } else {
            const auto w = nearestTriangleEdge({px, py}, ta, tb, tc, 0.71f);
            if (!w) continue;
            l[0] = (*w)[0];
            l[1] = (*w)[1];
            l[2] = (*w)[2];
          }
          // Clears the slight negatives let through above; dividing by the new sum s then keeps
          // the position within the triangle.
          for (float& v : l) v = std::max(0.0f, v);
          const float s = l[0] + l[1] + l[2];
          if (s <= 0.0f) continue;
          std::array<float, 4> p{0, 0, 0, 0}, n{0, 0, 0, 0};
          for (int k = 0; k < 3; ++k) {
            p[k] = (l[0] * positions[a][k] + l[1] * positions[b][k] + l[2] * positions[c][k]) / s;
            n[k] = l[0] * normals[a][k] + l[1] * normals[b][k] + l[2] * normals[c][k];
          }
          const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
          if (length > 1e-20f) {
            for (int k = 0; k < 3; ++k) n[k] /= length;
          } else {
            // Opposing vertex normals can cancel out; a zero normal marks the sample as having no
            // direction.
            n = {0, 0, 0, 0};
          }
          if (!std::isfinite(n[0])) n = {0, 0, 0, 0};
          slot = static_cast<std::int32_t>(placed.positions.size());
          placed.positions.push_back(p);
          placed.normals.push_back(n);
        }
      }
    }
  }
  return placed;
}

// Works from the most to the least reliable colour: seen pixels, nearby surface samples, the
// gutter, then the mean. The coloured mask is carried through the steps, so a later one leaves
// earlier colours alone.
void finishTexture(const TexelPlacement& placement, const std::vector<std::array<float, 4>>& accumulation,
                   float spacing, int width, int height, std::vector<std::uint8_t>& rgba) {
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  rgba.assign(pixels * 4, 0);
  std::vector<std::uint8_t> coloured(pixels, 0);
  double sum[3] = {0, 0, 0};
  std::uint64_t count = 0;
  for (std::size_t p = 0; p < pixels; ++p) {
    const std::int32_t t = placement.texelMap[p];
    // The map is tested first: with no samples, accumulation is empty and must not be indexed. The
    // negated comparison also turns away a NaN weight.
    if (t < 0 || !(accumulation[t][3] > 0.0f)) continue;
    for (int c = 0; c < 3; ++c) {
      const float value = accumulation[t][c] / accumulation[t][3];
      rgba[4 * p + c] = static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
      // Only directly seen pixels enter the mean, since the sums are complete before the fill and
      // the dilation run.
      sum[c] += value;
    }
    rgba[4 * p + 3] = 255;
    coloured[p] = 1;
    ++count;
  }
  std::vector<TexelSample> samples(placement.positions.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i].x = placement.positions[i][0];
    samples[i].y = placement.positions[i][1];
    samples[i].z = placement.positions[i][2];
  }
  // The fill looks up to two cells away, so the cell of three spacings sets its reach on the
  // surface. It runs before the dilation so that unseen surface takes colour from its 3-D
  // neighbours and not from whatever lies beside it in the atlas.
  fillUncolouredTexels(rgba, coloured, placement.texelMap, samples, 3.0f * spacing);
  dilateTexture(rgba, coloured, width, height, kGutterRings);
  std::uint8_t mean[3];
  for (int c = 0; c < 3; ++c) {
    // Without any seen pixel 0.5 stands in, which becomes byte 127.
    const double m = count ? sum[c] / static_cast<double>(count) : 0.5;
    mean[c] = static_cast<std::uint8_t>(std::clamp(m, 0.0, 1.0) * 255.0);
  }
  for (std::size_t p = 0; p < pixels; ++p) {
    if (coloured[p]) continue;
    for (int c = 0; c < 3; ++c) rgba[4 * p + c] = mean[c];
    rgba[4 * p + 3] = 255;
  }
}

// Returns nothing when extraction yields no surface or simplification leaves no triangles;
// otherwise the mesh, its texture and its UVs all follow the atlas's vertex numbering.
std::optional<TexturedMesh> buildTexturedMesh(const ComputeMeshBuffers& source, const TexturedMeshOptions& options,
                                              const Progress& progress, const Cancel& cancel) {
  std::optional<SurfaceMesh> surface = extractSurface(source, options.grid, kExtractionViewSize, progress, cancel);
  if (!surface) return std::nullopt;
  report(progress, "Simplifying the surface");
  simplifySurface(*surface, static_cast<std::uint64_t>(static_cast<std::int64_t>(options.maxTriangles)), cancel);
  // Copied out here because the surface is released two lines below to free its memory before the
  // unwrap and the bake, while the spacing is needed until the end.
  const float spacing = surface->spacing;
  const ColliderMesh mesh = toColliderMesh(*surface);
  surface.reset();
  if (mesh.empty()) return std::nullopt;
  const std::vector<std::array<float, 3>> normals = vertexNormals(mesh);

  report(progress, "Unwrapping the surface");
  std::vector<std::uint32_t> flat;
  flat.reserve(3 * mesh.triangles.size());
  for (const auto& t : mesh.triangles) flat.insert(flat.end(), t.begin(), t.end());
  const AtlasMesh atlas = unwrapMesh(mesh.positions, flat, options.textureSize, cancel, 4, 20000);
  const int W = static_cast<int>(atlas.width), H = static_cast<int>(atlas.height);

  TexturedMesh result;
  result.positions.reserve(atlas.xref.size());
  result.normals.reserve(atlas.xref.size());
  // xref names the source vertex of each atlas vertex. Normals were computed before the unwrap, so
  // copies of a vertex on both sides of a seam share one normal and shade alike.
  for (std::uint32_t x : atlas.xref) {
    result.positions.push_back(mesh.positions[x]);
    result.normals.push_back(normals[x]);
  }
  report(progress, "Placing the texture on the surface");
  const TexelPlacement texels = placeTexels(atlas.uv, atlas.indices, result.positions, result.normals, W, H);
  pollCancel(cancel);
  std::vector<std::array<float, 4>> accumulation;
  // Skipped without samples; accumulation then stays empty, and finishTexture paints the whole
  // texture grey.
  if (!texels.positions.empty()) bake(source, options, texels, spacing, progress, cancel, accumulation);

  report(progress, "Finishing the texture");
  finishTexture(texels, accumulation, spacing, W, H, result.texture);
  result.uvs.reserve(atlas.uv.size());
  for (std::size_t i = 0; i + 1 < atlas.uv.size(); i += 2) {
    // The atlas gives UVs in texels and placeTexels needs them that way, so they are scaled to
    // 0..1 only now: 512 in a width of 2048 becomes 0.25.
    result.uvs.push_back(atlas.uv[i] / static_cast<float>(W));
    result.uvs.push_back(atlas.uv[i + 1] / static_cast<float>(H));
  }
  result.indices = atlas.indices;
  result.width = W;
  result.height = H;
  return result;
}

}  // namespace vesk::gs
