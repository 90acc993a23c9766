/*
 * Turns JSON numbers into unsigned 64-bit values and refuses every other kind; both lookups by key
 * end in the same check, so they fail with the same message.
 */
#include "files/gltf_fields.h"

#include "platform/error.h"

namespace vesk {

std::uint64_t gltfWholeNumber(const nlohmann::json& value, const std::string& key, const std::string& name) {
  // The parser stores whole numbers from 0 up as unsigned; the signed branch serves non-negative
  // values set from code.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  throw Error(name + "'s glTF document has a bad " + key);
}

std::uint64_t gltfWholeNumberOr0(const nlohmann::json& object, const char* key, const std::string& name) {
  if (!object.is_object()) return 0;
  const auto found = object.find(key);
  return found == object.end() ? 0 : gltfWholeNumber(*found, key, name);
}

std::uint64_t gltfRequiredWholeNumber(const nlohmann::json& object, const char* key, const std::string& name) {
  return gltfWholeNumber(object.at(key), key, name);
}

}  // namespace vesk
