/*
 * Changes viewUp in memory only; Project::save must follow to store it.
 */
#include "core/scene_up.h"

namespace vesk {

void storeSceneUp(Project& project, const std::optional<gs::Vec3>& up) {
  if (up)
    project.viewUp = {(*up)[0], (*up)[1], (*up)[2]};
  else
    project.viewUp.clear();
}

}  // namespace vesk
