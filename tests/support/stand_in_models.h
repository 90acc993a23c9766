#pragma once

// Stand-in depth and person models with the real models' input and output names and shapes,
// made with python3-onnx, and a tools folder that holds them beside ONNX Runtime.

#include <string>

namespace vesk::testsupport {

// The depth stand-in: the blue channel is inverse depth (z = 255 / blue), so a picture rendered
// with inverse depth in blue gives its true relative depth; points lie on a pinhole whose
// canvas-relative focal is `focal`; normals (R/127.5 - 1, G/127.5 - 1, 1); valid where blue >= 1.
// Variants: "ok", "inf" (unguarded 255 / blue), "nomask" (no "mask" output), "wrongsize" (a
// short "mask"), "wronginput" (an input of another size). Made once per process; the path.
std::string standInDepthModel(double focal = 1.0, const std::string& variant = "ok");
// The person stand-in: a person where red stands out, (R - (G + B) / 2) / 128.
std::string standInPersonModel();

struct StandInModels {
  bool depth = true;
  bool person = true;
  double focal = 1.0;
  std::string depthVariant = "ok";
};

// Fills <toolsFolder>/depth with ONNX Runtime and the chosen models and points the depth
// work's tools folder at it.
void useStandInTools(const std::string& toolsFolder, const StandInModels& models = {});
// The program's own tools folder again, and no GPU stand-in.
void resetTools();

}  // namespace vesk::testsupport
