#include "depth/mask_kit.h"

#include "depth/auto_masker.h"
#include "depth/ort_library.h"
#include "files/image_io.h"
#include "tests/support/stand_in_models.h"
#include "tests/support/temp_folder.h"
#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace vesk {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> maskOf(int width, int height, std::initializer_list<std::pair<int, int>> set) {
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(width) * height, 0);
  for (const auto& [x, y] : set) mask[static_cast<std::size_t>(y) * width + x] = 1;
  return mask;
}

// No bounds check: x must be below width, or the lookup silently lands in the next row.
bool at(const std::vector<std::uint8_t>& mask, int width, int x, int y) {
  return mask[static_cast<std::size_t>(y) * width + x] != 0;
}

TEST(MaskKit, GrowingCrossesTheSeamOnlyWhenThePictureWraps) {
  const std::vector<std::uint8_t> seam = maskOf(10, 4, {{0, 1}});
  // Radius 1 around (0,1) covers rows 0 to 2 and columns 0 and 1, plus column 9 when the left and
  // right edges are joined.
  const std::vector<std::uint8_t> wrapped = dilateMask(seam, 10, 4, 1, true);
  const std::vector<std::uint8_t> plain = dilateMask(seam, 10, 4, 1, false);
  EXPECT_TRUE(at(wrapped, 10, 9, 1));
  EXPECT_TRUE(at(wrapped, 10, 1, 0));
  EXPECT_TRUE(at(wrapped, 10, 0, 2));
  EXPECT_TRUE(at(wrapped, 10, 9, 0));  // the square reaches the diagonal across the seam
  EXPECT_FALSE(at(wrapped, 10, 2, 1));
  EXPECT_FALSE(at(plain, 10, 9, 1));
  EXPECT_TRUE(at(plain, 10, 1, 2));
  // A negative radius leaves the mask as it was.
  EXPECT_EQ(dilateMask(seam, 10, 4, -1, true), seam);
}

TEST(MaskKit, SpecksUnderTheMinimumAreDropped) {
  std::vector<std::uint8_t> mask(20 * 20, 0);
  for (int y = 2; y < 10; ++y)
    for (int x = 2; x < 10; ++x) mask[y * 20 + x] = 1;
  // A lone pixel, far below the minimum of 20, while the 8 by 8 block above has 64.
  mask[15 * 20 + 15] = 1;
  // A region of exactly the minimum stays: 20 pixels on the left edge, joined across the seam
  // to one more pixel only when wrapping.
  for (int y = 0; y < 20; ++y) mask[y * 20 + 0] = 1;
  // This pixel touches the left column only across the seam: 20 + 1 = 21 pixels with the wrap, two
  // separate regions without it.
  mask[0 * 20 + 19] = 1;
  const std::vector<std::uint8_t> kept = filterMaskRegions(mask, 20, 20, 20, false);
  EXPECT_TRUE(at(kept, 20, 5, 5));
  EXPECT_FALSE(at(kept, 20, 15, 15));
  EXPECT_TRUE(at(kept, 20, 0, 7));
  EXPECT_FALSE(at(kept, 20, 19, 0));  // alone without the wrap
  // With a minimum of 21 the joined region just passes, and the column of 20 fails once the wrap
  // is off.
  EXPECT_TRUE(at(filterMaskRegions(mask, 20, 20, 21, true), 20, 19, 0));
  EXPECT_FALSE(at(filterMaskRegions(mask, 20, 20, 21, false), 20, 0, 7));
}

TEST(MaskKit, ViewTagsFromTheFileNameOnly) {
  for (const auto& [name, tag] :
       {std::pair{"s02/f00012_lens1.jpg", "lens1"}, {"f00003_v04.jpg", "v04"}, {"f00003_vup.jpg", "vup"},
        {"f00003.jpg", ""}, {"IMG_0001.jpg", ""}, {"rig_v1/f00003.jpg", ""}, {"f00003_len.jpg", ""}}) {
    // The tag is the last part of the name, and only in a known form: "_len" without a number
    // gives none, and "rig_v1" does not count because it belongs to the folder.
    EXPECT_EQ(viewTagOf(name), tag) << name;
  }
}

