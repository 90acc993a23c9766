/*
 * Turns the cameras' depth maps into one triangle surface. fuseDepthSurface sizes a grid with
 * fusionGrid, has the GPU work one camera after another into two buffers, distance and weight,
 * then downloads both for surfaceNets, which sets one vertex in each cell the surface crosses and
 * joins them into triangles. Both arrays share one sample order, and a sample still at weight zero
 * counts as unmeasured. Only the sign of a distance decides its side, with zero on the positive
 * one.
 */
#include "mesh/depth_fusion.h"

#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/gpu_buffer.h"
#include "gs/gpu/transfer.h"
#include "gs/gpu/vulkan_context.h"
#include "mesh/mesh_cleanup.h"
#include "mesh/meshing_views.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vesk::gs {

// The margin on both sides leaves k - 12 voxels for the largest side. With sizes 4, 1, 1 and a
// grid of 76, the voxel is 4 / 64 = 0.0625, the origin lies 0.375 below the minimum, and the dims
// are 77, 29, 29, one more than the intervals.
FusionGrid fusionGrid(const std::array<float, 3>& minimum, const std::array<float, 3>& size, int grid,
                      std::uint64_t maxBytes) {
  const float largest = std::max({size[0], size[1], size[2]});
  FusionGrid g;
  g.k = static_cast<float>(std::max(grid, 16));
  while (true) {
    // The floor keeps the voxel above zero for a box without extent, as the dims divide by it. k
    // stays above 12: it starts at 16 or more and shrinks only while above 32.
    g.voxel = std::max(1e-6f, largest / (g.k - 12.0f));
    for (int a = 0; a < 3; ++a) {
      g.origin[a] = minimum[a] - 6.0f * g.voxel;
      g.dims[a] = static_cast<std::int32_t>(std::ceil((12.0f * g.voxel + size[a]) / g.voxel)) + 1;
    }
    g.bytes = static_cast<std::uint64_t>(g.dims[0]) * g.dims[1] * g.dims[2] * 4;
    if (g.bytes <= maxBytes || g.k <= 32.0f) return g;
    g.k = 0.9f * g.k;
  }
}

