#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

// Counts, indices, offsets and lengths of a glTF document from outside. The JSON may hold any
// number there; only a whole number from 0 up is taken, so nothing negative, fractional or past
// 64 bits is ever cast. A bad value throws vesk::Error: name + "'s glTF document has a bad " + key.
namespace vesk {

// value itself, read as the number under key.
std::uint64_t gltfWholeNumber(const nlohmann::json& value, const std::string& key, const std::string& name);
// object's member key; 0 when object has none (or is no object).
std::uint64_t gltfWholeNumberOr0(const nlohmann::json& object, const char* key, const std::string& name);
// object's member key, which must be there (a missing one fails as object.at(key) does).
std::uint64_t gltfRequiredWholeNumber(const nlohmann::json& object, const char* key, const std::string& name);

}  // namespace vesk
