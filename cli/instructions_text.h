#pragma once

#include <string>
#include <vector>

namespace vesk {

// The guide the MCP server gives assistants (its "initialize" instructions, and what the command
// "instructions" prints): plain ASCII, at most 80 columns. Built once per process.
const std::string& instructionsText();

// The rules for shooting a capture that reconstructs well; aerial adds the drone lines.
std::vector<std::string> captureAdvice(bool aerial);

}  // namespace vesk