class MaskFiles : public testsupport::TempFolderTest {
 protected:
  void TearDown() override {
    testsupport::resetTools();
    TempFolderTest::TearDown();
  }
  // Frames with a still upper half (the rig) over a lower half of noise, or noise all over.
  std::vector<std::string> writeFrames(const std::string& folder, int count, bool stillTop,
                                       const std::function<void(gs::RGB8Image&, int)>& paint = {}) {
    // The fixed seed gives the same noise on each call, so results do not vary between runs.
    std::mt19937 noise(3);
    std::vector<std::string> names;
    fs::create_directories(path(folder));
    for (int i = 0; i < count; ++i) {
      gs::RGB8Image frame{128, 128, std::vector<std::uint8_t>(128 * 128 * 3)};
      for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 128; ++x) {
          // Noise changes from frame to frame, so the lower half can never pass for a still part;
          // the constant 90 in the upper half can.
          const std::uint8_t grey = stillTop && y < 64 ? 90 : static_cast<std::uint8_t>(noise() & 0xFF);
          for (int c = 0; c < 3; ++c) frame.pixels[(y * 128 + x) * 3 + c] = grey;
        }
      }
      // Painting comes after the background so that the figure covers it. The index passed counts
      // from 0 while file names count from 1: index 2 is s01_f00003.png.
      if (paint) paint(frame, i);
      char name[32];
      std::snprintf(name, sizeof name, "s01_f%05d.png", i + 1);
      // PNG keeps the still half exactly still.
      std::vector<std::uint8_t> bytes;
      // The writer takes four channels, so each pixel gets an opaque alpha.
      for (std::size_t p = 0; p < frame.pixels.size() / 3; ++p) {
        bytes.insert(bytes.end(), {frame.pixels[p * 3], frame.pixels[p * 3 + 1], frame.pixels[p * 3 + 2], 255});
      }
      EXPECT_TRUE(gs::writePngRgba(path(folder + "/" + name), 128, 128, bytes.data()));
      names.push_back(name);
    }
    return names;
  }
  // A mask carries its frame's name with the ending replaced by .png; an empty result means no
  // readable mask was there.
  std::optional<std::vector<std::uint8_t>> maskFile(const std::string& folder, const std::string& frame) {
    return readMask(path(folder + "/" + stripExtensionOf(frame) + ".png"), 128, 128);
  }
  static std::string stripExtensionOf(const std::string& name) { return name.substr(0, name.rfind('.')); }
};

TEST_F(MaskFiles, WrittenAndReadBackAtAnotherSize) {
  std::vector<std::uint8_t> block(20 * 20, 0);
  for (int y = 2; y < 10; ++y)
    for (int x = 2; x < 10; ++x) block[y * 20 + x] = 1;
  writeMask(block, 20, 20, path("sub/deeper/a.png"));
  // Read at twice the size, the block over 2 to 9 covers 4 to 19, so (10,10) is inside it and
  // (30,30) is not.
  const auto twice = readMask(path("sub/deeper/a.png"), 40, 40);
  ASSERT_TRUE(twice.has_value());
  EXPECT_TRUE(at(*twice, 40, 10, 10));
  EXPECT_FALSE(at(*twice, 40, 30, 30));
  // A missing file and a folder in its place both read as no mask, whereas a failed write below
  // throws and names the path.
  EXPECT_FALSE(readMask(path("b.png"), 4, 4).has_value());
  fs::create_directories(path("c.png"));
  EXPECT_FALSE(readMask(path("c.png"), 4, 4).has_value());
  fs::create_directories(path("blocked"));
  EXPECT_EQ(thrownText([&] { writeMask(block, 20, 20, path("blocked")); }),
            "Could not write the mask " + path("blocked"));
}

TEST_F(MaskFiles, StillPartsNeedSixFramesAndTakeTheFirstSize) {
  std::vector<std::string> names = writeFrames("frames", 6, true);
  std::vector<std::string> paths;
  for (const std::string& name : names) paths.push_back(path("frames/" + name));
  // Five frames are one too few to judge stillness, so there is no region at all.
  EXPECT_FALSE(stillRegionMask({paths.begin(), paths.begin() + 5}, {}).has_value());
  // The first frame is larger than the others: the still test works at its scaled size.
  std::vector<std::uint8_t> bytes(512 * 256 * 4, 255);
  ASSERT_TRUE(gs::writePngRgba(path("frames/big.png"), 512, 256, bytes.data()));
  std::vector<std::string> mixed{path("frames/big.png")};
  mixed.insert(mixed.end(), paths.begin(), paths.end());
  // The 512 by 256 frame comes first and sets the working size, halved to 256 by 128; the 128 by
  // 128 frames alone are used unscaled.
  const std::optional<StillRegion> region = stillRegionMask(mixed, {});
  ASSERT_TRUE(region.has_value());
  EXPECT_EQ(region->width, 256);
  EXPECT_EQ(region->height, 128);
  const std::optional<StillRegion> same = stillRegionMask(paths, {});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->width, 128);
  EXPECT_TRUE(at(same->mask, 128, 64, 20));
  EXPECT_FALSE(at(same->mask, 128, 64, 110));
  // Cancelling here gives an empty result, while maskOperator throws "Cancelled".
  EXPECT_FALSE(stillRegionMask(paths, [] { return true; }).has_value());
}

