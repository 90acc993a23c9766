#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

// How the MCP tools read their arguments and describe them in "tools/list".
namespace vesk {

// The member when it is a non-empty JSON string; any other value counts as absent.
std::optional<std::string> stringArg(const nlohmann::json& arguments, const char* name);
// stringArg read as a path: a leading "~" is the home folder, made absolute, normalised, trailing
// separators dropped.
std::optional<std::string> pathArg(const nlohmann::json& arguments, const char* name);
// pathArg, or Failure "<name> is required".
std::string requiredPathArg(const nlohmann::json& arguments, const char* name);
// A JSON number truncated toward zero, or a text read like atoi; other types count as absent.
std::optional<int> intArg(const nlohmann::json& arguments, const char* name);
// Present and the JSON boolean true.
bool isTrue(const nlohmann::json& arguments, const char* name);

nlohmann::json stringSchema(const std::string& description);
nlohmann::json integerSchema(const std::string& description);
nlohmann::json booleanSchema(const std::string& description);
nlohmann::json numberSchema(const std::string& description, double minimum, double maximum);
nlohmann::json choiceSchema(const std::string& description, const std::vector<std::string>& choices);
nlohmann::json toolEntry(const std::string& name, const std::string& description,
                         nlohmann::json properties, const std::vector<std::string>& required);

}  // namespace vesk
