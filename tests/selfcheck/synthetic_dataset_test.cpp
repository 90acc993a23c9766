/*
 * Renders a small synthetic dataset, writes it to disk as a COLMAP model with images, and reads it
 * back to compare names, rotations and pixels with the dataset in memory. A second test checks
 * that out-of-range options throw.
 */
#include "selfcheck/synthetic_dataset.h"

#include "platform/error.h"
#include "files/colmap_model.h"
#include "files/image_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace vesk {
namespace {

namespace fs = std::filesystem;

TEST(SyntheticDataset, WritesAModelThatReadsBackWithItsCameras) {
  SyntheticDatasetOptions options;
  options.views = 6;
  options.width = 48;
  options.height = 32;
  options.splats = 600;
  options.sparsePoints = 50;
  const SyntheticDataset dataset = makeSyntheticDataset(options);
  ASSERT_EQ(dataset.images.size(), 6u);

  // The object is in view: every image has lit pixels and dark background.
  for (const gs::RGB8Image& image : dataset.images) {
    int lit = 0;
    // Counts channel bytes rather than pixels, which is why the upper bound below is
    // pixels.size(), also in bytes.
    for (std::uint8_t v : image.pixels) lit += v > 20;
    EXPECT_GT(lit, 0);
    EXPECT_LT(lit, static_cast<int>(image.pixels.size()));
  }

  const fs::path folder = fs::path(testing::TempDir()) / "synthetic_dataset";
  fs::remove_all(folder);
  writeSyntheticDataset(dataset, folder.string(), options.sparsePoints);
  const gs::colmap::Reconstruction model =
      gs::colmap::readReconstruction((folder / "sparse" / "0").string(), true);
  ASSERT_EQ(model.images.size(), 6u);
  // Positions are a flat x, y, z list, so the 50 sparse points asked for give 150 floats.
  EXPECT_EQ(model.points.positions.size(), 150u);
  for (std::size_t v = 0; v < model.images.size(); ++v) {
    SCOPED_TRACE(v);
    const gs::colmap::Image& image = model.images[v];
    // The model's images must come back in the dataset's order, since the same index is used for
    // names, cameras and pixels.
    EXPECT_EQ(image.name, dataset.names[v]);
    const std::array<float, 9> r = image.rotation();
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(r[i], dataset.cameras[v].rotation[i], 1e-5);
    const auto decoded = gs::readImage((folder / "images" / image.name).string(), false);
    ASSERT_TRUE(decoded);
    // Exact equality, so the images have to be stored without loss; a lossy format would fail
    // here.
    EXPECT_EQ(decoded->pixels, dataset.images[v].pixels);
  }
  fs::remove_all(folder);
}

TEST(SyntheticDataset, RefusesOptionsOutOfRange) {
  // The unary plus turns each lambda into a plain function pointer, giving the list a single
  // element type. Each one spoils one option and leaves the others at their defaults.
  for (auto change : {+[](SyntheticDatasetOptions& o) { o.views = 1; },
                      +[](SyntheticDatasetOptions& o) { o.width = 8; },
                      +[](SyntheticDatasetOptions& o) { o.splats = 0; }}) {
    SyntheticDatasetOptions options;
    change(options);
    EXPECT_THROW(makeSyntheticDataset(options), Error);
  }
}

}  // namespace
}  // namespace vesk