std::optional<SurfaceMesh> fuseDepthSurface(const ComputeMeshBuffers& source, int grid, int viewSize,
                                            const Progress& progress, const Cancel& cancel) {
  MeshingBox box;
  if (!meshingStart(source, box)) return std::nullopt;
  const FusionGrid g = fusionGrid(box.minimum, box.size, grid, source.context->maxBufferBytes());
  const std::uint64_t samples = g.bytes / 4;

  GpuBuffer tsdf(*source.context, g.bytes, BufferKind::Device, "mesh tsdf");
  GpuBuffer weight(*source.context, g.bytes, BufferKind::Device, "mesh weight");
  {
    Transfer transfer(*source.context);
    // The weights must start at zero, or surfaceNets would take samples that were never written
    // for measured ones. The 1.0 goes in as its bit pattern.
    transfer.fill(tsdf, std::bit_cast<std::uint32_t>(1.0f));
    transfer.fill(weight, 0u);
  }
  const std::vector<ViewCamera> cameras = capViewSize(source.cameras, viewSize);
  const float truncation = 4.0f * g.voxel;
  runDepthPass(source, cameras, {"mesh depth", "mesh alpha", "mesh rays"}, progress, cancel,
               [&](const ViewCamera& camera, ComputeRecorder& recorder, GpuBuffer& depth) {
                 // The layout has to match what mesh_fuse_depth reads. Spare fourth components
                 // carry the translation, the voxel size and the image width, while the height
                 // goes into limits. The assertion catches a change of size, not of order.
                 struct {
                   float row0[4], row1[4], row2[4];
                   float intrinsics[4];
                   float originVoxel[4];
                   std::uint32_t dims[4];
                   float limits[4];
                 } push{};
                 static_assert(sizeof push == 112);
                 float* rows[3] = {push.row0, push.row1, push.row2};
                 for (int r = 0; r < 3; ++r) {
                   for (int c = 0; c < 3; ++c) rows[r][c] = camera.rotation[3 * r + c];
                   rows[r][3] = camera.translation[r];
                 }
                 push.intrinsics[0] = camera.fx;
                 push.intrinsics[1] = camera.fy;
                 push.intrinsics[2] = camera.cx;
                 push.intrinsics[3] = camera.cy;
                 for (int a = 0; a < 3; ++a) push.originVoxel[a] = g.origin[a];
                 push.originVoxel[3] = g.voxel;
                 for (int a = 0; a < 3; ++a) push.dims[a] = static_cast<std::uint32_t>(g.dims[a]);
                 push.dims[3] = static_cast<std::uint32_t>(camera.width);
                 push.limits[0] = truncation;
                 push.limits[1] = static_cast<float>(camera.height);
                 push.limits[2] = 0.01f;
                 // Group counts round up so that the last samples are covered: 77 samples give 20
                 // groups, where plain division would give 19.
                 recorder.dispatchGroups("mesh_fuse_depth", {depth, tsdf, weight}, &push, sizeof push,
                                         (g.dims[0] + 3) / 4, (g.dims[1] + 3) / 4, (g.dims[2] + 3) / 4);
                 recorder.submitAndWait();
               });
  report(progress, "Extracting the surface");
  std::vector<float> distances(samples), weights(samples);
  {
    Transfer transfer(*source.context);
    transfer.download(tsdf, distances.data(), g.bytes);
    transfer.download(weight, weights.data(), g.bytes);
  }
  SurfaceMesh mesh = surfaceNets(distances, weights, g.dims[0], g.dims[1], g.dims[2],
                                 {g.origin[0], g.origin[1], g.origin[2]}, g.voxel);
  pollCancel(cancel);
  // Takes out triangles only; their vertices stay in positions, unused.
  dropSmallPieces(mesh, 0.05);
  mesh.spacing = g.voxel;
  return mesh;
}

