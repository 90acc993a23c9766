/*
 * Runs a program to its end and turns any exit code but 0 into an exception.
 */
#include "tests/support/tool_run.h"

#include <stdexcept>

namespace vesk::testsupport {

void runTool(const std::string& program, const std::vector<std::string>& arguments, const ProcessOptions& options) {
  const ProcessResult result = runProcess(program, arguments, {}, options);
  if (result.exitCode == 0) return;
  std::string text = program + " failed (exit code " + std::to_string(result.exitCode) + ")";
  if (!result.error.empty()) text += ": " + result.error;
  // Each output line goes on its own indented line below the summary.
  for (const std::string& line : result.lastLines) text += "\n  " + line;
  throw std::runtime_error(text);
}

}  // namespace vesk::testsupport
