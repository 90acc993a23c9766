/*
 * Saves training checkpoints to real files, reads them back, and pins down the byte layout, what
 * gets dropped or zeroed, and the exact refusal messages. The builders fill a header, splats and
 * moments with known values; the tests pass these through writeCheckpoint and readCheckpoint and
 * compare fields, blocks or file sizes. Older and damaged files are made by editing the bytes of a
 * good save, so the offsets used here follow the layout: 112 bytes of header, 72 of extension,
 * then the blocks. For a bad file readCheckpoint throws Error, while readCheckpointInfo returns
 * with valid set to false.
 */
#include "gs/train/checkpoint.h"

#include "platform/error.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

namespace vesk::gs {
namespace {

namespace fs = std::filesystem;

using testsupport::readBytes;
using testsupport::writeBytes;

class CheckpointTest : public testsupport::TempFolderTest {};

// Overwrites sizeof(T) bytes at offset in the machine's own byte order; memcpy is used because the
// offset need not be aligned for T. Nothing checks the range, so offset + sizeof(T) must lie
// within the string. Callers spell T out to match the width of the field: poke<std::uint32_t>(b,
// 8, 3) replaces bytes 8 to 11 only.
template <typename T>
void poke(std::string& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Every float distinct, so a block read into the wrong place shows.
SplatParams numberedSplats(std::int64_t n) {
  SplatParams params;
  params.resize(n);
  // Steps of one from 0.5 are exact in a float for the sizes used here (1000 splats take 59,000
  // values), so the tests can compare with plain equality.
  float next = 0.5f;
  for (auto& group : params.groups)
    for (float& v : group) v = next++;
  return params;
}

// Runs downwards so that no moment in m equals a parameter from numberedSplats. Each v block holds
// one positive value, the count reached after its m block: if the first m block had three floats,
// they would be -1, -2, -3, its v would be all 4, and the next m block would start at -4.
SplatMoments numberedMoments(std::int64_t n) {
  SplatMoments moments;
  moments.resize(n);
  float next = -1.0f;
  for (int g = 0; g < kSplatGroupCount; ++g) {
    for (float& v : moments.m[g]) v = next--;
    for (float& v : moments.v[g]) v = -next;
  }
  return moments;
}

// Sets neither format nor splats, yet the tests read back format 2 and the number of splats that
// were saved. The bytes of rngState all differ, so a truncated or reordered 64-bit value would not
// compare equal.
CheckpointHeader runHeader() {
  CheckpointHeader header;
  header.technique = 1;
  header.step = 3000;
  header.iterations = 7000;
  header.shDegree = 3;
  header.numDownscales = 2;
  header.resolutionSchedule = 2333;
  header.splatCap = 500000;
  header.mcmcStart = 150000;
  header.rngState = 0x0123456789ABCDEFull;
  header.seed = 42;
  header.sceneScale = 1.5f;
  return header;
}

std::vector<float> filled(std::size_t n, float v) { return std::vector<float>(n, v); }

// Fills all the optional blocks at once, so that a block written or read out of order shifts the
// ones behind it. The values differ between neighbouring blocks for the same reason.
TEST_F(CheckpointTest, EveryBlockComesBackAsWritten) {
  const std::int64_t n = 5;
  const std::uint32_t views = 2;
  CheckpointExtension extension;
  extension.splatBudget = 600000;
  extension.cameraFingerprint = 11;
  extension.imageFingerprint = 12;
  extension.views = views;
  extension.exposureFloats = 19;
  // The largest 32-bit value is stored as it is, although the order has only three entries: the
  // position is not clamped to the count.
  extension.orderPos = 0xFFFFFFFFu;
  extension.levelCap = 1;
  extension.shDegreeFloor = 4;
  CheckpointExtras extras;
  extras.gradSum = filled(n, 0.25f);
  extras.gradHits = filled(n, 3.0f);
  // Three entries for two views: the length of the order is saved as orderCount and does not
  // depend on views.
  extras.viewOrder = {1, 0, 1};
  extras.exposure = filled(views * 19, 0.75f);
  extras.poses = filled(views * 20, 0.5f);
  extras.toneGrids = filled(views * 24576, 1.0f);
  extras.toneGridsM = filled(views * 24576, 0.1f);
  extras.toneGridsV = filled(views * 24576, 0.01f);
  extras.toneSteps = {7, 9};
  extras.sky = filled(48, 0.25f);
  extras.skyM = filled(48, 0.125f);
  extras.skyV = filled(48, 0.0625f);
  extras.skySteps = 11;
  const SplatParams params = numberedSplats(n);
  const SplatMoments moments = numberedMoments(n);

  const std::string file = path("checkpoint.vesk");
  writeCheckpoint(file, runHeader(), extension, params, moments, extras);
  // Per splat 179 floats: 59 parameters with two moments each (177) plus gradSum and gradHits. Per
  // view 80 bytes of poses (20 floats) and 294916 of tone state (3 x 24576 floats and a 4-byte
  // step). The sky takes 580 (3 x 48 floats and a step). Here that is 184 + 3744 + 160 + 589832 +
  // 580 = 594500 bytes.
  EXPECT_EQ(fs::file_size(file), 184u + 4u * (179u * n + 3 + views * 19) + 80u * views + 294916u * views + 580u);
  // The writer works under this second name first; a finished save must not leave it behind.
  EXPECT_FALSE(fs::exists(file + ".partial"));

  SplatParams readParams;
  SplatMoments readMoments;
  CheckpointExtension readExtension;
  CheckpointExtras readExtras;
  const CheckpointHeader header = readCheckpoint(file, readParams, readMoments, readExtension, readExtras);
  EXPECT_EQ(header.format, 2u);
  EXPECT_EQ(header.splats, 5u);
  EXPECT_EQ(header.rngState, runHeader().rngState);
  EXPECT_EQ(header.sceneScale, 1.5f);
  EXPECT_EQ(readParams, params);
  EXPECT_EQ(readMoments, moments);
  // One bit for each optional block present: 1 for poses, 2 for tone grids, 4 for sky. The
  // extension passed in left flags unset, so the 7 comes from the extras.
  EXPECT_EQ(readExtension.flags, 7u);
  EXPECT_EQ(readExtension.orderCount, 3u);
  EXPECT_EQ(readExtension.orderPos, 0xFFFFFFFFu);
  EXPECT_EQ(readExtension.exposureFloats, 19u);
  EXPECT_EQ(readExtension.cameraFingerprint, 11u);
  EXPECT_EQ(readExtension.levelCap, 1u);
  EXPECT_EQ(readExtras.gradSum, extras.gradSum);
  EXPECT_EQ(readExtras.gradHits, extras.gradHits);
  EXPECT_EQ(readExtras.viewOrder, extras.viewOrder);
  EXPECT_EQ(readExtras.exposure, extras.exposure);
  EXPECT_EQ(readExtras.poses, extras.poses);
  EXPECT_EQ(readExtras.toneGrids, extras.toneGrids);
  EXPECT_EQ(readExtras.toneGridsM, extras.toneGridsM);
  EXPECT_EQ(readExtras.toneGridsV, extras.toneGridsV);
  EXPECT_EQ(readExtras.toneSteps, extras.toneSteps);
  EXPECT_EQ(readExtras.sky, extras.sky);
  EXPECT_EQ(readExtras.skyM, extras.skyM);
  EXPECT_EQ(readExtras.skyV, extras.skyV);
  EXPECT_EQ(readExtras.skySteps, 11);

  CheckpointExtension infoExtension;
  const CheckpointInfo info = readCheckpointInfo(file, &infoExtension);
  EXPECT_TRUE(info.valid);
  EXPECT_EQ(info.header.step, 3000u);
  EXPECT_EQ(infoExtension.imageFingerprint, 12u);
}

// An optional block is stored only when its arrays have the exact expected length; otherwise it is
// dropped without failing the save. The counts and flags in the file then describe what was
// stored, not what the caller's extension claimed.
TEST_F(CheckpointTest, BlocksOfTheWrongSizeAreLeftOut) {
  const std::uint32_t views = 3;
  CheckpointExtension extension;
  extension.views = views;
  extension.exposureFloats = 19;
  extension.flags = 7;  // recomputed from the extras
  struct Case {
    const char* name;
    std::function<void(CheckpointExtras&)> fill;
    std::uint32_t flags;
    // What the file should state, not what was passed in: views falls to 0 when no per-view block
    // survives, even though the extension says 3.
    std::uint32_t views;
  };
  const Case cases[] = {
      {"exposure one short, nothing per view", [](CheckpointExtras& e) { e.exposure = filled(views * 19 - 1, 1); }, 0, 0},
      {"exposure one short, poses kept",
       [](CheckpointExtras& e) {
         // 56 floats where 3 x 19 = 57 are needed, so exposure goes; the 60 pose floats fit and
         // keep views at 3.
         e.exposure = filled(views * 19 - 1, 1);
         e.poses = filled(views * 20, 1);
       },
       1, views},
      {"tone steps missing", [](CheckpointExtras& e) {
         // All three grids have the right size, but toneSteps is empty, and the tone block is kept
         // only as a whole.
         e.toneGrids = e.toneGridsM = e.toneGridsV = filled(views * 24576, 1);
       }, 0, 0},
      {"sky of 47", [](CheckpointExtras& e) { e.sky = e.skyM = e.skyV = filled(47, 1); }, 0, 0},
      {"sky only", [](CheckpointExtras& e) { e.sky = e.skyM = e.skyV = filled(48, 1); }, 4, 0},
  };
  const std::int64_t n = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckpointExtras extras;
    c.fill(extras);
    extras.gradSum = filled(1, 1);  // not N values: stored as zeros
    const std::string file = path("checkpoint.vesk");
    writeCheckpoint(file, runHeader(), extension, numberedSplats(n), numberedMoments(n), extras);
    SplatParams params;
    SplatMoments moments;
    CheckpointExtension read;
    CheckpointExtras readExtras;
    readCheckpoint(file, params, moments, read, readExtras);
    EXPECT_EQ(read.flags, c.flags);
    EXPECT_EQ(read.views, c.views);
    EXPECT_EQ(read.exposureFloats, 0u);
    EXPECT_TRUE(readExtras.exposure.empty());
    EXPECT_EQ(readExtras.gradSum, filled(n, 0));
    // 3 x 20 = 60 floats if bit 1 is set. The reader must leave the array empty otherwise, not
    // filled with zeros.
    EXPECT_EQ(readExtras.poses.size(), (c.flags & 1) ? views * 20u : 0u);
    EXPECT_EQ(readExtras.sky.size(), (c.flags & 4) ? 48u : 0u);
  }
}

// The two gradient arrays are written even when the extras are empty, hence 716 bytes a splat and
// not 708: 184 + 716 x 7 = 5196.
TEST_F(CheckpointTest, NoPerViewStateIsTheSmallestFormat2File) {
  const std::string file = path("checkpoint.vesk");
  writeCheckpoint(file, runHeader(), {}, numberedSplats(7), numberedMoments(7), {});
  EXPECT_EQ(fs::file_size(file), 184u + 716u * 7u);
}

// Format 1 has no extension, no gradient sums and no optional blocks, so the reader must supply or
// clear what the file cannot tell it.
TEST_F(CheckpointTest, ReadsFormat1) {
  const std::int64_t n = 1000;
  CheckpointHeader header = runHeader();
  header.splatCap = 4321;
  const SplatParams params = numberedSplats(n);
  const SplatMoments moments = numberedMoments(n);
  const std::string modern = path("modern.vesk");
  writeCheckpoint(modern, header, {}, params, moments, {});
  // Format 1 is the header, then block 1 alone.
  const std::string bytes = readBytes(modern);
  // Skips the 72 extension bytes from 112 to 183 and stops after 177 floats a splat, which cuts
  // off the gradient arrays.
  std::string old = bytes.substr(0, 112) + bytes.substr(184, 708 * n);
  // The format number sits at byte 8 of the header; without this change the shortened file would
  // be read as format 2.
  poke<std::uint32_t>(old, 8, 1);
  const std::string file = path("old.vesk");
  writeBytes(file, old);
  ASSERT_EQ(fs::file_size(file), 112u + 708u * n);

  SplatParams readParams;
  SplatMoments readMoments;
  CheckpointExtension extension;
  // Stale values in the outputs, here and in extras.sky, show that the reader resets them instead
  // of leaving whatever the caller had.
  extension.views = 9;
  CheckpointExtras extras;
  extras.sky = filled(48, 1);
  const CheckpointHeader read = readCheckpoint(file, readParams, readMoments, extension, extras);
  EXPECT_EQ(read.format, 1u);
  EXPECT_EQ(readParams, params);
  EXPECT_EQ(readMoments, moments);
  // The budget is taken from splatCap in the header, as format 1 has no field of its own for it.
  EXPECT_EQ(extension.splatBudget, 4321u);
  EXPECT_EQ(extension.views, 0u);
  EXPECT_TRUE(extras.gradSum.empty());
  EXPECT_TRUE(extras.viewOrder.empty());
  EXPECT_TRUE(extras.sky.empty());
  EXPECT_TRUE(readCheckpointInfo(file).valid);
}

// Each case changes one thing in a valid file of 184 + 3 x 716 + 80 = 2412 bytes, so the reason
// reported can come only from that change. Numbers written as 112 + k are offsets into the
// extension. Size is compared exactly: one byte too many gives the same "incomplete" message as
// one too few.
TEST_F(CheckpointTest, RefusesDamagedFilesWithTheirReason) {
  const std::string good = path("good.vesk");
  CheckpointExtension extension;
  extension.views = 1;
  CheckpointExtras extras;
  extras.poses = filled(20, 0.5f);
  writeCheckpoint(good, runHeader(), extension, numberedSplats(3), numberedMoments(3), extras);
  const std::string bytes = readBytes(good);

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::string reason;
  };
  // The message quotes the actual size of the file, here 2411, not the size the header calls for.
  const std::string incomplete = "it is incomplete (" + std::to_string(bytes.size() - 1) + " bytes)";
  const Case cases[] = {
      {"magic", [](std::string& b) { b[0] = 'X'; }, "it is not a Quillane checkpoint"},
      {"newer format", [](std::string& b) { poke<std::uint32_t>(b, 8, 3); },
       "it was written by a newer Quillane (format 3, this build reads 2)"},
      {"layout", [](std::string& b) { poke<std::uint32_t>(b, 36, 5); },
       "its parameter layout is not one this build knows"},
      {"no splats", [](std::string& b) { poke<std::uint64_t>(b, 40, 0); }, "it holds an implausible number of splats"},
      {"too many splats", [](std::string& b) { poke<std::uint64_t>(b, 40, 268435457); },
       "it holds an implausible number of splats"},
      // The largest count passes its own rule; the size, not an allocation, stops it.
      {"largest count in a small file", [](std::string& b) { poke<std::uint64_t>(b, 40, 268435456); },
       "it is incomplete (" + std::to_string(bytes.size()) + " bytes)"},
      {"views", [](std::string& b) { poke<std::uint32_t>(b, 112 + 24, 16777217); }, "its header is damaged"},
      {"exposure floats", [](std::string& b) { poke<std::uint32_t>(b, 112 + 28, 65); }, "its header is damaged"},
      {"order count", [](std::string& b) { poke<std::uint32_t>(b, 112 + 32, 16777217); }, "its header is damaged"},
      {"level cap", [](std::string& b) { poke<std::uint32_t>(b, 112 + 40, 18); }, "its header is damaged"},
      {"SH floor", [](std::string& b) { poke<std::uint32_t>(b, 112 + 44, 5); }, "its header is damaged"},
      {"flags", [](std::string& b) { poke<std::uint32_t>(b, 112 + 48, 8); }, "its header is damaged"},
      {"flag without its block", [](std::string& b) { poke<std::uint32_t>(b, 112 + 48, 3); },
       "it is incomplete (" + std::to_string(bytes.size()) + " bytes)"},
      {"cut by one byte", [](std::string& b) { b.pop_back(); }, incomplete},
      {"one byte more", [](std::string& b) { b.push_back('\0'); },
       "it is incomplete (" + std::to_string(bytes.size() + 1) + " bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the good bytes again each time, so damage does not pile up from case to case.
    std::string damaged = bytes;
    c.damage(damaged);
    const std::string file = path("damaged.vesk");
    writeBytes(file, damaged);
    EXPECT_FALSE(readCheckpointInfo(file).valid);
    SplatParams params;
    SplatMoments moments;
    CheckpointExtension ext;
    CheckpointExtras ex;
    try {
      readCheckpoint(file, params, moments, ext, ex);
      // Reached only if nothing was thrown. An exception of another type than Error is not caught
      // here and fails the test too.
      ADD_FAILURE() << "read a damaged checkpoint";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot resume from " + file + ": " + c.reason + ".");
    }
    EXPECT_TRUE(params.groups[0].empty());  // refused before anything was sized
  }
}

// The two failures read differently: a file that cannot be opened is named without the "Cannot
// resume" sentence, which is kept for files whose content is refused.
TEST_F(CheckpointTest, ShortAndMissingFiles) {
  const std::string missing = path("missing.vesk");
  EXPECT_FALSE(readCheckpointInfo(missing).valid);
  SplatParams params;
  SplatMoments moments;
  CheckpointExtension ext;
  CheckpointExtras extras;
  try {
    readCheckpoint(missing, params, moments, ext, extras);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not open " + missing);
  }

  // A format-2 header whose extension is cut off.
  const std::string good = path("good.vesk");
  writeCheckpoint(good, runHeader(), {}, numberedSplats(1), numberedMoments(1), {});
  const std::string small = path("small.vesk");
  // 150 bytes hold the whole 112-byte header but end inside the extension, which runs to 184. A
  // check against the header's size alone would let this through.
  writeBytes(small, readBytes(good).substr(0, 150));
  EXPECT_FALSE(readCheckpointInfo(small).valid);
  try {
    readCheckpoint(small, params, moments, ext, extras);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot resume from " + small + ": it is too small to be a checkpoint.");
  }
}

// A save must not touch the old file until the new one is completely written, or a full disk would
// cost the user both.
TEST_F(CheckpointTest, AFailedSaveKeepsTheOldCheckpoint) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to stand for a full disk";
  const std::string file = path("checkpoint.vesk");
  writeCheckpoint(file, runHeader(), {}, numberedSplats(2), numberedMoments(2), {});
  const std::string before = readBytes(file);
  // Opening /dev/full works but writing to it fails with "no space left". Linking the temporary
  // name to it makes the second save fail partway, after the file has been opened.
  fs::create_symlink("/dev/full", file + ".partial");
  try {
    writeCheckpoint(file, runHeader(), {}, numberedSplats(4), numberedMoments(4), {});
    ADD_FAILURE() << "a write to a full disk succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not write " + file + " (disk full?)");
  }
  EXPECT_EQ(readBytes(file), before);
  // The link is still there, so the failed save neither renamed it over the checkpoint nor deleted
  // it.
  EXPECT_TRUE(fs::is_symlink(file + ".partial"));
  EXPECT_TRUE(readCheckpointInfo(file).valid);
}

// Neither project nor output exists before the first save. The second save is smaller in content,
// without a sky, so leftovers of the first would show in the flags.
TEST_F(CheckpointTest, CreatesTheOutputFolderAndReplacesAnEarlierSave) {
  const std::string file = path("project/output/checkpoint.vesk");
  CheckpointExtras extras;
  extras.sky = extras.skyM = extras.skyV = filled(48, 2);
  writeCheckpoint(file, runHeader(), {}, numberedSplats(2), numberedMoments(2), extras);
  writeCheckpoint(file, runHeader(), {}, numberedSplats(3), {}, {});  // no moments: stored as zeros
  SplatParams params;
  SplatMoments moments;
  CheckpointExtension ext;
  // extras still holds the sky passed to the first save; reading a file without one must empty it.
  const CheckpointHeader header = readCheckpoint(file, params, moments, ext, extras);
  EXPECT_EQ(header.splats, 3u);
  EXPECT_EQ(ext.flags, 0u);
  EXPECT_TRUE(extras.sky.empty());
  EXPECT_EQ(moments.m[5], filled(3 * 45, 0));
}

}  // namespace
}  // namespace vesk::gs
