#include "ui/gpu_wait.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::ui {
namespace {

// Only a lost device is told apart: it ends the program, any other failure ends a frame.
TEST(GpuWait, ALostDeviceIsToldApartFromOtherFailures) {
  enum class Thrown { nothing, deviceLost, error };
  struct Case {
    VkResult result;
    Thrown thrown;
  };
  for (const Case& c : {Case{VK_SUCCESS, Thrown::nothing},
                        Case{VK_ERROR_DEVICE_LOST, Thrown::deviceLost},
                        Case{VK_ERROR_OUT_OF_DEVICE_MEMORY, Thrown::error},
                        Case{VK_TIMEOUT, Thrown::error}}) {
    SCOPED_TRACE(static_cast<int>(c.result));
    Thrown thrown = Thrown::nothing;
    try {
      checkGpu(c.result, "vkQueueSubmit");
    } catch (const DeviceLost& e) {
      thrown = Thrown::deviceLost;
      EXPECT_NE(std::string(e.what()).find("vkQueueSubmit"), std::string::npos);
    } catch (const Error&) {
      thrown = Thrown::error;
    }
    EXPECT_EQ(thrown, c.thrown);
  }
}

}  // namespace
}  // namespace vesk::ui
