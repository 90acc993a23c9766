#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vesk {

// How long operations report: a text and, when known, a fraction from 0 to 1. May be empty.
using ProgressCallback = std::function<void(const std::string& text, std::optional<double> fraction)>;

// Asked between pieces of work; true means stop (by throwing Cancelled). May be empty.
using CancelCheck = std::function<bool()>;

}  // namespace vesk
