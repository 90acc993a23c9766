#pragma once

#include "core/nimbrel_capture.h"
#include "core/project.h"
#include "core/vec3.h"
#include "files/camera_set.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

// What besides the cameras says which way is up in a project: the first scan input's record
// and the gravity a Nimbrel phone recorded per frame. Read off the interface thread.
struct SceneUpSources {
  std::optional<gs::Vec3> scan;
  std::map<std::string, NimbrelCapture::Up> phoneUps;  // by frame name
};

// Never throws: a source that cannot be read is left out.
SceneUpSources readSceneUpSources(const Project& project);

// The up direction found without the user (the cameras', replaced by the scan's, else by the
// phone's when its frames agree) and the one the view uses (the project's stored one above all).
struct SceneUpChoice {
  gs::Vec3 automatic{0, -1, 0};
  gs::Vec3 used{0, -1, 0};
  bool fromProject = false;
};
SceneUpChoice chooseSceneUp(const gs::Vec3& fromCameras, const std::vector<SolvedCamera>& cameras,
                            const SceneUpSources& sources, const std::optional<gs::Vec3>& stored);

}  // namespace vesk
