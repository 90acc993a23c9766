#pragma once

#include <cstdint>
#include <string>

namespace vesk {

// The stages of a build, in running order.
enum class Stage : std::int32_t { Frames = 0, Sparse = 1, Train = 2 };
inline constexpr int kStageCount = 3;

// "Prepare frames", "Sparse reconstruction", "Train Gaussians"; empty for any other value.
const char* stageName(Stage stage);

enum class StageState : std::int32_t {
  NotRun = 0,    // never run, reset, or cancelled
  Running = 1,
  Done = 2,      // the text summarises the result
  Failed = 3,    // the text is the failure's message
  Imported = 4,  // the project trains from an existing reconstruction: does not apply
};

struct StageStatus {
  StageState state = StageState::NotRun;
  std::string text;
  float progress = -1.0f;  // 0 to 1, or -1 for indeterminate
  bool operator==(const StageStatus&) const = default;
};

}  // namespace vesk
