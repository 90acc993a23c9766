// Quillane, the windowed program. Given a command word it is the command-line program and opens
// no window; otherwise it runs the application object with the path it was given, if any.
#include "app/app.h"
#include "cli/command_dispatcher.h"
#include "core/text.h"
#include "gs/gpu/vulkan_context.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  vesk::gs::prepareVulkanLoader();
  std::vector<std::string> arguments = vesk::utf8Argv(argc, argv);
  if (arguments.size() >= 2 && vesk::isCommandWord(arguments[1])) {
    // A terminal already shows standard output and error as UTF-8: nothing to attach or switch.
    // "mcp" keeps its streams exactly as the caller set them up.
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return vesk::runCommand(static_cast<int>(arguments.size()), pointers.data());
  }
  auto app = std::make_unique<vesk::App>();
  const int code = app->run(arguments.size() >= 2 ? arguments[1] : std::string());
  app.reset();
  return code;
}
