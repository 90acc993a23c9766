#pragma once

#include <string>

namespace vesk::testsupport {

// folder/images/a.png (a placeholder, not a decodable picture) and a one-camera, one-image text
// model in folder/sparse/0: enough for the model finder and for importing, not for training.
// Returns the folder.
std::string writeTinyReconstruction(const std::string& folder);

}  // namespace vesk::testsupport
