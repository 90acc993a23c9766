/*
 * Writes the smallest COLMAP text model, one camera and one image, beside its picture folder.
 */
#include "tests/support/tiny_reconstruction.h"

#include "tests/support/temp_folder.h"

#include <filesystem>

namespace vesk::testsupport {

std::string writeTinyReconstruction(const std::string& folder) {
  const std::filesystem::path root(folder);
  std::filesystem::create_directories(root / "images");
  std::filesystem::create_directories(root / "sparse" / "0");
  writeBytes((root / "images" / "a.png").string(), "x");
  writeBytes((root / "sparse" / "0" / "cameras.txt").string(), "1 PINHOLE 64 48 50 50 32 24\n");
  // Identity rotation, zero translation, camera 1. Each image takes two lines; the empty second
  // one lists no observed points.
  writeBytes((root / "sparse" / "0" / "images.txt").string(), "1 1 0 0 0 0 0 0 1 a.png\n\n");
  writeBytes((root / "sparse" / "0" / "points3D.txt").string(), "");
  return folder;
}

}  // namespace vesk::testsupport
