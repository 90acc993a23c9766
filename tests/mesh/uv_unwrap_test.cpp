#include "mesh/uv_unwrap.h"

#include "platform/error.h"
#include "tests/support/memory_limit.h"
#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

namespace vesk::gs {
namespace {

// Replays a script of packs and records the densities asked for.
struct ScriptedPacks {
  std::vector<AtlasPack> script;
  std::vector<float> asked;
  AtlasPack operator()(float tpu) {
    asked.push_back(tpu);
    AtlasPack next = script.at(asked.size() - 1);
    next.texelsPerUnit = tpu;
    return next;
  }
};

TEST(FitAtlasDensity, FollowsTheFillOfEachPack) {
  {  // a first pack at 97 % or more ends at once
    ScriptedPacks packs;
    const AtlasPack got = fitAtlasDensity({1000, 990, 1, 3.0f}, 1024, std::ref(packs), nullptr);
    EXPECT_TRUE(packs.asked.empty());
    EXPECT_EQ(got.width, 1000u);
  }
  {  // two atlases: 0.85; half full: grow by min(R / size, 2) × 0.99; overshoot: best restored
    ScriptedPacks packs;
    packs.script = {{900, 900, 2, 0}, {512, 400, 1, 0}, {1100, 1100, 1, 0}, {1100, 1100, 1, 0}, {1100, 1100, 1, 0},
                    {1100, 1100, 1, 0}, {1100, 1100, 1, 0}, {1100, 1100, 1, 0}, {1000, 1000, 1, 0}};
    const AtlasPack got = fitAtlasDensity({600, 600, 2, 10.0f}, 1024, std::ref(packs), nullptr);
    ASSERT_GE(packs.asked.size(), 3u);
    EXPECT_FLOAT_EQ(packs.asked[0], 10.0f * 0.85f);
    EXPECT_FLOAT_EQ(packs.asked[1], 10.0f * 0.85f * 0.85f);
    EXPECT_FLOAT_EQ(packs.asked[2], packs.asked[1] * float(2.0 * 0.99));
    EXPECT_FLOAT_EQ(packs.asked.back(), packs.asked[1]);  // the one fitting density, packed again
    EXPECT_EQ(got.atlasCount, 1u);
  }
  {  // never fits
    ScriptedPacks packs;
    packs.script.assign(9, {4096, 4096, 3, 0});
    EXPECT_THROW(fitAtlasDensity({4096, 4096, 3, 1.0f}, 1024, std::ref(packs), nullptr), std::runtime_error);
    EXPECT_EQ(packs.asked.size(), 8u);
  }
  {  // stopped in the last repack, the kit leaves nothing packed: that is the cancellation
    ScriptedPacks packs;
    packs.script = {{900, 900, 2, 0}, {512, 400, 1, 0}, {1100, 1100, 1, 0}, {1100, 1100, 1, 0}, {1100, 1100, 1, 0},
                    {1100, 1100, 1, 0}, {1100, 1100, 1, 0}, {1100, 1100, 1, 0}, {0, 0, 0, 0}};
    const Cancel stopInTheLast = [&packs] { return packs.asked.size() == packs.script.size(); };
    EXPECT_THROW(fitAtlasDensity({600, 600, 2, 10.0f}, 1024, std::ref(packs), stopInTheLast), Cancelled);
  }
  ScriptedPacks packs;
  EXPECT_THROW(fitAtlasDensity({10, 10, 1, 1.0f}, 1024, std::ref(packs), [] { return true; }), Cancelled);
}

TEST(AtlasProgress, StopsOnlyWhenTheCheckSaysSo) {
  const Cancel stop = [] { return true; }, go = [] { return false; };
  Cancel empty;
  EXPECT_FALSE(atlasProgress(0, 10, const_cast<Cancel*>(&stop)));
  EXPECT_TRUE(atlasProgress(0, 10, const_cast<Cancel*>(&go)));
  EXPECT_TRUE(atlasProgress(0, 10, &empty));
  EXPECT_TRUE(atlasProgress(0, 10, nullptr));
}

// A unit cube of 12 triangles, facing out.
void cube(std::vector<std::array<float, 3>>& positions, std::vector<std::uint32_t>& indices) {
  positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
  indices = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7};
}

// A ramp winding one and a quarter times round the z axis: every face looks up within 20°, yet
// seen from above its last quarter turn lies over its first.
void ramp(std::vector<std::array<float, 3>>& positions, std::vector<std::uint32_t>& indices) {
  constexpr int kAround = 100, kAcross = 4;
  positions.clear();
  indices.clear();
  for (int a = 0; a <= kAround; ++a)
    for (int r = 0; r <= kAcross; ++r) {
      const float angle = 2.5f * 3.14159265f * a / kAround, radius = 1.0f + float(r) / kAcross;
      positions.push_back({radius * std::cos(angle), radius * std::sin(angle), 0.3f * angle});
    }
  for (std::uint32_t a = 0; a < kAround; ++a)
    for (std::uint32_t r = 0; r < kAcross; ++r) {
      const std::uint32_t i = a * (kAcross + 1) + r, j = i + kAcross + 1;
      indices.insert(indices.end(), {i, i + 1, j + 1, i, j + 1, j});
    }
}

// A sphere of radius 1 from a subdivided octahedron, its points pushed in and out a little as an
// extracted surface's are.
void bumpySphere(std::vector<std::array<float, 3>>& positions, std::vector<std::uint32_t>& indices) {
  constexpr int n = 24;
  positions.clear();
  indices.clear();
  std::map<std::array<int, 3>, std::uint32_t> index;
  const auto vertex = [&](int i, int j, int k) {
    const auto [at, added] = index.try_emplace({i, j, k}, static_cast<std::uint32_t>(positions.size()));
    if (added) {
      const float x = float(i) / n, y = float(j) / n, z = float(k) / n;
      const float l = std::sqrt(x * x + y * y + z * z);
      const float bump = 1.0f + 0.01f * std::sin(37.0f * x + 11.0f * y) * std::cos(23.0f * z);
      positions.push_back({x / l * bump, y / l * bump, z / l * bump});
    }
    return at->second;
  };
  for (int sx : {-1, 1})
    for (int sy : {-1, 1})
      for (int sz : {-1, 1}) {
        const bool flip = sx * sy * sz < 0;
        for (int i = 0; i < n; ++i)
          for (int j = 0; j + i < n; ++j) {
            const int k = n - i - j;
            const auto tri = [&](std::array<int, 3> a, std::array<int, 3> b, std::array<int, 3> c) {
              std::uint32_t va = vertex(sx * a[0], sy * a[1], sz * a[2]), vb = vertex(sx * b[0], sy * b[1], sz * b[2]),
                            vc = vertex(sx * c[0], sy * c[1], sz * c[2]);
              if (flip) std::swap(vb, vc);
              indices.insert(indices.end(), {va, vb, vc});
            };
            tri({i, j, k}, {i + 1, j, k - 1}, {i, j + 1, k - 1});
            if (i + j + 1 < n) tri({i + 1, j, k - 1}, {i + 1, j + 1, k - 2}, {i, j + 1, k - 1});
          }
      }
}

// The atlas on a 2048-texel grid over its texture coordinates: the share of covered texels that
// two or more triangles claim (a texel is claimed when its centre lies inside), and the covered
// share of the grid.
struct Layout {
  double overlap = 0, covered = 0;
};
Layout layoutOf(const AtlasMesh& atlas) {
  constexpr int n = 2048;
  std::vector<std::uint8_t> claims(std::size_t(n) * n, 0);
  for (std::size_t t = 0; t < atlas.indices.size(); t += 3) {
    double x[3], y[3];
    for (int k = 0; k < 3; ++k) {
      x[k] = atlas.uv[2 * atlas.indices[t + k]] / atlas.width * n;
      y[k] = atlas.uv[2 * atlas.indices[t + k] + 1] / atlas.height * n;
    }
    const double area = (x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]);
    const int x0 = std::max(0, int(std::min({x[0], x[1], x[2]}))), x1 = std::min(n - 1, int(std::max({x[0], x[1], x[2]})));
    const int y0 = std::max(0, int(std::min({y[0], y[1], y[2]}))), y1 = std::min(n - 1, int(std::max({y[0], y[1], y[2]})));
    for (int py = y0; py <= y1; ++py)
      for (int px = x0; px <= x1; ++px) {
        bool inside = area != 0;
        for (int k = 0; k < 3 && inside; ++k) {
          const int j = (k + 1) % 3;
          inside = ((x[j] - x[k]) * (py + 0.5 - y[k]) - (y[j] - y[k]) * (px + 0.5 - x[k])) * area > 0;
        }
        std::uint8_t& claim = claims[std::size_t(py) * n + px];
        if (inside && claim < 2) ++claim;
      }
  }
  const auto covered = std::count_if(claims.begin(), claims.end(), [](std::uint8_t c) { return c > 0; });
  const auto shared = std::count(claims.begin(), claims.end(), std::uint8_t{2});
  return {covered ? double(shared) / covered : 0.0, double(covered) / claims.size()};
}

