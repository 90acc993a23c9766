#include "mesh/mesh_builders.h"

#include "platform/error.h"

#include <gtest/gtest.h>

namespace vesk::gs {
namespace {

TEST(MeshBuilders, SayTheyAreNotAvailableRatherThanReturnAnEmptyMesh) {
  const ComputeMeshBuffers source;
  ColliderMesh collider;
  TexturedMesh textured;
  EXPECT_THROW(buildColliderMesh(collider, source, ColliderOptions{}, nullptr, nullptr), Error);
  EXPECT_THROW(buildTexturedMesh(textured, source, TexturedMeshOptions{}, nullptr, nullptr), Error);
}

}  // namespace
}  // namespace vesk::gs
