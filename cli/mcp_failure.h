#pragma once

#include <string>

namespace vesk {

// What an MCP tool, a resource read or a job body throws: one whole sentence for the assistant.
// Deliberately not a std::exception, so that a handler's own catch of library errors cannot
// swallow it by accident.
struct Failure {
  std::string message;
};

}  // namespace vesk
