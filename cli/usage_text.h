#pragma once

// The one help text of the command line, printed as it is by "help" and after usage errors.
namespace vesk {

extern const char* const usageText;

}  // namespace vesk