TEST_F(MaskFiles, ARigsStillPartsAreMaskedAndHandHeldFootageIsNot) {
  const std::vector<std::string> names = writeFrames("images", 12, true);
  int reports = 0;
  double lastFraction = 0.0;
  const auto progress = [&](const std::string& text, double fraction) {
    ++reports;
    lastFraction = fraction;
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the text free.
    EXPECT_EQ(text.rfind("Masking the scanner and its operator ", 0), 0u);
  };
  // No masker is passed, so the masks come from the still parts alone. The return value counts the
  // frames that have a mask.
  EXPECT_EQ(maskOperator({names}, path("images"), path("rig"), true, nullptr, progress, {}, true, 0.05), 12);
  EXPECT_EQ(reports, 12);
  EXPECT_DOUBLE_EQ(lastFraction, 0.5);
  const auto mask = maskFile("rig", names[3]);
  ASSERT_TRUE(mask.has_value());
  EXPECT_TRUE(at(*mask, 128, 64, 10));
  EXPECT_FALSE(at(*mask, 128, 64, 120));
  // With the rig flag off the same still half is ignored, and as there is nothing to mask, not
  // even the output folder is made.
  EXPECT_EQ(maskOperator({names}, path("images"), path("hand"), true, nullptr, {}, {}, false, 0.05), 0);
  EXPECT_FALSE(fs::exists(path("hand")));

  // An existing mask is merged, never replaced: the hand-held run keeps what another writer put.
  writeMask(maskOf(128, 128, {{5, 120}}), 128, 128, path("rig2/s01_f00001.png"));
  // Nothing new is found, yet the count is 1 because the first frame's earlier mask still stands.
  EXPECT_EQ(maskOperator({names}, path("images"), path("rig2"), false, nullptr, {}, {}, false, 0.05), 1);
  EXPECT_TRUE(at(*maskFile("rig2", names[0]), 128, 5, 120));

  EXPECT_EQ(thrownText([&] { maskOperator({names}, path("images"), path("x"), false, nullptr, {}, [] { return true; }, true, 0.05); }),
            "Cancelled");
}

// A red figure (a person to the stand-in model) on noise.
void paintFigure(gs::RGB8Image& frame, int left, int top, int width, int height) {
  // Nothing is clipped, so the rectangle must fit inside the frame; column left + width and row
  // top + height stay unpainted.
  for (int y = top; y < top + height; ++y) {
    for (int x = left; x < left + width; ++x) {
      std::uint8_t* p = &frame.pixels[(static_cast<std::size_t>(y) * frame.width + x) * 3];
      p[0] = 230;
      p[1] = 20;
      p[2] = 20;
    }
  }
}