TEST(UnwrapMesh, CutsChartsThatLieFlatInOneAtlasWithoutOverlap) {
  using Shape = void (*)(std::vector<std::array<float, 3>>&, std::vector<std::uint32_t>&);
  const struct {
    const char* name;
    Shape shape;
    int pieces;
    double covered;  // least covered share of the texture
    float area2;     // least doubled area of a face in the atlas, texels
  } cases[] = {
      {"cube", cube, 20000, 0.85, 100}, {"cube in pieces", cube, 5, 0.44, 100},
      {"winding ramp", ramp, 20000, 0.45, 0}, {"bumpy sphere", bumpySphere, 20000, 0.55, 0},
      {"bumpy sphere in pieces", bumpySphere, 1000, 0.42, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::array<float, 3>> positions;
    std::vector<std::uint32_t> indices;
    c.shape(positions, indices);
    const AtlasMesh atlas = unwrapMesh(positions, indices, 512, nullptr, 4, c.pieces);
    EXPECT_LE(std::max(atlas.width, atlas.height), 512u);
    EXPECT_GE(std::max(atlas.width, atlas.height), 0.6 * 512);
    ASSERT_EQ(atlas.indices.size(), indices.size());
    ASSERT_EQ(atlas.uv.size(), 2 * atlas.xref.size());
    std::multiset<std::array<std::uint32_t, 3>> source, unwrapped;
    for (std::size_t t = 0; t < indices.size(); t += 3) {
      std::array<std::uint32_t, 3> s{indices[t], indices[t + 1], indices[t + 2]};
      std::rotate(s.begin(), std::min_element(s.begin(), s.end()), s.end());
      source.insert(s);
      std::array<std::uint32_t, 3> u{atlas.xref[atlas.indices[t]], atlas.xref[atlas.indices[t + 1]],
                                     atlas.xref[atlas.indices[t + 2]]};
      std::rotate(u.begin(), std::min_element(u.begin(), u.end()), u.end());
      unwrapped.insert(u);
      // Same winding in the atlas for every face, and a real area.
      const float* a = &atlas.uv[2 * atlas.indices[t]];
      const float* b = &atlas.uv[2 * atlas.indices[t + 1]];
      const float* d = &atlas.uv[2 * atlas.indices[t + 2]];
      EXPECT_GT((b[0] - a[0]) * (d[1] - a[1]) - (b[1] - a[1]) * (d[0] - a[0]), c.area2);
    }
    EXPECT_EQ(source, unwrapped);  // every face once, with its own corners
    for (std::size_t i = 0; i < atlas.uv.size(); i += 2) {
      EXPECT_GE(atlas.uv[i], 4.0f);
      EXPECT_LE(atlas.uv[i], atlas.width - 4.0f);
      EXPECT_GE(atlas.uv[i + 1], 4.0f);
      EXPECT_LE(atlas.uv[i + 1], atlas.height - 4.0f);
    }
    // Winding alone cannot show a chart lying over itself; the texels can.
    const Layout layout = layoutOf(atlas);
    EXPECT_LE(layout.overlap, 0.001);
    EXPECT_GE(layout.covered, c.covered);
  }
}

TEST(UnwrapMesh, RefusesAnEmptyMeshAndStopsWhenCancelled) {
  try {
    unwrapMesh({}, {}, 1024, nullptr, 4, 20000);
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "there is no surface to unwrap");
  }
  std::vector<std::array<float, 3>> positions;
  std::vector<std::uint32_t> indices;
  cube(positions, indices);
  EXPECT_THROW(unwrapMesh(positions, indices, 1024, [] { return true; }, 4, 20000), Cancelled);
}

