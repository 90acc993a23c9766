/*
 * Checks how a batch queue is filled, shown, edited, saved and loaded, without building anything.
 * Inputs are made inside a temporary folder and handed to add(), which turns them into items;
 * other tests fill the items by hand. Saving goes through write() into batch.json in the queue's
 * folder, and a second queue usually reads it back, so both directions are compared. The failure
 * tests read or write against prepared obstacles and then check that the queue in memory, or the
 * earlier file on disk, is unchanged.
 */
#include "pipeline/batch_queue.h"

#include "core/preferences.h"
#include "core/text.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tiny_reconstruction.h"
#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testsupport::readBytes;
using testsupport::writeBytes;

class BatchQueueTest : public testsupport::TempFolderTest {
 protected:
  // Returns the full path as a string, ready to be given to the queue.
  std::string folder(const std::string& name) {
    fs::create_directories(dir_ / name);
    return path(name);
  }
  // Makes the parent folders first, so a name such as "bad/batch.json" needs no earlier call to
  // folder().
  std::string file(const std::string& name, const std::string& bytes = "x") {
    fs::create_directories((dir_ / name).parent_path());
    writeBytes(path(name), bytes);
    return path(name);
  }
  std::string reconstruction(const std::string& name) {
    return testsupport::writeTinyReconstruction(path(name));
  }
  Preferences preferences;
};

TEST_F(BatchQueueTest, AddingFitsEachItemToItsInputs) {
  const std::string model = reconstruction("solved");
  const std::string photos = folder("photos");
  file("photos/a.jpg");
  file("photos/b.jpg");
  const std::string clip = file("clip.mp4");
  const std::string walk = folder("walk");
  file("walk/a.jpg");
  // The folder now holds an image and a scan. The scan decides: the item is expected to be a Lidar
  // scan with depth guidance, not an image folder.
  file("walk/site.e57");
  const std::string empty = folder("empty");
  // Only a path; nothing is created there, so add() must skip it just as it skips the empty
  // folder.
  const std::string missing = path("missing");

  BatchQueue queue;
  queue.add({model, photos, clip, walk, empty, missing}, preferences);
  ASSERT_EQ(queue.items.size(), 4u);  // nothing to build in the last two

  const BatchQueue::Item& imported = queue.items[0];
  // An import keeps its path in colmapImport and leaves sources empty, which is why title() has to
  // find "solved" without a source to name.
  EXPECT_EQ(imported.colmapImport, model);
  EXPECT_TRUE(imported.sources.empty());
  EXPECT_EQ(imported.describe(), "Existing reconstruction - training only");
  EXPECT_EQ(imported.title(), "solved");

  const BatchQueue::Item& stills = queue.items[1];
  EXPECT_EQ(stills.describe(), "Image folder");
  // The matcher follows the input: exhaustive for a folder of stills, sequential for the video and
  // the scan. The camera model stays at the settings' own default.
  EXPECT_EQ(stills.sparse.matcher, Matcher::Exhaustive);
  EXPECT_EQ(stills.sparse.cameraModel, SparseSettings{}.cameraModel);
  EXPECT_FALSE(stills.training.depthGuidance);
  EXPECT_EQ(stills.title(), "photos");

  const BatchQueue::Item& video = queue.items[2];
  EXPECT_EQ(video.sparse.matcher, Matcher::Sequential);
  EXPECT_EQ(video.title(), "clip.mp4");

  const BatchQueue::Item& scan = queue.items[3];
  EXPECT_EQ(scan.describe(), "Lidar scan");
  EXPECT_TRUE(scan.training.depthGuidance);
  EXPECT_EQ(scan.sparse.matcher, Matcher::Sequential);

  for (const BatchQueue::Item& item : queue.items) EXPECT_FALSE(item.training.visualizerEnabled);
}

TEST_F(BatchQueueTest, TitlesSummariesAndRemoval) {
  BatchQueue::Item item;
  EXPECT_EQ(item.title(), "(empty)");
  // The title is the first source's file name plus the number of others, so three sources give
  // "first.mp4 + 2". The description instead lists the kind of each source in order, repeats
  // included.
  item.sources = {{"/a/first.mp4", InputKind::Video}, {"/a/b.mp4", InputKind::Video},
                  {"/a/c", InputKind::Images}};
  EXPECT_EQ(item.title(), "first.mp4 + 2");
  EXPECT_EQ(item.describe(), "Video, Video, Image folder");
  // A selection takes precedence over the sources for the title, and its trailing slash must not
  // lead to an empty name.
  item.selection = "/captures/hall/";
  EXPECT_EQ(item.title(), "hall");

  BatchQueue queue;
  EXPECT_EQ(queue.summary(), "0 projects");
  EXPECT_FALSE(queue.hasWork());
  queue.items.resize(3);
  queue.items[0].state = BatchItemState::Finished;
  queue.items[1].state = BatchItemState::Failed;
  queue.items[2].state = BatchItemState::Finished;
  // Two Finished and one Failed give "2 built" and "1 failed"; with no items, the summary above
  // has the project count alone.
  EXPECT_EQ(queue.summary(), "3 projects - 2 built - 1 failed");
  EXPECT_TRUE(queue.hasFinished());
  EXPECT_FALSE(queue.hasWork());  // no folder: no batch
  queue.folder = path("out");
  // With a folder set, the failed item alone counts as work, since the other two are finished.
  EXPECT_TRUE(queue.hasWork());

  // Removing the last of three items, which is also the selected one, moves the selection from 2
  // to 1, the highest index still valid.
  queue.selection = 2;
  queue.remove(2);
  EXPECT_EQ(queue.selection, 1);
  queue.remove(7);  // no such item
  EXPECT_EQ(queue.items.size(), 2u);
  queue.remove(0);
  queue.remove(0);
  // With no items left the selection is -1, so no index points into an empty list.
  EXPECT_EQ(queue.selection, -1);
  EXPECT_EQ(queue.summary(), "0 projects");
}

