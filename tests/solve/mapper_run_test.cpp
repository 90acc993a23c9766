/*
 * Checks what surrounds a mapper run: how often snapshots are taken, which finished model is kept,
 * how snapshots are polled while the mapper works, and how its output turns into progress. Model
 * choice and polling are tested on small models written to scratch folders. The run itself goes
 * through ColmapRunner against a fake COLMAP, whose output and exit code each test sets
 * beforehand.
 */
#include "solve/mapper_run.h"

#include "core/log_store.h"
#include "files/colmap_model.h"
#include "solve/colmap_runner.h"
#include "tests/solve/fake_colmap.h"
#include "tests/solve/model_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using colmaptest::FakeColmap;
using colmaptest::imagesOnALine;
using colmaptest::pinholeCamera;
using colmaptest::writeModel;

TEST(SnapshotFrequency, IsATwentiethOfTheImagesWithinLimits) {
  struct Case { std::int32_t images, frequency; };
  // A twentieth of 60 is 3, raised to 5. For 1000 it is 50 and stays, and for 5000 it is 250, cut
  // to 100.
  for (const Case& c : {Case{60, 5}, Case{1000, 50}, Case{5000, 100}, Case{0, 5}}) {
    SCOPED_TRACE(c.images);
    EXPECT_EQ(snapshotFrequency(c.images), c.frequency);
  }
}

class SparseFolder : public ::testing::Test {
 protected:
  colmaptest::ScratchFolder scratch_{"choose-model"};
  fs::path sparse() const { return scratch_.path() / "sparse"; }
  // Writes a complete model with the given number of images, the figure by which chooseModel
  // compares the folders.
  void model(const std::string& name, int images) {
    writeModel(sparse() / name, {pinholeCamera(1)}, imagesOnALine(images));
  }
};

TEST_F(SparseFolder, KeepsTheModelWithTheMostImages) {
  model("0", 120);
  model("1", 300);
  fs::create_directories(sparse() / "empty");  // a folder without a model does not count
  const ModelChoice choice = chooseModel(sparse().string());
  EXPECT_EQ(choice.registered, 300);
  EXPECT_EQ(choice.models, 2);
  EXPECT_EQ(choice.folder, (sparse() / "1").string());
}

// All three folders count, and 9 and 10 tie at 80 images. As numbers 9 comes first and wins, while
// as text 10 would sort ahead of it.
TEST_F(SparseFolder, ATieKeepsTheFirstAndSubFoldersSortAsNumbers) {
  model("10", 80);
  model("9", 80);
  model("2", 40);
  const ModelChoice choice = chooseModel(sparse().string());
  EXPECT_EQ(choice.models, 3);
  EXPECT_EQ(choice.folder, (sparse() / "9").string());
}

// One byte is no valid model, yet both files exist, so the folder is counted. The model kept must
// still be the one that could be read.
TEST_F(SparseFolder, AnUnreadableModelCountsButIsNotKept) {
  model("0", 5);
  fs::create_directories(sparse() / "1");
  std::ofstream(sparse() / "1" / "cameras.bin") << "x";
  std::ofstream(sparse() / "1" / "images.bin") << "x";
  const ModelChoice choice = chooseModel(sparse().string());
  EXPECT_EQ(choice.models, 2);
  EXPECT_EQ(choice.registered, 5);
  EXPECT_EQ(choice.folder, (sparse() / "0").string());
}

TEST_F(SparseFolder, NoModelGivesNothing) {
  fs::create_directories(sparse());
  // An empty sparse folder and one that does not exist must both give the same empty choice
  // without throwing.
  for (const fs::path& folder : {sparse(), scratch_.path() / "missing"}) {
    const ModelChoice choice = chooseModel(folder.string());
    EXPECT_EQ(choice.registered, 0);
    EXPECT_EQ(choice.models, 0);
    EXPECT_EQ(choice.folder, "");
  }
}

