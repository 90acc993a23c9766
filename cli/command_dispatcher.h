#pragma once

#include <string>
#include <string_view>
#include <vector>

// The one entry of the command line, shared by the console program and the windowed program
// (which calls it when its first argument is a command word).
namespace vesk {

// "run", "train", "import", "batch", "devices", "help", "--help", "-h", "--version", "mcp",
// "instructions", "version", in that order.
const std::vector<std::string>& commandWords();

// The text is one of the command words exactly (case-sensitive).
bool isCommandWord(std::string_view text);

// Runs the command named by argv[1] to its end on the calling thread and returns the process's
// exit code: 0 success, 1 a failure at run time, 2 a wrong command line, 130 a cancelled run.
// argv holds argc UTF-8 texts and a null pointer; argc is at least 2. Called once per process.
int runCommand(int argc, char** argv);

}  // namespace vesk