TEST_F(BatchQueueTest, TheFileRoundTripsAndStoresARunningItemAsWaiting) {
  BatchQueue queue;
  // Neither level of this folder exists yet, so write() has to create both.
  queue.folder = path("out/deeper");
  queue.items.resize(3);
  queue.items[0].sources = {{"/m/clip.mp4", InputKind::Video360}};
  queue.items[0].selection = "/m/clip.mp4";
  queue.items[0].state = BatchItemState::Running;
  queue.items[0].training.iterations = 1234;
  queue.items[1].colmapImport = "/m/solved";
  queue.items[1].state = BatchItemState::Finished;
  queue.items[1].note = "5000 splats";
  queue.items[1].projectRoot = "/out/solved_quillane";
  queue.items[2].state = BatchItemState::Failed;
  queue.items[2].note = "No frames";
  queue.write();

  const std::string written = readBytes(path("out/deeper/batch.json"));
  ASSERT_FALSE(written.empty());
  // The file ends with the JSON itself, without a final newline.
  EXPECT_NE(written.back(), '\n');
  const nlohmann::json document = nlohmann::json::parse(written);
  EXPECT_EQ(document["destination"], queue.folder);
  EXPECT_EQ(document["items"][0]["state"], "waiting");
  EXPECT_EQ(document["items"][0]["sources"][0]["kind"], "video360");
  // Item 0 has no import and item 1 has one. The two positions agree only if the first
  // colmapImport key is item 0's, written as an empty string after a colon and one space. Leaving
  // out the empty field would make them differ.
  EXPECT_EQ(written.find("\"colmapImport\""), written.find("\"colmapImport\": \"\""));

  BatchQueue back;
  // Set before reading to show that read() leaves the selection alone, even at 5 with three items
  // loaded. The reset that follows covers a queue without items.
  back.selection = 5;
  back.resetStates();
  back.read(path("out/deeper"));  // the folder's batch.json
  ASSERT_EQ(back.items.size(), 3u);
  EXPECT_EQ(back.folder, queue.folder);
  EXPECT_EQ(back.selection, 5);
  EXPECT_EQ(back.items[0].state, BatchItemState::Waiting);
  EXPECT_EQ(back.items[0].sources, queue.items[0].sources);
  EXPECT_EQ(back.items[0].training.iterations, 1234);
  EXPECT_EQ(back.items[1].state, BatchItemState::Finished);
  EXPECT_EQ(back.items[1].projectRoot, "/out/solved_quillane");
  EXPECT_EQ(back.items[1].note, "5000 splats");
  EXPECT_EQ(back.items[2].state, BatchItemState::Failed);
  // A reset clears the state and the note but keeps the project root, so the item still knows its
  // project folder.
  back.resetStates();
  EXPECT_EQ(back.items[1].state, BatchItemState::Waiting);
  EXPECT_EQ(back.items[1].note, "");
  EXPECT_EQ(back.items[1].projectRoot, "/out/solved_quillane");
}

TEST_F(BatchQueueTest, ReadingDefaultsAndFailures) {
  // Each gap has a fallback: a source without a kind becomes Images, one without a path gets an
  // empty path, the unknown state "done?" becomes Waiting, and an empty item takes the default
  // training settings. With no destination in the file, the queue's folder is the one that holds
  // it.
  file("plain/batch.json",
       R"({"items": [{"sources": [{"path": "/a"}, {"kind": "scan"}], "state": "done?"}, {}]})");
  BatchQueue queue;
  queue.read(path("plain/batch.json"));
  EXPECT_EQ(queue.folder, path("plain"));
  ASSERT_EQ(queue.items.size(), 2u);
  EXPECT_EQ(queue.items[0].sources[0].kind, InputKind::Images);
  EXPECT_EQ(queue.items[0].sources[1].path, "");
  EXPECT_EQ(queue.items[0].sources[1].kind, InputKind::Scan);
  EXPECT_EQ(queue.items[0].state, BatchItemState::Waiting);
  EXPECT_EQ(queue.items[1].training.iterations, TrainingSettings{}.iterations);

  const std::string none = folder("none");
  EXPECT_EQ(thrownText([&] { queue.read(none); }), "No batch.json in " + none);
  file("bad/batch.json", "{\"items\": [");
  // thrownText gives "(nothing thrown)" when the call returns normally, so any other text proves
  // an exception.
  EXPECT_NE(thrownText([&] { queue.read(path("bad")); }), "(nothing thrown)");
  file("typed/batch.json", R"({"items": [{"state": 3}]})");
  EXPECT_NE(thrownText([&] { queue.read(path("typed")); }), "(nothing thrown)");
}