class Snapshots : public ::testing::Test {
 protected:
  fs::path folder() const { return scratch_.path() / "snapshots"; }
  // A snapshot of n images written at the given age; COLMAP 3.8 names them after a clock that
  // has wrapped into negative numbers.
  void snapshot(const std::string& name, int images, std::chrono::seconds age) {
    writeModel(folder() / name, {pinholeCamera(1)}, imagesOnALine(images));
    // The time is set after the files are written, because adding files to a folder changes its
    // modification time.
    fs::last_write_time(folder() / name, fs::file_time_type::clock::now() - age);
  }
  // Records the image count of each model handed over, so seen_ shows which snapshots were
  // delivered and in what order.
  bool poll() {
    return poller_.poll([this](const gs::colmap::Reconstruction& model) {
      seen_.push_back(static_cast<int>(model.images.size()));
    }, watching_);
  }

  // Has to stay above poller_: members are built in the order of declaration, and the poller's
  // path is taken from this folder.
  colmaptest::ScratchFolder scratch_{"snapshots"};
  SnapshotPoller poller_{(scratch_.path() / "snapshots").string()};
  std::atomic<bool> watching_{true};
  std::vector<int> seen_;
};

TEST_F(Snapshots, ReadsTheSnapshotWrittenLastOnceSettledThenClearsThem) {
  // The newest snapshot has to be found by its time, here 10 seconds old against 30, since the
  // wrapped names say nothing reliable about order.
  snapshot("-10", 4, std::chrono::seconds(30));
  snapshot("-9", 7, std::chrono::seconds(10));
  EXPECT_FALSE(poll());  // first sight
  EXPECT_TRUE(poll());
  EXPECT_EQ(seen_, std::vector<int>{7});
  // The older snapshot is cleared as well, although it was never read.
  EXPECT_TRUE(fs::is_empty(folder()));
  // A new snapshot must again be seen unchanged over one look.
  snapshot("-8", 9, std::chrono::seconds(0));
  EXPECT_FALSE(poll());
  EXPECT_TRUE(poll());
  EXPECT_EQ(seen_, (std::vector<int>{7, 9}));
}

TEST_F(Snapshots, ASnapshotStillBeingWrittenIsNotRead) {
  snapshot("-5", 3, std::chrono::seconds(0));
  fs::remove(folder() / "-5" / "points3D.bin");
  EXPECT_FALSE(poll());
  // Two looks without a change are not enough while points3D.bin is missing.
  EXPECT_FALSE(poll());
  colmaptest::writeModel(folder() / "-5", {pinholeCamera(1)}, imagesOnALine(3));
  // Now complete, but the wait starts over: this look notes the new state and the next one reads
  // it.
  EXPECT_FALSE(poll());
  EXPECT_TRUE(poll());
  EXPECT_EQ(seen_, std::vector<int>{3});
}

TEST_F(Snapshots, AGrowingSnapshotWaitsAndABrokenOneIsDropped) {
  snapshot("-5", 3, std::chrono::seconds(0));
  EXPECT_FALSE(poll());
  snapshot("-5", 6, std::chrono::seconds(0));  // same name, new size
  EXPECT_FALSE(poll());
  // Cutting the file short changes the snapshot again, so the next poll only notes it. The one
  // after finds it settled, fails to read it, and removes it without calling back.
  std::ofstream(folder() / "-5" / "images.bin", std::ios::trunc) << "broken";
  EXPECT_FALSE(poll());
  EXPECT_FALSE(poll());
  EXPECT_TRUE(seen_.empty());
  EXPECT_TRUE(fs::is_empty(folder()));
}

TEST_F(Snapshots, NothingIsHandedOverOnceWatchingHasStopped) {
  snapshot("-5", 3, std::chrono::seconds(0));
  EXPECT_FALSE(poll());
  watching_ = false;
  // This second look would have delivered the settled snapshot, so the cleared flag is what holds
  // it back.
  EXPECT_FALSE(poll());
  EXPECT_TRUE(seen_.empty());
}

