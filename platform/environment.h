#pragma once

#include <optional>
#include <string>

namespace vesk {

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> environmentValue(const char* name);

// Sets an environment variable for this process and the children it starts. Not safe while
// another thread reads the environment: call it during start-up, before threads exist.
void setEnvironmentValue(const char* name, const std::string& value);

// The leading decimal integer of a text, as C's atoi reads it ("12x" is 12, "abc" is 0),
// clamped to the int range.
int leadingInteger(const std::string& text);

// True when the variable is set to a non-zero integer ("1", "2", "-1"; not "0", "", "yes").
bool environmentFlag(const char* name);

}  // namespace vesk