// Works in two passes: the first gives each crossed cell one vertex and notes its index in cells,
// the second finds the grid edges where the sign changes and joins the four cells around each into
// a quad. Fewer than two samples along an axis make no cell, hence the empty mesh.
SurfaceMesh surfaceNets(const std::vector<float>& tsdf, const std::vector<float>& weight, int nx, int ny, int nz,
                        const std::array<double, 3>& origin, double voxel) {
  SurfaceMesh mesh;
  if (nx < 2 || ny < 2 || nz < 2) return mesh;
  const auto sample = [&](int x, int y, int z) { return (static_cast<std::size_t>(z) * ny + y) * nx + x; };
  const int cx = nx - 1, cy = ny - 1, cz = nz - 1;
  const auto cellIndex = [&](int x, int y, int z) { return (static_cast<std::size_t>(z) * cy + y) * cx + x; };
  std::vector<std::int32_t> cells(static_cast<std::size_t>(cx) * cy * cz, -1);

  static constexpr int kEdges[12][2] = {{0, 1}, {0, 2}, {0, 4}, {1, 3}, {1, 5}, {2, 3},
                                        {2, 6}, {3, 7}, {4, 5}, {4, 6}, {5, 7}, {6, 7}};
  for (int z = 0; z < cz; ++z) {
    for (int y = 0; y < cy; ++y) {
      for (int x = 0; x < cx; ++x) {
        float value[8];
        bool valid[8];
        bool negative = false, positive = false;
        // Bits 0, 1 and 2 of c are the corner's x, y and z offsets, so corner 5 is (1, 0, 1);
        // kEdges pairs the corners that differ in one bit.
        for (int c = 0; c < 8; ++c) {
          const std::size_t s = sample(x + (c & 1), y + ((c >> 1) & 1), z + ((c >> 2) & 1));
          value[c] = tsdf[s];
          valid[c] = weight[s] > 0.0f;
          if (!valid[c]) continue;
          (value[c] < 0.0f ? negative : positive) = true;
        }
        if (!negative || !positive) continue;
        double sum[3] = {0.0, 0.0, 0.0};
        int crossings = 0;
        for (const auto& e : kEdges) {
          const int i = e[0], j = e[1];
          if (!valid[i] || !valid[j] || (value[i] < 0.0f) == (value[j] < 0.0f)) continue;
          // Linear interpolation of the zero: 0.25 and -0.75 give t = 0.25. The signs differ here,
          // so the divisor can't be zero.
          const double t = static_cast<double>(value[i]) / (static_cast<double>(value[i]) - value[j]);
          for (int a = 0; a < 3; ++a) {
            const double ci = (i >> a) & 1, cj = (j >> a) & 1;
            sum[a] += ci + t * (cj - ci);
          }
          ++crossings;
        }
        // Both signs can occur without a usable edge, when the corners between them have no
        // weight.
        if (crossings == 0) continue;
        cells[cellIndex(x, y, z)] = static_cast<std::int32_t>(mesh.positions.size());
        mesh.positions.push_back({origin[0] + (x + sum[0] / crossings) * voxel,
                                  origin[1] + (y + sum[1] / crossings) * voxel,
                                  origin[2] + (z + sum[2] / crossings) * voxel});
      }
    }
  }

  const auto distance2 = [&mesh](std::int32_t a, std::int32_t b) {
    const auto& p = mesh.positions[a];
    const auto& q = mesh.positions[b];
    return (p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) + (p[2] - q[2]) * (p[2] - q[2]);
  };
  const int dims[3] = {nx, ny, nz};
  const int cellDims[3] = {cx, cy, cz};
  for (int z = 0; z < nz; ++z) {
    for (int y = 0; y < ny; ++y) {
      for (int x = 0; x < nx; ++x) {
        const std::size_t s = sample(x, y, z);
        if (!(weight[s] > 0.0f)) continue;
        const bool sampleNegative = tsdf[s] < 0.0f;
        const int at[3] = {x, y, z};
        for (int axis = 0; axis < 3; ++axis) {
          int next[3] = {x, y, z};
          ++next[axis];
          if (next[axis] >= dims[axis]) continue;
          const std::size_t n = sample(next[0], next[1], next[2]);
          if (!(weight[n] > 0.0f) || (tsdf[n] < 0.0f) == sampleNegative) continue;
          const int a1 = (axis + 1) % 3, a2 = (axis + 2) % 3;
          // Goes round the edge counter-clockwise as seen from the positive end of the axis, so
          // the quad faces +axis. That is right when this sample is the negative one; otherwise
          // the order is reversed below.
          static constexpr int kMoves[4][2] = {{-1, -1}, {0, -1}, {0, 0}, {-1, 0}};
          std::int32_t quad[4];
          bool complete = true;
          for (int q = 0; q < 4 && complete; ++q) {
            int c[3] = {at[0], at[1], at[2]};
            c[a1] += kMoves[q][0];
            c[a2] += kMoves[q][1];
            // An edge on the grid's border has fewer than four cells around it and gives no faces,
            // which leaves the surface open there.
            for (int a = 0; a < 3; ++a)
              if (c[a] < 0 || c[a] >= cellDims[a]) complete = false;
            if (!complete) break;
            quad[q] = cells[cellIndex(c[0], c[1], c[2])];
            if (quad[q] < 0) complete = false;
          }
          if (!complete) continue;
          if (!sampleNegative) std::reverse(quad, quad + 4);
          // Cuts the quad along its shorter diagonal, and along 0-2 on a tie.
          if (distance2(quad[1], quad[3]) >= distance2(quad[0], quad[2])) {
            mesh.triangles.push_back({quad[0], quad[1], quad[2]});
            mesh.triangles.push_back({quad[0], quad[2], quad[3]});
          } else {
            mesh.triangles.push_back({quad[0], quad[1], quad[3]});
            mesh.triangles.push_back({quad[1], quad[2], quad[3]});
          }
        }
      }
    }
  }
  return mesh;
}

}  // namespace vesk::gs
