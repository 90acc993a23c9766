/*
 * Checks the per-splat 3D filter length, which is a distance to the cameras times sqrt(0.2) over
 * the largest focal length. The fixture uploads a model holding chosen means, runs the GPU update
 * over a set of cameras and reads the filter buffer back. A separate test feeds depths and
 * distances straight to the function that turns them into lengths, to reach its fallbacks.
 */
#include "gs/train/filter_3d.h"

#include "gs/gpu/kernel_registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace vesk::gs {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// With no rotation, a point's depth is its z minus centreZ: z = 5 seen from centreZ = -2 has depth
// 7.
ViewCamera camera(float fx, float centreZ) {
  ViewCamera c;
  c.width = 64;
  c.height = 48;
  c.fx = c.fy = fx;
  c.cx = 32;
  c.cy = 24;
  c.translation = {0, 0, -centreZ};  // identity rotation: centre (0, 0, centreZ)
  return c;
}

class Filter3DTest : public ::testing::Test {
 protected:
  Filter3DTest()
      : context(openVulkanContext()),
        registry(std::make_unique<KernelRegistry>(context)),
        recorder(std::make_unique<ComputeRecorder>(context, *registry)),
        transfer(std::make_unique<Transfer>(context)) {}

  void reserveWith(const std::vector<float>& means, bool filterOn) {
    // The switch is set before reserve, so that the buffers are set up with the filter on or off.
    model.filter3dEnabled = filterOn;
    model.reserve(context, means.size() / 3, true);
    SplatParams params;
    params.resize(static_cast<std::int64_t>(means.size() / 3));
    params.means() = means;
    model.upload(*transfer, params, nullptr);
  }

  VulkanContext& context;
  std::unique_ptr<KernelRegistry> registry;
  std::unique_ptr<ComputeRecorder> recorder;
  std::unique_ptr<Transfer> transfer;
  ModelBuffers model;
};

TEST_F(Filter3DTest, TakesTheNearestSeeingDepthElseTheNearestCamera) {
  // Cameras at z = 0 (fx 50) and z = -2 (fx 80), both looking along +z.
  const std::vector<ViewCamera> cameras{camera(50, 0), camera(80, -2)};
  struct Case {
    const char* what;
    float x, y, z;
    float distance;  // the filter's length before the pixel factor
  };
  const Case cases[] = {
      {"seen by both", 0, 0, 5, 5},
      {"behind both", 0, 0, -10, 8},
      {"beside both frames", 100, 0, 5, std::hypot(100.0f, 5.0f)},
      {"in the first camera's margin only", 3.7f, 0, 5, 5},  // u = 69 of 64 + 9.6
      {"in front of the near limit", 0, 0, 0.005f, 0.005f},  // the second camera sees it
  };
  std::vector<float> means;
  // The order of the cases is kept, so filter[i] belongs to cases[i].
  for (const Case& c : cases) means.insert(means.end(), {c.x, c.y, c.z});
  reserveWith(means, true);
  ASSERT_TRUE(updateFilter3D(context, *recorder, *transfer, model, cameras));

  const std::vector<float> filter = transfer->downloadFloats(model.filter3d, means.size() / 3);
  const float factor = std::sqrt(0.2f) / 80.0f;  // the largest focal length of all cameras
  // The first point has depths 5 and 7, so 5. The second is 10 and 8 away from the cameras, so 8.
  // The fourth is seen only by the first camera: the second puts it at u = 80 * 3.7 / 7 + 32 =
  // 74.3, past 73.6. For the last, only the second camera's depth counts, 0.005 + 2.
  const float expected[] = {5, 8, std::hypot(100.0f, 5.0f), 5, 2.005f};
  for (std::size_t i = 0; i < filter.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_NEAR(filter[i], factor * expected[i], 1e-6f);
  }
}

TEST_F(Filter3DTest, LeavesTheModelAloneWhenOffOrEmpty) {
  const std::vector<ViewCamera> cameras{camera(50, 0)};
  reserveWith({0, 0, 5}, false);
  EXPECT_FALSE(updateFilter3D(context, *recorder, *transfer, model, cameras));
  EXPECT_TRUE(model.filter3d.empty());

  // The buffer exists this time and only the count is 0. A update for this point would write about
  // 5 * 0.447 / 50 = 0.045, so finding 1.0 afterwards shows that nothing was written.
  reserveWith({0, 0, 5}, true);
  transfer->fill(model.filter3d, 0x3F800000u);  // 1.0
  model.count = 0;
  EXPECT_FALSE(updateFilter3D(context, *recorder, *transfer, model, cameras));
  EXPECT_EQ(transfer->downloadFloats(model.filter3d, 1)[0], 1.0f);
}

TEST(Filter3DFromDistances, FallsBackToDistanceThenTheLargestDepth) {
  const std::vector<float> depth{2, kInf, kInf, 6};
  const std::vector<float> distance{1, 3, kInf, 1};
  // Entry 0 takes its depth 2 although the distance 1 is smaller. Entry 1 has no finite depth and
  // takes the distance 3; entry 2 has neither and takes the largest value found, 6.
  const std::vector<float> filter = filter3DFromDistances(depth, distance, 10);
  const float f = std::sqrt(0.2f) / 10;
  EXPECT_EQ(filter, (std::vector<float>{f * 2, f * 3, f * 6, f * 6}));
  // A focal length of 0 is raised to 1e-6, which keeps the division finite.
  EXPECT_FLOAT_EQ(filter3DFromDistances({1}, {1}, 0)[0], std::sqrt(0.2f) / 1e-6f);  // no camera
  EXPECT_EQ(filter3DFromDistances({kInf}, {kInf}, 1)[0], 0.0f);  // nothing finite at all
}

}  // namespace
}  // namespace vesk::gs
