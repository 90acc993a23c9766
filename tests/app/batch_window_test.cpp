/*
 * Checks the rules behind the batch editor's panels and texts as plain function calls, with no
 * window opened. One test builds queue items and compares the panel flags drawn from their
 * sources. The other puts a single item through several stored states: the state to show is worked
 * out first, and that result then picks the row's detail text. The destination label is checked
 * last, from folder paths.
 */
#include "app/batch_window.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace vesk {
namespace {

namespace fs = std::filesystem;

TEST(BatchEditorRules, PanelFlagsFollowTheFirstSource) {
  const fs::path folder = fs::temp_directory_path() / ("vesk_batchflags_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  // Only the folder is made, never the archive, so the flags expected for this path must not need
  // its contents.
  const std::string capture = (folder / "site.las.tgz").string();
  struct Case {
    InputKind kind;
    std::string path;
    BatchPanelFlags flags;
  };
  // footage, sphere, fisheye, scan, video
  for (const Case& c : {Case{InputKind::Images, "a", {false, false, false, false, false}},
                        Case{InputKind::Video, "a.mp4", {true, false, false, false, true}},
                        Case{InputKind::Video360, "a.mp4", {true, true, false, false, true}},
                        Case{InputKind::Photos360, "a", {true, true, false, false, false}},
                        Case{InputKind::DualFisheye, "a.insv", {true, false, true, false, true}},
                        Case{InputKind::Scan, "a.e57", {true, true, false, true, false}},
                        Case{InputKind::Scan, capture, {true, false, true, true, false}}}) {
    SCOPED_TRACE(c.path + " " + std::to_string(static_cast<int>(c.kind)));
    BatchQueue::Item item;
    // The second source is plain images, whose flags are all false, so a result taken from the
    // last source would fail here.
    item.sources = {{c.path, c.kind}, {"b", InputKind::Images}};
    EXPECT_EQ(batchPanelFlags(item), c.flags);
  }
  // An item without sources gives the default flags.
  EXPECT_EQ(batchPanelFlags(BatchQueue::Item{}), BatchPanelFlags{});
  fs::remove_all(folder);
}

TEST(BatchEditorRules, RowAndDestinationTexts) {
  BatchQueue::Item item;
  item.sources = {{"/m/a.mp4", InputKind::Video}};
  item.note = "1200 splats";
  struct Case {
    BatchItemState state;
    bool built, active;
    BatchItemState shown;
    std::string text;
  };
  using S = BatchItemState;
  for (const Case& c : {Case{S::Waiting, false, true, S::Waiting, "Video"},
                        Case{S::Running, true, true, S::Running, "Sparse reconstruction · working"},
                        Case{S::Running, true, false, S::Running, "working..."},
                        // taken by a batch that was stopped before building it
                        Case{S::Running, false, false, S::Waiting, "Video"},
                        Case{S::Finished, false, false, S::Finished, "1200 splats"},
                        Case{S::Failed, false, false, S::Failed, "1200 splats"}}) {
    SCOPED_TRACE(c.text);
    item.state = c.state;
    // A stored Running with built false is shown as Waiting, so its detail is the source's kind
    // again; Finished keeps its state and its note even with built false.
    const BatchItemState shown = shownBatchState(item, c.built);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(batchRowDetail(item, shown, "Sparse reconstruction", c.active), c.text);
  }
  EXPECT_EQ(batchDestinationLabel(""), "Choose Destination...");
  EXPECT_EQ(batchDestinationLabel("/data/builds"), "Saving to builds");
  // A path ending in a slash has an empty last component, so the folder's name must be found
  // another way.
  EXPECT_EQ(batchDestinationLabel("/data/builds/"), "Saving to builds");
}

}  // namespace
}  // namespace vesk
