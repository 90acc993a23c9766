#pragma once

#include "files/image.h"
#include "files/view_camera.h"
#include "files/splat_params.h"

#include <cstdint>
#include <string>
#include <vector>

// A small scene with known cameras: a coloured ball of splats seen from a ring of cameras, each
// view rendered by the CPU reference renderer. Used for the demo and for tests that need a
// training dataset whose answer is known.
namespace vesk {

struct SyntheticDatasetOptions {
  int views = 24;             // cameras on the ring
  int width = 160;            // pixels
  int height = 120;           // pixels
  int splats = 4000;          // splats of the object
  int sparsePoints = 800;     // points written to the sparse model
  std::uint32_t seed = 7;
  void validate() const;
};

struct SyntheticDataset {
  gs::SplatParams truth;                 // the splats the views were rendered from
  std::vector<gs::ViewCamera> cameras;   // one a view, in order
  std::vector<gs::RGB8Image> images;     // one a view, in order
  std::vector<std::string> names;        // image file names, in order
};

SyntheticDataset makeSyntheticDataset(const SyntheticDatasetOptions& options);

// Writes folder/images/<name>.png and a COLMAP text model in folder/sparse/0 (one PINHOLE
// camera, every image registered, the sparse points with the truth's colours).
void writeSyntheticDataset(const SyntheticDataset& dataset, const std::string& folder,
                           int sparsePoints);

}  // namespace vesk
