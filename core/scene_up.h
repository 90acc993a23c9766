#pragma once

#include "core/project.h"
#include "core/vec3.h"

#include <optional>

namespace vesk {

// The project edit behind a chosen up direction: viewUp becomes the vector's three floats, or
// empty (the automatic direction) without one.
void storeSceneUp(Project& project, const std::optional<gs::Vec3>& up);

}  // namespace vesk
