/*
 * Checks the mask helpers on tiny hand-built masks, then runs the whole mask step on generated
 * footage. The first group passes its filtered mask on to the file check, so the pixels tested
 * there come from the speck check. The second group writes twelve frames once and masks them twice
 * into separate folders, so that its two counts differ by one setting alone.
 */
#include "selfcheck/mask_checks.h"

#include "core/text.h"
#include "depth/mask_kit.h"
#include "files/image_io.h"
#include "files/project_creation.h"
#include "selfcheck/selfcheck_runner.h"

#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

namespace vesk {

namespace {

namespace fs = std::filesystem;

bool isSet(const std::vector<std::uint8_t>& mask, int width, int x, int y) {
  return mask[static_cast<std::size_t>(y) * width + x] != 0;
}

}  // namespace

void testAutoMasks() {
  bool tags = true;
  for (const auto& [name, tag] : {std::pair{"s02/f00012_lens1.jpg", "lens1"}, {"f00003_v04.jpg", "v04"},
                                  {"f00003_vup.jpg", "vup"}, {"f00003.jpg", ""}, {"IMG_0001.jpg", ""}}) {
    if (viewTagOf(name) != tag) {
      tags = false;
      break;
    }
  }
  reportCheck(tags, "automatic masks: each fixed direction of the rig apart");

  // One pixel at the left edge, (0, 1), of a 10 by 4 mask. Grown by 1 it must reach the diagonal
  // neighbour (1, 0), and with wrapping also (9, 1) at the opposite edge.
  std::vector<std::uint8_t> seam(10 * 4, 0);
  seam[1 * 10 + 0] = 1;
  const std::vector<std::uint8_t> wrapped = dilateMask(seam, 10, 4, 1, true);
  const std::vector<std::uint8_t> plain = dilateMask(seam, 10, 4, 1, false);
  reportCheck(isSet(wrapped, 10, 9, 1) && isSet(wrapped, 10, 1, 0) && isSet(wrapped, 10, 0, 2) &&
                  !isSet(plain, 10, 9, 1),
              "automatic masks: grown across the seam only where the picture wraps");

  // The block spans 8 × 8 = 64 pixels and the speck 1, so a minimum of 20 separates them.
  std::vector<std::uint8_t> specks(20 * 20, 0);
  for (int y = 2; y <= 9; ++y)
    for (int x = 2; x <= 9; ++x) specks[y * 20 + x] = 1;
  specks[15 * 20 + 15] = 1;
  const std::vector<std::uint8_t> filtered = filterMaskRegions(specks, 20, 20, 20, false);
  reportCheck(isSet(filtered, 20, 5, 5) && !isSet(filtered, 20, 15, 15),
              "automatic masks: specks under the minimum dropped");

  const SelfTestFolder fixture("vesk_selftest_masks");
  const fs::path folder = pathFromUtf8(fixture.path());
  // The folder "sub" does not exist yet, so writing also has to create it.
  writeMask(filtered, 20, 20, utf8FromPath(folder / "sub" / "a.png"));
  // Read at twice the size, (10, 10) falls on (5, 5) inside the block and (30, 30) on the dropped
  // speck at (15, 15). A file that does not exist must give no mask.
  const auto twice = readMask(utf8FromPath(folder / "sub" / "a.png"), 40, 40);
  const auto missing = readMask(utf8FromPath(folder / "b.png"), 4, 4);
  reportCheck(twice && isSet(*twice, 40, 10, 10) && !isSet(*twice, 40, 30, 30) && !missing,
              "automatic masks: written, and read back at another size");

  // 1120 views × 20 passes = 22,400, rounded up to the choice 30,000; 100 × 20 is exactly 2,000;
  // 9000 × 20 = 180,000 exceeds the choices and stays at 100,000.
  reportCheck(iterationsForViews(1120, 20) == 30000 && iterationsForViews(100, 20) == 2000 &&
                  iterationsForViews(9000, 20) == 100000,
              "iterations: the shortest choice that trains each view often enough");
  // 7000 / 1120 = 6.25 passes per view, and 30,000 / 7000 = 4.3 times the length. 300 views
  // already get 23 passes. 20,000 views get 5, but 100,000 iterations leave nothing longer to
  // suggest.
  const std::string hint = trainingTimeHint(1120, 7000);
  reportCheck(hint.rfind("1120 views at 7,000 iterations: each is trained about 6 times", 0) == 0 &&
                  hint.find("raise Iterations to 30,000") != std::string::npos &&
                  hint.find("about 4 times as long") != std::string::npos &&
                  trainingTimeHint(300, 7000).empty() && trainingTimeHint(20000, 100000).empty(),
              "iterations: warned when views are trained too seldom, not otherwise");
}

void testFootageMasks() {
  const SelfTestFolder fixture("vesk_selftest_footage");
  const fs::path folder = pathFromUtf8(fixture.path());
  fs::create_directories(folder / "images");

  std::mt19937 noise(3);
  std::vector<std::string> names;
  for (int i = 1; i <= 12; ++i) {
    gs::RGB8Image frame{128, 128, std::vector<std::uint8_t>(128 * 128 * 3, 90)};
    // The upper half stays at grey 90 in each frame while the lower half is fresh noise, so half
    // the picture stands still as a rig would.
    for (int y = 64; y < 128; ++y) {
      for (int x = 0; x < 128; ++x) {
        const auto grey = static_cast<std::uint8_t>(noise() & 0xFF);
        for (int c = 0; c < 3; ++c) frame.pixels[(static_cast<std::size_t>(y) * 128 + x) * 3 + c] = grey;
      }
    }
    char name[32];
    std::snprintf(name, sizeof name, "s01_f%05d.jpg", i);
    gs::writeJpeg(utf8FromPath(folder / "images" / name), frame, 95);
    names.emplace_back(name);
  }
  const std::string images = utf8FromPath(folder / "images");
  // Apart from the output folder, the two runs differ in the second last argument: true treats the
  // still half as rig, false must leave it unmasked.
  const std::int32_t rig =
      maskOperator({names}, images, utf8FromPath(folder / "rig"), true, nullptr, {}, {}, true, 0.05);
  const std::int32_t hand =
      maskOperator({names}, images, utf8FromPath(folder / "hand"), true, nullptr, {}, {}, false, 0.05);
  reportCheck(rig == 12 && hand == 0,
              "footage masks: a rig's still parts left out, an ordinary camera's scene kept (" +
                  std::to_string(rig) + " and " + std::to_string(hand) + " masked)");
  reportCheck(viewTagOf("s01_f00001_v03.jpg") == "v03" && viewTagOf("s01_f00001.jpg").empty(),
              "footage masks: the views of a 360 frame are masked apart by direction");
}

}  // namespace vesk