TEST_F(MaskFiles, PeopleAndTheOperatorsPlace) {
  // The second flag supplies the person segmentation model; with it off, AutoMasker::open throws.
  testsupport::useStandInTools(path("tools"), {false, true});
  AutoMasker masker = AutoMasker::open();

  // Everyone found, when asked: a figure that wanders through the footage.
  const std::vector<std::string> wandering = writeFrames("people", 8, false, [](gs::RGB8Image& f, int i) {
    // Each step of 12 equals the figure's width, so no two frames share a column of it and no
    // place repeats.
    paintFigure(f, 8 + i * 12, 30, 12, 40);
  });
  EXPECT_EQ(maskOperator({wandering}, path("people"), path("every"), true, &masker, {}, {}, false, 0.05), 8);
  const auto third = maskFile("every", wandering[2]);
  ASSERT_TRUE(third.has_value());
  // Frame index 2 has its figure at 8 + 2 * 12 = 32, so its middle column is 38.
  EXPECT_TRUE(at(*third, 128, 8 + 24 + 6, 50));
  EXPECT_FALSE(at(*third, 128, 120, 120));
  // A small figure is left in unless everyone is asked for.
  EXPECT_EQ(maskOperator({wandering}, path("people"), path("some"), false, &masker, {}, {}, false, 0.05), 0);

  // The operator: small, but always in the same place of the view.
  const std::vector<std::string> operatorFrames = writeFrames("operator", 12, false, [](gs::RGB8Image& f, int) {
    paintFigure(f, 56, 100, 16, 24);
  });
  // The figure fills 16 * 24 of 128 * 128 pixels, about 2.3%, and everyone is not asked for: only
  // its unchanging place gets it masked.
  EXPECT_EQ(maskOperator({operatorFrames}, path("operator"), path("op"), false, &masker, {}, {}, true, 0.05), 12);
  const auto operatorMask = maskFile("op", operatorFrames[7]);
  ASSERT_TRUE(operatorMask.has_value());
  EXPECT_TRUE(at(*operatorMask, 128, 64, 110));
  EXPECT_FALSE(at(*operatorMask, 128, 10, 10));

  // Figures in four places, each kept three times: together more than 15% of the view, so no
  // place is taken for the operator's.
  const std::vector<std::string> spread = writeFrames("spread", 12, false, [](gs::RGB8Image& f, int i) {
    // The lowest bit of i picks the column, 20 or 84, and the next bit the row, 16 or 80, so the
    // pattern repeats every four frames.
    paintFigure(f, (i % 2) * 64 + 20, (i / 2 % 2) * 64 + 16, 16, 24);
  });
  EXPECT_EQ(maskOperator({spread}, path("spread"), path("none"), false, &masker, {}, {}, true, 0.05), 0);
}

TEST_F(MaskFiles, PersonMasksAtThePicturesSizeGrownByAMargin) {
  testsupport::useStandInTools(path("tools"), {false, true});
  int gpuRuns = 0;
  // The null status tells ONNX Runtime's caller that adding the GPU succeeded, so the failure
  // comes only when a picture is run.
  depth::setGpuStandIn(depth::GpuStandIn{[](OrtSessionOptions*, int) -> OrtStatus* { return nullptr; },
                                         [&] {
                                           ++gpuRuns;
                                           throw std::runtime_error("device lost");
                                         }});
  AutoMasker masker = AutoMasker::open();
  // Opening alone does not reveal the failure, so the masker still counts on the GPU here.
  EXPECT_TRUE(masker.usesGpu());
  struct Case {
    int width, height, left, top, size, margin;
  };
  for (const Case& c : {Case{1024, 576, 400, 200, 100, 10}, Case{150, 100, 60, 30, 30, 2}}) {
    SCOPED_TRACE(std::to_string(c.width));
    gs::RGB8Image picture{c.width, c.height, std::vector<std::uint8_t>(static_cast<std::size_t>(c.width) * c.height * 3, 100)};
    paintFigure(picture, c.left, c.top, c.size, c.size);
    const auto mask = masker.maskImage(picture);
    ASSERT_TRUE(mask.has_value());
    ASSERT_EQ(mask->size(), static_cast<std::size_t>(c.width) * c.height);
    const int row = c.top + c.size / 2;
    EXPECT_TRUE(at(*mask, c.width, c.left + c.size / 2, row));
    // In the first case the figure spans columns 400 to 499 and the margin is 10: column 390 must
    // be set, 388 and 511 clear. Columns 389 and 510 are left unchecked as room for rounding.
    EXPECT_TRUE(at(*mask, c.width, c.left - c.margin, row));
    EXPECT_FALSE(at(*mask, c.width, c.left - c.margin - 2, row));
    EXPECT_FALSE(at(*mask, c.width, c.left + c.size + c.margin + 1, row));
  }
  // The GPU failed on the first picture: that one and every later one ran on the CPU.
  EXPECT_EQ(gpuRuns, 1);
  // The switch to the CPU lasts for the life of this masker, which is why the second picture did
  // not add a GPU run.
  EXPECT_FALSE(masker.usesGpu());
  // A picture without a figure gives no mask rather than one full of zeros, and so does an empty
  // picture.
  EXPECT_FALSE(masker.maskImage(gs::RGB8Image{64, 48, std::vector<std::uint8_t>(64 * 48 * 3, 90)}).has_value());
  EXPECT_FALSE(masker.maskImage(gs::RGB8Image{}).has_value());

  testsupport::useStandInTools(path("tools2"), {false, false});
  EXPECT_EQ(thrownText([] { AutoMasker::open(); }), "The person segmentation model is missing (tools/depth).");
}

}  // namespace
}  // namespace vesk