class MapperRun : public ::testing::Test {
 protected:
  // The number in brackets is the count of registered images, so this line means 2 and not 3. The
  // script ends with 0 unless MAPPER_EXIT is set in the environment.
  MapperRun() { fake_.behave("mapper", "echo 'Registering image #3 (2)'\nexit ${MAPPER_EXIT:-0}"); }
  std::string run(const std::vector<std::string>& args) {
    ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
    return runMapper(runner, args, 10, mutex_, record_,
                     [this](const std::string& text, std::optional<double> fraction) {
                       texts_.push_back(text);
                       // The first text comes without a fraction, so fractions_ can be shorter
                       // than texts_.
                       if (fraction) fractions_.push_back(*fraction);
                     });
  }

  FakeColmap fake_;
  LogStore log_{100};
  std::atomic<bool> cancel_{false};
  std::mutex mutex_;
  MapperProgress record_{99};
  std::vector<std::string> texts_;
  std::vector<double> fractions_;
};

TEST_F(MapperRun, ReportsRegisteredImagesAndEndsWell) {
  record_.earlier = 50;  // a previous run's record is replaced
  EXPECT_EQ(run({"mapper", "--database_path", "db"}), "");
  EXPECT_EQ(texts_, (std::vector<std::string>{"Solving cameras",
                                              "Mapping \xC2\xB7 2 of 10 images registered"}));
  // 2 registered of the 10 images passed to runMapper.
  EXPECT_EQ(fractions_, std::vector<double>{0.2});
  EXPECT_EQ(record_.total, 10);
  EXPECT_EQ(record_.registered, 2);
}

// The two outcomes travel differently: a failed mapper comes back as text the caller can handle,
// while cancelling leaves by an exception.
TEST_F(MapperRun, AFailedMapperReturnsItsFailureAndACancelledOneThrows) {
  fake_.behave("mapper", "echo 'No good initial image pair found.'\nexit 3");
  const std::string failure = run({"mapper"});
  EXPECT_EQ(failure, "Solving cameras failed (COLMAP exit code 3)\nNo good initial image pair found.");
  fake_.behave("mapper", "sleep 5");
  cancel_ = true;
  try {
    run({"mapper"});
    ADD_FAILURE() << "a cancelled mapper must throw";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "Cancelled");
  }
}

TEST_F(MapperRun, LiveViewAddsSnapshotOptionsOnlyWhenOn) {
  colmaptest::ScratchFolder scratch("live-view");
  const fs::path snapshots = scratch.path() / "snapshots";
  fs::create_directories(snapshots / "old");
  ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
  const ReconstructionCallback onModel = [](const gs::colmap::Reconstruction&) {};
  {
    std::vector<std::string> args = {"mapper"};
    // With either the setting or the callback missing, start must leave the arguments alone and
    // must not touch the snapshot folder, so old survives both rounds.
    LiveView off(false, snapshots.string(), onModel);
    off.start(runner, args, 400);
    off.stop();
    LiveView noCallback(true, snapshots.string(), {});
    noCallback.start(runner, args, 400);
    noCallback.stop();
    EXPECT_EQ(args, std::vector<std::string>{"mapper"});
    EXPECT_TRUE(fs::exists(snapshots / "old"));
  }
  std::vector<std::string> args = {"mapper"};
  LiveView on(true, snapshots.string(), onModel);
  // For 400 images the frequency is 20. Start also empties the folder of earlier snapshots, which
  // the poller could otherwise pick up, and stop removes it.
  on.start(runner, args, 400);
  EXPECT_EQ(args, (std::vector<std::string>{"mapper", "--Mapper.snapshot_path", snapshots.string(),
                                            "--Mapper.snapshot_images_freq", "20"}));
  EXPECT_TRUE(fs::is_directory(snapshots));
  EXPECT_FALSE(fs::exists(snapshots / "old"));
  on.stop();
  EXPECT_FALSE(fs::exists(snapshots));
}

}  // namespace
}  // namespace vesk
