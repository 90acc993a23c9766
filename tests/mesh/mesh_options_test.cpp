/*
 * Pins the preset numbers for the detail levels. Values outside the enum still get a complete
 * preset, and Ultra shares the collider preset of High but has its own textured one.
 */
#include "mesh/mesh_options.h"

#include <gtest/gtest.h>

namespace vesk::gs {
namespace {

TEST(MeshOptions, PresetsByDetailWithMediumForUnknownValues) {
  EXPECT_EQ(colliderOptionsFor(MeshDetail::Low), (ColliderOptions{128, 10000, 640}));
  EXPECT_EQ(colliderOptionsFor(MeshDetail::Ultra), colliderOptionsFor(MeshDetail::High));
  EXPECT_EQ(colliderOptionsFor(static_cast<MeshDetail>(7)), (ColliderOptions{256, 50000, 640}));
  // A requested size of 1024 comes back as 4096, while the other requests below are kept as they
  // are.
  EXPECT_EQ(texturedMeshOptionsFor(MeshDetail::High, 1024), (TexturedMeshOptions{512, 600000, 4096, 2048}));
  EXPECT_EQ(texturedMeshOptionsFor(MeshDetail::High, 8192), (TexturedMeshOptions{512, 600000, 8192, 2048}));
  EXPECT_EQ(texturedMeshOptionsFor(MeshDetail::Ultra, 2048), (TexturedMeshOptions{640, 1200000, 2048, 2048}));
  EXPECT_EQ(texturedMeshOptionsFor(static_cast<MeshDetail>(-1), 4096), (TexturedMeshOptions{384, 250000, 4096, 2048}));
}

}  // namespace
}  // namespace vesk::gs
