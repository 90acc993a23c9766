#pragma once

#include "files/scene_look.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The look recorded in a textured mesh (output/scene.glb, under "quillaneLook" of the document's
// top-level "extras") and the re-grading of a finished project's scene files to a new look
// without training again. Failures throw vesk::Error with a sentence naming the file.
namespace vesk {

// A binary glTF in memory: its JSON document and the bytes of its binary chunk.
struct Glb {
  nlohmann::json document;
  std::vector<std::uint8_t> binary;
};

Glb readGlb(const std::string& path);
// Nothing on any failure, or when the file records no look.
std::optional<gs::SceneLook> readGlbLook(const std::string& path);
// Re-grades the texture from the look the file records to newLook and replaces the file through
// a temporary one. A file whose data spans more than one buffer is refused, not rewritten.
void regradeGlb(const std::string& path, const gs::SceneLook& newLook);

// Re-grades output/scene.ply, scene.splat and scene.glb of the project (those that exist) and
// writes output/look.json; stops at the first failure. Each file's change is worked out from the
// look that file itself carries where it records one, so a re-grade that failed part way never
// grades a file twice.
void writeSceneLook(const std::string& projectFolder, const gs::SceneLook& newLook);

}  // namespace vesk
