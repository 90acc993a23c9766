#pragma once

#include "core/child_process.h"

#include <filesystem>
#include <string>

namespace vesk::testsupport {

// Runs tests/scan/tools/<script> with node on the file, giving it the npm modules under .cache;
// returns what it printed (one JSON line).
inline std::string runNpmReader(const std::string& script, const std::string& file) {
  const std::filesystem::path tests = std::filesystem::path(VESK_TEST_DATA_DIR).parent_path();
  const std::filesystem::path modules = tests.parent_path() / ".cache/npm/node_modules";
  std::string out;
  runProcess("node", {(tests / "scan/tools" / script).string(), modules.string(), file},
             [&](const std::string& line) { out += line; });
  return out;
}

}  // namespace vesk::testsupport