// Paths and notes from outside that are not UTF-8 are written with U+FFFD in their place.
TEST_F(BatchQueueTest, TextThatIsNotUtf8IsWrittenReplaced) {
  BatchQueue queue;
  queue.folder = folder("out");
  BatchQueue::Item item;
  // A lone FC byte is not valid UTF-8, and the JSON library throws on such text by default when
  // writing. Here the byte must come back as EF BF BD, the encoding of U+FFFD, with the text
  // around it intact.
  item.sources = {{"/clips/f\xFC.mp4", InputKind::Video}};
  item.note = "failed on f\xFC.mp4";
  queue.items = {item};
  queue.write();
  BatchQueue back;
  back.read(path("out"));
  ASSERT_EQ(back.items.size(), 1u);
  EXPECT_EQ(back.items[0].sources[0].path, "/clips/f\xEF\xBF\xBD.mp4");
  EXPECT_EQ(back.items[0].note, "failed on f\xEF\xBF\xBD.mp4");
}

// What is not a batch file ends in a sentence naming it, without reading a device or waiting on a
// FIFO, and leaves the queue as it was.
TEST_F(BatchQueueTest, WhatIsNoBatchFileIsRefusedAndChangesNothing) {
  BatchQueue queue;
  // This good read sets the state that every refused read below must leave in place: one item with
  // the note "kept", and the folder "good".
  queue.read(file("good/batch.json", R"({"items": [{"note": "kept"}]})"));
  // Opening a FIFO for reading blocks until a writer appears, and none ever does here, so the file
  // type has to be checked before the open.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  folder("nested/batch.json");
  fs::create_directories(dir_ / "huge");
  { std::ofstream{dir_ / "huge/batch.json"} << "{}"; }
  // 65 shifted left by 20 is 68157440 bytes, 1 MiB above a limit of 64 MiB. The stream above sits
  // in its own braces so that it is closed before the file is resized.
  fs::resize_file(dir_ / "huge/batch.json", std::uintmax_t{65} << 20);  // sparse: no disk used
  struct Case { std::string given, reason; };
  const std::string notRegular = " could not be read: it is not a regular file.";
  // A folder is given as the folder but reported as the batch.json inside it, while a direct path
  // is reported as given. The "typed" case has a valid first item before the bad one, so a reader
  // that filled the queue while parsing would lose "kept".
  for (const Case& c : {
           Case{"/dev/zero", "/dev/zero" + notRegular},
           Case{path("fifo"), path("fifo") + notRegular},
           Case{path("nested"), path("nested/batch.json") + notRegular},
           Case{path("huge"), path("huge/batch.json") +
                                  " could not be read: it is larger than 64 MB, far more than "
                                  "any batch holds."},
           Case{file("bad/batch.json", "{\"items\": ["),
                path("bad/batch.json") + " could not be read: it is not valid JSON."},
           Case{file("typed/batch.json", R"({"items": [{"note": "x"}, {"state": 3}]})"),
                path("typed/batch.json") + " could not be read: a value in it has the wrong type."},
           Case{file("where/batch.json", R"({"destination": 7})"),
                path("where/batch.json") + " could not be read: a value in it has the wrong type."},
       }) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(thrownText([&] { queue.read(c.given); }), c.reason);
    ASSERT_EQ(queue.items.size(), 1u);
    EXPECT_EQ(queue.items[0].note, "kept");
    EXPECT_EQ(queue.folder, path("good"));
  }
}

// The file is replaced through a temporary beside it: a write that cannot finish says so and
// leaves the old batch whole.
TEST_F(BatchQueueTest, AFailedWriteIsReportedAndKeepsTheOldFile) {
  BatchQueue queue;
  queue.write();  // no folder: nothing to write, nothing to report
  queue.folder = folder("out");
  queue.items.resize(1);
  queue.write();
  const std::string before = readBytes(path("out/batch.json"));
  // A non-empty folder under the temporary's name can be neither opened as a file nor removed by a
  // plain remove.
  folder("out/batch.json.tmp/blocker");  // the temporary file cannot be made
  // Makes the contents differ from the saved batch, so a write that got through would show in the
  // byte comparison.
  queue.items.resize(2);
  EXPECT_NE(thrownText([&] { queue.write(); }).find("batch.json"), std::string::npos);
  EXPECT_EQ(readBytes(path("out/batch.json")), before);

  // A regular file stands where a parent folder is needed, so creating the folder must fail.
  queue.folder = file("a_file") + "/sub";  // the folder cannot be made
  EXPECT_NE(thrownText([&] { queue.write(); }), "(nothing thrown)");
}

}  // namespace
}  // namespace vesk
