/*
 * Turns an indexed triangle mesh into a single texture atlas with xatlas. unwrapMesh rejects
 * surfaces with too little area, feeds the mesh to the kit in pieces, computes the charts once,
 * then lets fitAtlasDensity repack them at different densities through a callback. Each pack
 * overwrites the kit's atlas, so the pack the fitting ends on is the one whose vertices are read
 * out. Cancellation reaches the kit through atlasProgress, and the pollCancel calls keep the
 * results of a stopped step from being used.
 */
#include "mesh/uv_unwrap.h"

#include "mesh/atlas_kit.h"
#include "mesh/texture_routines.h"
#include "platform/error.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vesk::gs {
namespace {

constexpr const char* kNoFit = "xatlas could not fit the mesh into one texture";

// Faces that together would not cover one texel even with the mesh's longest side across the
// whole texture give the packer no density to aim for, and nothing to bake.
void refuseSlivers(const std::vector<std::array<float, 3>>& positions, const std::vector<std::uint32_t>& indices,
                   int textureSize) {
  double area = 0.0;
  std::array<double, 3> lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
  for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
    std::array<std::array<double, 3>, 3> p;
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t v = indices[t + k];
      if (v >= positions.size()) return;  // the kit names a bad index
      for (int a = 0; a < 3; ++a) {
        p[k][a] = positions[v][a];
        lo[a] = std::min(lo[a], p[k][a]);
        hi[a] = std::max(hi[a], p[k][a]);
      }
    }
    const std::array<double, 3> u{p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]},
        w{p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
    const double x = u[1] * w[2] - u[2] * w[1], y = u[2] * w[0] - u[0] * w[2], z = u[0] * w[1] - u[1] * w[0];
    area += std::sqrt(x * x + y * y + z * z) / 2;
  }
  // With a texture side of 1024 and a longest extent of 2, one unit spans 512 texels, so the
  // summed face area must reach 1 / (512 * 512), about 3.8e-6. When all corners coincide, the
  // division gives infinity, and zero area times infinity is the NaN that the negated comparison
  // catches.
  const double texels = std::max(1, textureSize) / std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  if (!(area * texels * texels >= 1.0))  // NaN refused too
    throw Error("the surface is all slivers: its faces have no area to lay a texture on");
}

}  // namespace

bool atlasProgress(int, int, void* userData) {
  // A null pointer or an empty function means that nothing can cancel, so the kit keeps going.
  const auto* cancel = static_cast<const Cancel*>(userData);
  return !(cancel && *cancel && (*cancel)());
}

AtlasPack fitAtlasDensity(const AtlasPack& first, int resolution, const std::function<AtlasPack(float)>& pack,
                          const Cancel& cancel) {
  const double R = resolution;
  AtlasPack current = first;
  float tpu = first.texelsPerUnit;
  float best = 0.0f;
  bool found = false;
  for (int iteration = 0; iteration < 8; ++iteration) {
    // The progress hook may have stopped the last pack early, so its numbers are read only after
    // this check.
    pollCancel(cancel);
    const double size = std::max(current.width, current.height);
    double scale = 0.0;
    bool fromSize = true;
    if (current.atlasCount == 1 && size <= R) {
      best = found ? std::max(best, tpu) : tpu;
      found = true;
      if (size >= 0.97 * R) break;
      scale = R / std::max(1.0, size);
    } else if (current.atlasCount > 1) {
      // With several atlases the size does not describe one sheet holding all the charts, so no
      // ratio follows from it and the density drops by a fixed 15%.
      scale = 0.85;
      fromSize = false;
    } else {
      scale = R / std::max(1.0, size);
    }
    // The margins allow for a size that does not follow the density exactly. With R = 1000, a size
    // of 1250 gives 0.8 * 0.93 = 0.744, and a size of 400 gives 2.5, capped to 2 and reduced to
    // 1.98.
    if (fromSize) scale = scale < 1.0 ? scale * 0.93 : std::min(scale, 2.0) * 0.99;
    tpu = static_cast<float>(tpu * scale);
    current = pack(tpu);
  }
  if (!found) throw std::runtime_error(kNoFit);
  // The last pack may be a failed attempt to grow, or the eighth one, which the loop never
  // examined. Repacking at the best density that fitted puts the kit back on that atlas.
  if (current.texelsPerUnit != best || current.atlasCount != 1) {
    current = pack(best);
    pollCancel(cancel);  // a pack stopped part way holds no atlas
    if (current.atlasCount != 1) throw std::runtime_error(kNoFit);
  }
  return current;
}

