/*
 * Checks that detail names survive a round trip, that an out-of-range value is named medium, and
 * that parsing is case-sensitive.
 */
#include "core/mesh_detail.h"

#include <gtest/gtest.h>

namespace vesk::gs {
namespace {

TEST(MeshDetail, NamesAndExactParsing) {
  for (MeshDetail detail : {MeshDetail::Low, MeshDetail::Medium, MeshDetail::High, MeshDetail::Ultra})
    EXPECT_EQ(parseMeshDetail(meshDetailName(detail)), detail);
  EXPECT_EQ(meshDetailName(static_cast<MeshDetail>(9)), "medium");
  EXPECT_EQ(parseMeshDetail("High"), std::nullopt);
}

}  // namespace
}  // namespace vesk::gs
