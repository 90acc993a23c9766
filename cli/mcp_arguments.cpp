/*
 * Turns the loosely typed JSON arguments of a tool call into C++ values, and builds the JSON that
 * describes such arguments to the caller. The readers treat a missing member or one of the wrong
 * type as absent, so each caller decides whether that matters. Path reading is layered: the
 * required form calls the optional one, which calls the string reader. The schema builders supply
 * the properties that the tool entry wraps. Nothing here keeps state between calls.
 */
#include "cli/mcp_arguments.h"

#include "cli/mcp_failure.h"
#include "core/text.h"
#include "platform/environment.h"

#include <climits>
#include <cmath>
#include <filesystem>

namespace vesk {

namespace fs = std::filesystem;

std::optional<std::string> stringArg(const nlohmann::json& arguments, const char* name) {
  if (!arguments.is_object()) return std::nullopt;
  const auto found = arguments.find(name);
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  std::string text = found->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> pathArg(const nlohmann::json& arguments, const char* name) {
  std::optional<std::string> text = stringArg(arguments, name);
  if (!text) return std::nullopt;
  // Indexing is safe because stringArg never returns an empty text. With HOME=/home/u, "~/shots"
  // becomes "/home/u/shots"; without HOME the tilde stays an ordinary character.
  if ((*text)[0] == '~') {
    if (const std::optional<std::string> home = environmentValue("HOME"))
      text = *home + text->substr(1);
  }
  try {
    // Normalising works on the text alone, so links are not resolved: "/data/a/../b/" gives
    // "/data/b/", then the loop drops the last slash. Its size test keeps the root "/" from
    // becoming empty.
    std::string path = utf8FromPath(fs::absolute(pathFromUtf8(*text)).lexically_normal());
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
  } catch (const std::exception& error) {
    throw Failure{std::string(name) + " is not a usable path: " + error.what()};
  }
}

std::string requiredPathArg(const nlohmann::json& arguments, const char* name) {
  std::optional<std::string> path = pathArg(arguments, name);
  if (!path) throw Failure{std::string(name) + " is required"};
  return *path;
}

std::optional<int> intArg(const nlohmann::json& arguments, const char* name) {
  if (!arguments.is_object()) return std::nullopt;
  const auto found = arguments.find(name);
  if (found == arguments.end()) return std::nullopt;
  if (found->is_string()) return leadingInteger(found->get<std::string>());
  if (found->is_number_integer()) {
    // An unsigned value above LLONG_MAX would turn negative in the cast, so it is capped first.
    // The clamp below then makes 3000000000 into 2147483647.
    const long long value = found->is_number_unsigned()
                                ? static_cast<long long>(std::min<std::uint64_t>(
                                      found->get<std::uint64_t>(), LLONG_MAX))
                                : found->get<long long>();
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
  }
  if (found->is_number_float()) {
    const double value = std::trunc(found->get<double>());
    // Clamp passes NaN through, and casting NaN to int is undefined, so it is answered here.
    if (std::isnan(value)) return 0;
    return static_cast<int>(std::clamp(value, static_cast<double>(INT_MIN),
                                       static_cast<double>(INT_MAX)));
  }
  return std::nullopt;
}

bool isTrue(const nlohmann::json& arguments, const char* name) {
  if (!arguments.is_object()) return false;
  const auto found = arguments.find(name);
  // The text "true" and the number 1 both count as false.
  return found != arguments.end() && found->is_boolean() && found->get<bool>();
}

nlohmann::json stringSchema(const std::string& description) {
  return {{"description", description}, {"type", "string"}};
}

nlohmann::json integerSchema(const std::string& description) {
  return {{"description", description}, {"type", "integer"}};
}

nlohmann::json booleanSchema(const std::string& description) {
  return {{"description", description}, {"type", "boolean"}};
}

nlohmann::json numberSchema(const std::string& description, double minimum, double maximum) {
  return {{"description", description}, {"maximum", maximum}, {"minimum", minimum},
          {"type", "number"}};
}

nlohmann::json choiceSchema(const std::string& description,
                            const std::vector<std::string>& choices) {
  return {{"description", description}, {"enum", choices}, {"type", "string"}};
}

nlohmann::json toolEntry(const std::string& name, const std::string& description,
                         nlohmann::json properties, const std::vector<std::string>& required) {
  // An empty list of required names still yields an array, [].
  return {{"description", description},
          {"inputSchema",
           {{"properties", std::move(properties)},
            {"required", nlohmann::json(required)},
            {"type", "object"}}},
          {"name", name}};
}

}  // namespace vesk