AtlasMesh unwrapMesh(const std::vector<std::array<float, 3>>& positions, const std::vector<std::uint32_t>& indices,
                     int textureSize, const Cancel& cancel, int padding, int maxPieceTriangles) {
  if (indices.empty()) throw std::runtime_error("there is no surface to unwrap");
  refuseSlivers(positions, indices, textureSize);
  atlas::Atlas kit;
  kit.setProgressCallback(
      [](atlas::ProgressCategory category, int progress, void* data) {
        return atlasProgress(static_cast<int>(category), progress, data);
      },
      const_cast<Cancel*>(&cancel));

  std::vector<float> flat(3 * positions.size());
  for (std::size_t v = 0; v < positions.size(); ++v)
    for (int k = 0; k < 3; ++k) flat[3 * v + k] = positions[v][k];
  const std::vector<AtlasChunk> pieces =
      splitForAtlas(flat, indices, static_cast<std::uint64_t>(std::max(1, maxPieceTriangles)));
  std::vector<float> piecePositions;
  for (const AtlasChunk& piece : pieces) {
    piecePositions.resize(3 * piece.vertices.size());
    for (std::size_t v = 0; v < piece.vertices.size(); ++v)
      for (int k = 0; k < 3; ++k) piecePositions[3 * v + k] = flat[3 * piece.vertices[v] + k];
    atlas::MeshDecl decl;
    decl.vertexPositionData = piecePositions.data();
    decl.vertexCount = static_cast<std::uint32_t>(piece.vertices.size());
    decl.vertexPositionStride = 12;
    decl.indexData = piece.indices.data();
    decl.indexCount = static_cast<std::uint32_t>(piece.indices.size());
    decl.indexFormat = atlas::IndexFormat::UInt32;
    decl.epsilon = 1.1920929e-07f;
    const atlas::AddMeshError error = kit.addMesh(decl, static_cast<std::uint32_t>(pieces.size()));
    if (error != atlas::AddMeshError::Success) throw std::runtime_error(std::string("xatlas: ") + atlas::stringForEnum(error));
  }

  atlas::ChartOptions charts;
  kit.computeCharts(charts);
  pollCancel(cancel);

  atlas::PackOptions options;
  options.padding = static_cast<std::uint32_t>(std::max(0, padding));
  options.resolution = static_cast<std::uint32_t>(std::max(1, textureSize));
  options.bilinear = true;
  const auto packAt = [&](float tpu) {
    options.texelsPerUnit = tpu;
    kit.packCharts(options);
    return AtlasPack{kit.width, kit.height, kit.atlasCount, kit.texelsPerUnit};
  };
  const AtlasPack first = packAt(0.0f);
  // The returned pack can be dropped because it is also the last one made, so the kit itself still
  // holds it.
  fitAtlasDensity(first, textureSize, packAt, cancel);
  if (kit.meshes.size() != pieces.size()) throw std::runtime_error("xatlas could not fit the mesh into one texture");

  AtlasMesh result;
  result.width = kit.width;
  result.height = kit.height;
  for (std::size_t m = 0; m < kit.meshes.size(); ++m) {
    const auto base = static_cast<std::uint32_t>(result.xref.size());
    for (const atlas::Vertex& vertex : kit.meshes[m].vertexArray) {
      // The kit's xref counts within the piece, and the piece's vertex list leads back to the
      // source mesh.
      result.xref.push_back(pieces[m].vertices[vertex.xref]);
      result.uv.push_back(vertex.uv[0]);
      result.uv.push_back(vertex.uv[1]);
    }
    // Indices count from zero within each piece; if earlier pieces gave 100 vertices, index 5
    // becomes 105.
    for (std::uint32_t index : kit.meshes[m].indexArray) result.indices.push_back(base + index);
  }
  return result;
}

}  // namespace vesk::gs