TEST(UnwrapMeshDeathTest, RefusesASurfaceOfSliversWithinBoundedMemory) {
  using Mesh = std::pair<std::vector<std::array<float, 3>>, std::vector<std::uint32_t>>;
  Mesh strip, apart, speck;
  // A strip folded onto a line.
  for (std::uint32_t i = 0; i <= 20; ++i) strip.first.push_back({0.1f * float(i), 0, 0});
  for (std::uint32_t i = 0; i + 2 <= 20; ++i) strip.second.insert(strip.second.end(), {i, i + 1, i + 2});
  // Twenty separate slivers, each its own chart, pointing every way.
  for (std::uint32_t i = 0; i < 20; ++i) {
    const float a = 0.3f * float(i), x = std::cos(a), y = std::sin(a), z = float(i);
    apart.first.insert(apart.first.end(), {{0, 0, z}, {x, y, z}, {2 * x, 2 * y, z}});
    apart.second.insert(apart.second.end(), {3 * i, 3 * i + 1, 3 * i + 2});
  }
  // A real face far smaller than a texel beside a sliver a unit long.
  speck.first = {{0, 0, 0}, {1e-4f, 0, 0}, {0, 1e-4f, 0}, {0, 0, 1}, {0, 0, 2}};
  speck.second = {0, 1, 2, 0, 3, 4};
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& [name, mesh] : {std::pair{"strip on a line", &strip}, std::pair{"separate slivers", &apart},
                                    std::pair{"a speck and a sliver", &speck}}) {
    SCOPED_TRACE(name);
    EXPECT_EXIT(
        {
          limitHeapGrowth(std::uint64_t(512) << 20);
          const std::string thrown = thrownText([&] { unwrapMesh(mesh->first, mesh->second, 1024, nullptr, 4, 20000); });
          std::fprintf(stderr, "%s\n", thrown.c_str());
          ::_exit(thrown == "the surface is all slivers: its faces have no area to lay a texture on" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace vesk::gs
