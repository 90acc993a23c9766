#pragma once

// Outside tools that make fixtures (POV-Ray, ffmpeg, COLMAP), run as a user would run them.

#include "core/child_process.h"

#include <string>
#include <vector>

namespace vesk::testsupport {

// Runs the program from an argument vector and waits; throws std::runtime_error with its exit
// code and last output lines when it fails.
void runTool(const std::string& program, const std::vector<std::string>& arguments,
             const ProcessOptions& options = {});

}  // namespace vesk::testsupport
