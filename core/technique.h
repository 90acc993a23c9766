#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The trainer's technique and focus-size names live here, below the trainer, because the
// project record stores them and the command line parses them.
namespace vesk::gs {

enum class Technique : std::int32_t {
  Vanilla = 0,  // adaptive density control: clone, split, prune
  MCMC = 1,     // fixed splat budget, relocation and noise
};

enum class FocusSize : std::int32_t { Tight = 0, Medium = 1, Wide = 2 };

// "Vanilla" for 0, "MCMC" for any other value.
std::string techniqueName(Technique technique);
// The identifier stored in project files: "vanilla" for 0, "mcmc" for any other value.
std::string techniqueId(Technique technique);
// ASCII case-insensitive: vanilla, default, adc, msplat, gsplat; mcmc, revov-avodi, metalgauss.
std::optional<Technique> parseTechnique(std::string_view text);

// 0 "tight", 2 "wide", any other value "medium".
std::string focusSizeName(FocusSize size);
// Exact, case-sensitive: "tight", "medium", "wide".
std::optional<FocusSize> parseFocusSize(std::string_view text);
// The factor on the focus region's radius: 0.5 tight, 1.5 wide, 1 otherwise.
float focusSizeScale(FocusSize size);

}  // namespace vesk::gs
