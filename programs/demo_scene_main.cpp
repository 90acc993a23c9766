// vesk_demo_scene FOLDER: writes a small scene with known cameras (images and a COLMAP text
// model) for the demo script to import and train.
#include "core/error.h"
#include "selfcheck/synthetic_dataset.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vesk_demo_scene FOLDER\n");
    return 2;
  }
  try {
    vesk::SyntheticDatasetOptions options;
    const vesk::SyntheticDataset dataset = vesk::makeSyntheticDataset(options);
    vesk::writeSyntheticDataset(dataset, argv[1], options.sparsePoints);
    std::printf("Wrote %zu views of %dx%d and a COLMAP model to %s\n", dataset.images.size(),
                options.width, options.height, argv[1]);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
