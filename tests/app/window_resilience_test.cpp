// The window under trouble: a GPU that falls behind, a frame that throws, a chooser that cannot
// open. The real program, driven as a person would (see window_program.h).
#include "tests/app/window_program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_test;

TEST_F(WindowProgram, AGpuThatFallsBehindSkipsFramesAndTrainingGoesOn) {
  writeBench();
  const fs::path stall = dir_ / "stall";
  start({(dir_ / "bench").string()}, {{"VESK_TEST_GPU_STALL_FILE", stall.string()}});
  ASSERT_TRUE(waitForLog("Opened project bench")) << logText();
  settle();
  const Geometry g = geometry();
  const int header = g.y + 141;  // the train card
  click(g.x + 350, header);      // Train
  ASSERT_TRUE(waitForLog("starting with", 60s)) << logText();
  std::ofstream(stall) << "held back";  // every wait of the window now runs out
  ASSERT_TRUE(waitForLog("The window skips frames until it catches up.")) << logText();
  fs::remove(stall);
  ASSERT_TRUE(program_->running()) << logText();
  const std::size_t skipped = logText().size();
  settle();
  click(g.x + 351, header);  // Stop and export: the window answers again
  ASSERT_TRUE(waitForLog("Wrote scene.ply", 60s)) << logText();
  const std::string after = logText().substr(skipped);
  EXPECT_NE(after.find("Training stopped at step"), std::string::npos) << after;
  EXPECT_EQ(logText().find("Could not start"), std::string::npos);
  EXPECT_EQ(close(), 0);
}

}  // namespace
}  // namespace vesk
