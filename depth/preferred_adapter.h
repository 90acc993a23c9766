#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace vesk::depth {

// The GPU the engine trains on, by its adapter LUID, so that the depth and mask models pick
// the same one. On this platform the models run on ONNX Runtime's CPU provider and the choice
// is only remembered. Any thread.
void setPreferredAdapter(const std::array<std::uint8_t, 8>& luid);
std::optional<std::array<std::uint8_t, 8>> preferredAdapter();

}  // namespace vesk::depth
