#pragma once

// Where the built QuillaneCLI is, for the tests that run it as a user would: VESK_BUILD_DIR of
// the environment when set, else the build folder the test program was compiled for.

#include <cstdlib>
#include <string>

namespace vesk {

inline std::string cliPath() {
  const char* dir = std::getenv("VESK_BUILD_DIR");
  return std::string(dir && *dir ? dir : VESK_BUILD_DIR) + "/bin/QuillaneCLI";
}

}  // namespace vesk
