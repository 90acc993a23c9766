/*
 * Starts a pipeline run, waits for it by polling and turns its outcome into console output and an
 * exit code. drive installs a completion callback, starts the run and hands pollRun three small
 * functions: one tells when to stop, one cancels, one prints progress. The pipeline's worker and
 * the polling thread meet only in a shared Completion record here. Once the run has succeeded,
 * runResult and meshFailures build the report from the project, the engine status and the files on
 * disk. Progress and errors go to standard error, which leaves standard output to the result.
 */
#include "cli/drive_loop.h"

#include "core/project_paths.h"
#include "core/text.h"
#include "pipeline/engine.h"
#include "pipeline/pipeline.h"
#include "platform/interrupt_signals.h"
#include "platform/standard_streams.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

namespace vesk {

bool quietOutput = false;
// Zero is a valid descriptor, so the unset state has to be negative; printJsonResult tests for >=
// 0.
int jsonOutputDescriptor = -1;

namespace {

// Also the longest pause before an interrupt or the end of a run is noticed.
constexpr auto kPollInterval = std::chrono::milliseconds(200);
// Checked once per poll, so the real gap between lines is 5 seconds plus up to about one poll
// interval.
constexpr auto kPrintInterval = std::chrono::seconds(5);

// The error_code overload makes a missing or unreachable path count as "no file" instead of
// throwing. A folder of that name gives false too.
bool isFile(const std::string& utf8Path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(pathFromUtf8(utf8Path), ignored);
}

// Written by the pipeline's worker, read by the polling thread once done is seen.
struct Completion {
  std::atomic<bool> success{false};
  // A plain string without a lock: it is written before done is stored and read after done was
  // loaded as true, and that order is what makes the access free of a data race.
  std::string message;
  std::atomic<bool> done{false};
};

}  // namespace

// Has to run before anything prints and only once; a second call would keep a standard output that
// already points at standard error.
void redirectStdoutForJson() { jsonOutputDescriptor = divertStandardOutputToError(); }

void printJsonResult(const nlohmann::json& value) {
  const std::string text = value.dump(2, ' ', false) + "\n";
  if (jsonOutputDescriptor >= 0) {
    writeToDescriptor(jsonOutputDescriptor, text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
}

void printProgressLine(const std::string& text) {
  if (quietOutput) return;
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// The cast cuts off the fraction, so 0.999 shows 99% and 100% appears only from 1.0 on. There is
// no upper limit: 1.5 gives 150%.
std::string percentSuffix(float fraction) {
  if (fraction < 0.0f) return "";
  return " (" + std::to_string(static_cast<long long>(fraction * 100.0f)) + "%)";
}

std::string trainProgressLine(const TrainStatus& status) {
  char line[160];
  if (status.state != TrainStatus::State::Training) {
    std::snprintf(line, sizeof line, "  train: %s", status.text.c_str());
    return line;
  }
  // snprintf returns the length it wanted, which can exceed the buffer when the text was cut. That
  // is why used is checked before it serves as an offset.
  int used = 0;
  const auto splats = static_cast<std::size_t>(status.splats);
  // A negative secondsLeft means there is no estimate. With 48.75 and secondsLeftRough set, the
  // line ends in "~49 s left".
  if (status.secondsLeft >= 0.0) {
    used = std::snprintf(line, sizeof line,
                         "  train: step %d/%d, %zu splats, %.1f ms/step, %s%.0f s left",
                         status.step, status.totalSteps, splats, status.msPerStep,
                         status.secondsLeftRough ? "~" : "", status.secondsLeft);
  } else {
    used = std::snprintf(line, sizeof line, "  train: step %d/%d, %zu splats, %.1f ms/step",
                         status.step, status.totalSteps, splats, status.msPerStep);
  }
  // Appends over the terminating zero. With used at 60 there are 100 bytes left; at 159 or more
  // nothing could be added, so the loss is dropped.
  if (status.hasLoss && used >= 0 && static_cast<std::size_t>(used) < sizeof line - 1) {
    std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), ", loss %f",
                  static_cast<double>(status.loss));
  }
  return line;
}

nlohmann::json runResult(const Project& project, const TrainStatus& status,
                         const std::string& sparseText,
                         const std::optional<SpeedmapCheck>& speedmap) {
  const std::string& folder = project.folder;
  nlohmann::json result = nlohmann::json::object();
  // Checkpoint, ply and splat are listed when the file exists. The meshes must also have been
  // requested, so one left by an earlier run is not listed for a run that did not ask for it.
  if (isFile(checkpointPath(folder))) result["checkpoint"] = checkpointPath(folder);
  if (project.training.exportCollider && isFile(colliderPath(folder)))
    result["collider"] = colliderPath(folder);
  if (project.training.exportCollider && !status.colliderFailure.empty())
    result["colliderError"] = status.colliderFailure;
  result["iterations"] = status.step;
  if (isFile(scenePlyPath(folder))) result["ply"] = scenePlyPath(folder);
  result["project"] = folder;
  if (status.hasHeldOut) {
    result["psnr"] = status.heldOutPsnr;
    result["ssim"] = status.heldOutSsim;
  }
  // Whole seconds, cut off: 12.9 becomes 12.
  result["seconds"] = static_cast<std::int64_t>(status.elapsedSeconds);
  if (!sparseText.empty()) result["sparse"] = sparseText;
  if (speedmap) {
    result["speedmap"] = {{"images", speedmap->databaseImages},
                          {"placed", speedmap->placed},
                          {"points", speedmap->points},
                          {"trainedFromIt", speedmap->datasetMade},
                          {"unplaced", speedmap->missingRuns}};
  }
  if (isFile(sceneSplatPath(folder))) result["splat"] = sceneSplatPath(folder);
  result["splats"] = status.splats;
  if (project.training.exportTexturedMesh && isFile(sceneGlbPath(folder)))
    result["texturedMesh"] = sceneGlbPath(folder);
  if (project.training.exportTexturedMesh && !status.texturedMeshFailure.empty())
    result["texturedMeshError"] = status.texturedMeshFailure;
  return result;
}

void pollRun(Pipeline& pipeline, const std::function<bool()>& done,
             const std::function<void()>& interrupted,
             const std::function<void(Stage)>& progress) {
  bool interruptSeen = false;
  // Counting starts at entry, so a run that ends within 5 seconds prints no progress line.
  auto lastPrint = std::chrono::steady_clock::now();
  while (!done()) {
    // The latch keeps the callback to one call even if the request stays set. The loop then goes
    // on until done() holds, so the caller still sees the real end of the run.
    if (!interruptSeen && interruptRequested()) {
      interruptSeen = true;
      interrupted();
    }
    std::this_thread::sleep_for(kPollInterval);
    const auto now = std::chrono::steady_clock::now();
    if (now - lastPrint < kPrintInterval) continue;
    lastPrint = now;  // also when nothing is printed
    const Pipeline::ActiveStage active = pipeline.currentStage();
    if (active.active) progress(active.stage);
  }
}

std::vector<std::string> meshFailures(const Project& project, const TrainStatus& status) {
  std::vector<std::string> failures;
  if (project.training.exportCollider && !status.colliderFailure.empty())
    failures.push_back("Could not build the mesh collider: " + status.colliderFailure);
  if (project.training.exportTexturedMesh && !status.texturedMeshFailure.empty())
    failures.push_back("Could not build the textured mesh: " + status.texturedMeshFailure);
  return failures;
}

int drive(Pipeline& pipeline, Engine& engine, Stage from, Stage to, bool json) {
  // Shared with the callback, which stays installed after this returns.
  auto completion = std::make_shared<Completion>();
  // Installed before run() so that even a very quick finish is caught. done is stored last because
  // it releases the other two fields to the polling thread.
  pipeline.onFinished = [completion](bool success, const std::string& message) {
    completion->success.store(success);
    completion->message = message;
    completion->done.store(true);
  };
  // A refused start returns at once, as polling would wait for a completion that need not come.
  if (!pipeline.run(from, to)) {
    std::fprintf(stderr, "error: the pipeline could not start\n");
    return 1;
  }

  bool interrupted = false;
  pollRun(
      pipeline, [&] { return completion->done.load(); },
      [&] {
        interrupted = true;
        printProgressLine("  cancelling (interrupt again to end at once)");
        pipeline.cancel();
      },
      [&](Stage stage) {
        // Training reports steps and splats through the engine; the other stages have only a text
        // and a fraction.
        if (stage == Stage::Train) {
          printProgressLine(trainProgressLine(engine.status()));
        } else {
          const StageStatus status = pipeline.status(stage);
          printProgressLine(std::string("  ") + stageName(stage) + ": " + status.text +
                            percentSuffix(status.progress));
        }
      });

  const Project project = pipeline.project();
  if (!completion->success.load()) {
    const std::string& message = completion->message;
    std::fprintf(stderr, "error: %s\n", message.c_str());
    // A stage that fails while our cancel winds it down was cancelled all the same.
    const bool cancelled = message == "Cancelled" || (interrupted && pipeline.cancelRequested());
    // 130 is the shell convention for a program ended by Ctrl-C: 128 plus signal number 2.
    return cancelled ? 130 : 1;
  }

  const bool ply = isFile(scenePlyPath(project.folder));
  const TrainStatus status = engine.status();
  const std::optional<SpeedmapCheck> speedmap = pipeline.speedmapCheck();
  // A requested mesh that was not written fails the command, once everything else is out.
  const std::vector<std::string> failures = meshFailures(project, status);
  if (json) {
    // The JSON is printed even when a mesh failed. The reason is in the object, and the exit code
    // of 1 tells a script to look for it.
    printJsonResult(runResult(project, status, pipeline.status(Stage::Sparse).text, speedmap));
    return failures.empty() ? 0 : 1;
  }
  if (speedmap) {
    std::printf("Speedmap: %d of %d images placed\n", speedmap->placed, speedmap->databaseImages);
    for (const std::string& name : speedmap->missingRuns)
      std::printf("  not placed: %s\n", name.c_str());
    std::fflush(stdout);
  }
  printProgressLine("project: " + project.folder);
  if (ply) {
    // Goes to standard output, while the project line above goes to standard error. Without a
    // speedmap check, a script that captures the output gets just the path.
    std::printf("%s\n", scenePlyPath(project.folder).c_str());
    std::fflush(stdout);
  }
  for (const std::string& failure : failures) std::fprintf(stderr, "error: %s\n", failure.c_str());
  return failures.empty() ? 0 : 1;
}

}  // namespace vesk
