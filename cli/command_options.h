#pragma once

#include "core/project.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The options after a command word: split by fixed lists of names, then written into a
// project's three settings records with their checks.
namespace vesk {

struct CommandArguments {
  std::vector<std::string> positional;        // arguments that are not options, in order
  std::map<std::string, std::string> values;  // option (with its "--") -> value
  std::map<std::string, bool> flags;          // flags given, each true
};

// The option names, built once per process.
const std::vector<std::string>& valuedOptions();
const std::vector<std::string>& meshDetailOptions();  // value optional: low|medium|high|ultra
const std::vector<std::string>& focusSizeOptions();   // value optional: tight|medium|wide
const std::vector<std::string>& flagOptions();

// Reads argv[2] to argv[argc - 1]. On failure returns false with err set; out keeps what was read
// before the failure.
bool parseArguments(int argc, const char* const* argv, CommandArguments& out, std::string& err);

// Writes the settings options into the project, stopping at the first refused one (false with
// err set; earlier options are already written). Throws std::runtime_error for an unknown
// "--background" value.
bool applyOptions(const CommandArguments& arguments, Project& project, std::string& err);

// Value readers: each leaves the target alone when the option is absent.
// Like atoll, truncated to 32 bits; never refuses.
void readIntOption(const CommandArguments& arguments, const std::string& option, int& target);
// Like atoll, as an unsigned 64-bit value; never refuses.
void readUnsignedOption(const CommandArguments& arguments, const std::string& option,
                        std::uint64_t& target);
// Like atof; never refuses.
void readDoubleOption(const CommandArguments& arguments, const std::string& option, double& target);
// A whole number that fits an int and nothing after it; false with err set otherwise.
bool readWholeNumberOption(const CommandArguments& arguments, const std::string& option,
                           int& target, std::string& err);
// A number from low to high (both allowed) and nothing after it; false with
// "%s takes a number from %g to %g" in err otherwise.
bool readRangedOption(const CommandArguments& arguments, const std::string& option, double low,
                      double high, double& target, std::string& err);

}  // namespace vesk
