/*
 * Reads, sets and interprets environment variables. environmentFlag chains environmentValue and
 * leadingInteger, so an unset variable and a text without a leading number both count as off.
 */
#include "platform/environment.h"

#include "platform/error.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vesk {

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied, because a later setenv may invalidate the pointer getenv returned.
  return std::string(value);
}

void setEnvironmentValue(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0)
    throw Error(std::string("Could not set the environment variable ") + name + ": " +
                std::strerror(errno) + ".");
}

int leadingInteger(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r' || text[i] == '\f' || text[i] == '\v'))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Stopping here keeps long digit runs from overflowing value. One more than INT_MAX is let
    // through so that "-2147483648" comes out exact; without the minus it is clamped to
    // 2147483647.
    if (value > static_cast<long long>(INT_MAX) + 1) break;  // clamped below
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

bool environmentFlag(const char* name) {
  const std::optional<std::string> value = environmentValue(name);
  return value && leadingInteger(*value) != 0;
}

}  // namespace vesk
