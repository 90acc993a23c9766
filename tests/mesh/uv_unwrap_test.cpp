#include "mesh/uv_unwrap.h"

#include "platform/error.h"

#include <gtest/gtest.h>

#include <cmath>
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

TEST(UnwrapMesh, CutsChartsThatLieFlatInOneAtlas) {
  std::vector<std::array<float, 3>> positions;
  std::vector<std::uint32_t> indices;
  cube(positions, indices);
  for (int pieces : {20000, 5}) {
    SCOPED_TRACE(pieces);
    const AtlasMesh atlas = unwrapMesh(positions, indices, 512, nullptr, 4, pieces);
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
      // Same winding in the atlas for every face (no chart is folded), and a real area.
      const float* a = &atlas.uv[2 * atlas.indices[t]];
      const float* b = &atlas.uv[2 * atlas.indices[t + 1]];
      const float* c = &atlas.uv[2 * atlas.indices[t + 2]];
      const float area2 = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
      EXPECT_GT(area2, 100.0f);
    }
    EXPECT_EQ(source, unwrapped);  // every face once, with its own corners
    for (std::size_t i = 0; i < atlas.uv.size(); i += 2) {
      EXPECT_GE(atlas.uv[i], 4.0f);
      EXPECT_LE(atlas.uv[i], atlas.width - 4.0f);
      EXPECT_GE(atlas.uv[i + 1], 4.0f);
      EXPECT_LE(atlas.uv[i + 1], atlas.height - 4.0f);
    }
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

}  // namespace
}  // namespace vesk::gs
