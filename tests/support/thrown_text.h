#pragma once

#include <exception>
#include <functional>
#include <string>

namespace vesk {

// The text a call throws, or "(nothing thrown)".
inline std::string thrownText(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

}  // namespace vesk
