/*
 * Checks ModelBuffers against a real Vulkan device by sending values up through Transfer, reading
 * them back and comparing them exactly. Each test starts with an empty model and calls reserve
 * first, because upload refuses more splats than the reserved capacity. The training flag given to
 * reserve decides whether gradients, moments and the optional filter buffer exist. The refusal
 * cases also check what state the model is left in.
 */
#include "gs/train/model_buffers.h"

#include "platform/error.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

namespace vesk::gs {
namespace {

// Each group starts 1000 above the one before, so values show which group and position they came
// from. With 5 splats the widest group has 5 * 45 = 225 values, so no two ranges overlap.
SplatParams countingSplats(std::int64_t n, float start) {
  SplatParams params;
  params.resize(n);
  for (std::vector<float>& group : params.groups) {
    std::iota(group.begin(), group.end(), start);
    start += 1000.0f;
  }
  return params;
}

class ModelBuffersTest : public ::testing::Test {
 protected:
  VulkanContext& context = openVulkanContext();
  Transfer transfer{context};
};

TEST_F(ModelBuffersTest, UploadsAndDownloadsParamsAndMoments) {
  ModelBuffers model;
  model.reserve(context, 5, true);
  EXPECT_EQ(model.capacity, 5u);
  EXPECT_EQ(model.count, 0u);
  EXPECT_GE(model.params[5].size(), 5u * 180u);
  EXPECT_EQ(model.params[5].name(), "sh_rest");
  EXPECT_EQ(model.adamV[2].name(), "adam_v");
  EXPECT_TRUE(model.filter3d.empty());

  // Fresh moments and statistics are zero.
  for (float v : transfer.downloadFloats(model.adamM[0], 15)) EXPECT_EQ(v, 0.0f);
  for (float v : transfer.downloadFloats(model.gradHits, 5)) EXPECT_EQ(v, 0.0f);

  const SplatParams params = countingSplats(5, 1.0f);
  SplatMoments moments;
  moments.resize(5);
  // Group 3 holds one float per splat and group 4 three, hence 5 and 15 values for 5 splats.
  moments.m[3] = {1, 2, 3, 4, 5};
  moments.v[4].assign(15, 0.5f);
  model.upload(transfer, params, &moments);
  EXPECT_EQ(model.count, 5u);

  SplatParams back;
  back.shDegree = 2;
  SplatMoments backMoments;
  model.download(transfer, back, &backMoments, 5);
  EXPECT_EQ(back.groups, params.groups);
  EXPECT_EQ(back.count, 5);
  EXPECT_EQ(back.shDegree, 2);  // left as it was
  EXPECT_EQ(backMoments, moments);

  model.download(transfer, back, &backMoments, 0);
  EXPECT_EQ(back.count, 0);
  for (const std::vector<float>& group : back.groups) EXPECT_TRUE(group.empty());
}

TEST_F(ModelBuffersTest, CapacityEdges) {
  ModelBuffers model;
  model.reserve(context, 0, false);
  EXPECT_EQ(model.capacity, 1u);  // never empty buffers
  // One splat's three floats take 12 bytes, but the buffer is expected to be 16 bytes long.
  EXPECT_EQ(model.params[0].size(), 16u);
  EXPECT_TRUE(model.grad[0].empty());

  model.upload(transfer, countingSplats(1, 7.0f), nullptr);
  EXPECT_EQ(model.count, 1u);
  try {
    model.upload(transfer, countingSplats(2, 100.0f), nullptr);
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "upload beyond GPU capacity");
  }
  EXPECT_EQ(model.count, 1u);
  SplatParams back;
  SplatMoments moments;
  model.download(transfer, back, &moments, 1);
  EXPECT_EQ(back.means()[0], 7.0f);  // nothing of the refused upload arrived
  // Without training state the moments come back as zeros of the right sizes.
  EXPECT_EQ(moments.m[5], std::vector<float>(45, 0.0f));
  EXPECT_EQ(moments.v[0], std::vector<float>(3, 0.0f));

  model.clear();
  EXPECT_EQ(model.capacity, 0u);
  EXPECT_TRUE(model.params[0].empty());
}

TEST_F(ModelBuffersTest, RefusesMoreSplatsThanTheDriverBinds) {
  const std::uint64_t limit = context.info().maxStorageBufferRange;
  if (limit == 0) GTEST_SKIP() << "this device has no binding limit";
  // The smallest count that cannot fit: sh_rest needs 180 bytes per splat. A limit of 134217728
  // bytes holds 745654 splats, so 745655 is requested.
  const std::uint64_t splats = limit / 180 + 1;
  ModelBuffers model;
  model.reserve(context, 4, false);
  try {
    model.reserve(context, splats, true);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "This scene has " + std::to_string(splats) + " splats; this GPU's driver binds at most " +
                  std::to_string(limit / 180) +
                  " at once. A newer graphics driver may raise that (Intel's older ones stop at 128 MB), "
                  "or train the scene with a smaller splat budget.");
  }
  // The failed call also gives up the earlier reservation for 4 splats, so the model ends empty,
  // not at its old size.
  EXPECT_EQ(model.capacity, 0u);
  EXPECT_TRUE(model.params[0].empty());
  // 236 bytes are 59 floats. Training adds 716 bytes, which is three more sets of 236 plus 8.
  EXPECT_EQ(ModelBuffers::bytesPerSplat(false), 236u);
  EXPECT_EQ(ModelBuffers::bytesPerSplat(true), 952u);
}

TEST_F(ModelBuffersTest, FilterBufferOnlyWhenEnabledForTraining) {
  ModelBuffers model;
  model.filter3dEnabled = true;
  model.reserve(context, 3, true);
  EXPECT_EQ(model.filter3d.name(), "filter3d");
  EXPECT_EQ(model.filter3d.size(), 16u);
  // Reserving the same capacity without training must still drop the filter buffer, even though
  // filter3dEnabled stays true.
  model.reserve(context, 3, false);
  EXPECT_TRUE(model.filter3d.empty());
}

}  // namespace
}  // namespace vesk::gs
