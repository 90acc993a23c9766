// QuillaneCLI: the console program. It makes the process ready and hands every argument to the
// command dispatcher, whose result is the exit code.
#include "cli/command_dispatcher.h"
#include "core/crash_report.h"
#include "core/text.h"
#include "gs/gpu/vulkan_context.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  vesk::gs::prepareVulkanLoader();
  vesk::installCrashReporter("QuillaneCLI", nullptr);
  // The console takes UTF-8 as it is here: no code page to switch.
  std::vector<std::string> arguments = vesk::utf8Argv(argc, argv);
  if (arguments.size() < 2) arguments.resize(2, "help");  // no command: show the usage
  std::vector<char*> pointers;
  pointers.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return vesk::runCommand(static_cast<int>(arguments.size()), pointers.data());
}
