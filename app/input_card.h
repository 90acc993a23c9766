#pragma once

#include "core/project.h"

#include <cstddef>
#include <string>
#include <vector>

// The texts of the input and Prepare frames cards that depend only on the project's inputs.
namespace vesk {

// The Prepare frames card's line before the stage has run, from the first input's kind.
std::string ingestSubtitle(const std::vector<InputSource>& inputs);

// The input card's note for a project of several sources; empty for one or none.
std::string multiSourceNote(std::size_t inputCount);

}  // namespace vesk
