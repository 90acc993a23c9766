#pragma once

#include "files/camera_set.h"

namespace vesk {

// 400 shots of five rig views each, "f%05d" and a lens suffix, shot v at (0.1 v, 0, 0), in a
// set of size 20.
CameraSet rigShotCameras();

// The viewport's camera under zoom and pan, shot keys and the frusta choice.
void testViewport();
// "Level to ground", quarter turns and levelling, and an up direction kept by the project.
void testViewUp();

}  // namespace vesk
