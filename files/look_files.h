#pragma once

#include "files/scene_look.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

// Where a scene's look is recorded and how it is baked into files that already hold graded
// colours: the look comment line of a splat PLY, look.json beside the scene files, the per-photo
// looks of exposure compensation (output/exposure.json), and re-baking a PLY or .splat file from
// the look it was written with to a new one. Paths are UTF-8; failures throw vesk::Error.
namespace vesk::gs {

// The words after "comment ": "look gain r g b offset r g b" for a diagonal matrix, else
// "look matrix" and nine entries row by row, then the offset. Numbers as "%.6g".
std::string lookComments(const SceneLook& look);
// One whole header line, "comment" included; nothing unless it is exactly one of the two forms.
std::optional<SceneLook> parseLookComments(const std::string& line);
// The first look comment of the PLY's header (at most 400 lines), else the identity. Never throws.
SceneLook readPlyLook(const std::string& path);

// A black-and-white look (saturation -100) cannot be undone: throws naming the file.
void requireInvertible(const SceneLook& look, const std::string& path);

// Rewrites the file's colours from oldLook to newLook (into outputPath, or in place when it is
// empty) through a ".look" file beside the target; a failure leaves the target as it was.
void bakeLookIntoPly(const std::string& path, const SceneLook& oldLook, const SceneLook& newLook,
                     const std::string& outputPath);
void bakeLookIntoSplat(const std::string& path, const SceneLook& oldLook, const SceneLook& newLook,
                       const std::string& outputPath);

}  // namespace vesk::gs

namespace vesk {

// {"blue":[...],"green":[...],"offset":[...],"red":[...]}: the matrix rows and the offset.
nlohmann::json lookToJson(const gs::SceneLook& look);
// Also reads {"gain":[r,g,b],"offset":[...]}; nothing when the value is not a look.
std::optional<gs::SceneLook> lookFromJson(const nlohmann::json& value);

// The identity when the file is missing, not JSON or holds no look. Never throws.
gs::SceneLook readLookJson(const std::string& path);
// Name to look (array elements by their index); empty when unreadable. Never throws.
std::map<std::string, gs::SceneLook> readLooks(const std::string& path);

void writeLookJson(const std::string& path, const gs::SceneLook& look);  // without white space
void writeLooks(const std::string& path, const std::map<std::string, gs::SceneLook>& looks);  // indent 2

// The text as the file's exact bytes, through path + ".part" and a rename; creates the folder.
void writeFileAtomically(const std::string& path, const std::string& text);

}  // namespace vesk
