// Building work over MCP: the tools that start it, the one job thread that waits on it, and the
// status the assistant polls.
#include "cli/mcp_arguments.h"
#include "cli/mcp_server.h"
#include "cli/settings_overrides.h"
#include "core/project_file.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "files/colmap_model.h"
#include "files/project_creation.h"
#include "gs/gpu/vulkan_context.h"
#include "gs/train/checkpoint_continue.h"
#include "pipeline/batch_queue.h"
#include "ingest/input_classification.h"
#include "pipeline/engine.h"
#include "pipeline/pipeline.h"
#include "pipeline/train_job.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

namespace vesk {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// How long the job thread sleeps between looks at its work, so an end is noticed up to about this
// much late.
constexpr auto kDrivePoll = std::chrono::milliseconds(200);
constexpr auto kBatchPoll = std::chrono::milliseconds(300);

// The error_code overload reports a path that cannot be examined as absent instead of throwing.
bool exists(const std::string& path) {
  std::error_code error;
  return fs::exists(pathFromUtf8(path), error);
}

bool isFolder(const std::string& path) {
  std::error_code error;
  return fs::is_directory(pathFromUtf8(path), error);
}

void makeFolders(const std::string& path) {
  std::error_code ignored;  // a folder that cannot be made fails the project's own write
  fs::create_directories(pathFromUtf8(path), ignored);
}

}  // namespace

// Opens the GPU on first need and keeps engine and pipeline for later jobs. The order matters: the
// engine takes the context and the pipeline takes the engine. If the context cannot be opened,
// engine_ stays null and the next call tries again.
void Server::ensureEngine() {
  if (engine_) return;
  gs::ContextOptions options;
  options.deviceIndex = preferences_.deviceIndex;
  try {
    context_.context = &gs::openVulkanContext(options);
  } catch (const std::exception& error) {
    throw Failure{std::string("No usable Vulkan GPU: ") + error.what()};
  }
  logLine("GPU: " + context_.context->info().describe());
  engine_ = std::make_unique<Engine>(*context_.context, &log_);
  engine_->setViewerEnabled(false);  // no viewer to feed
  pipeline_ = std::make_unique<Pipeline>(*engine_, &log_, &preferences_);
}

// An early refusal, made before a tool writes to disk or replaces the batch items. The lock is
// released on return, so this reserves nothing; startJob repeats the test under the lock with
// which it records the new job.
void Server::refuseWhileRunning(bool batchWording) const {
  std::lock_guard lock(jobMutex_);
  const auto current = jobs_.find(currentJob_);
  if (current == jobs_.end() || current->second.state != "running") return;
  const Job& job = current->second;
  if (batchWording) {
    throw Failure{"A " + job.kind + " job is already running (" + job.id +
                  "); poll it with quillane_job_status and start this one when it finishes."};
  }
  throw Failure{"A " + job.kind + " job is already running (" + job.id +
                "). Quillane builds one project at a time; poll it with quillane_job_status and "
                "start this one when it finishes."};
}

// Records the job and starts its thread, then returns without waiting for the work. jobMutex_ is
// held from the running test to the end, so two requests cannot both pass the test.
json Server::startJob(const std::string& kind, const std::string& project, Work work) {
  std::lock_guard lock(jobMutex_);
  if (const auto current = jobs_.find(currentJob_);
      current != jobs_.end() && current->second.state == "running") {
    throw Failure{"A " + current->second.kind + " job is already running (" + current->second.id +
                  "). Quillane builds one project at a time; poll it with quillane_job_status "
                  "and start this one when it finishes."};
  }
  // Assigning to a std::thread that is still joinable would end the process. Joining under the
  // lock cannot deadlock: runJob changes the state while holding jobMutex_, so once another state
  // is seen here, that thread has no more need of it.
  if (jobThread_.joinable()) jobThread_.join();  // the previous job has recorded its end
  // Done before the job is recorded, so a missing GPU fails the request and leaves no entry in
  // jobs_.
  ensureEngine();

  // The generator is shared by all calls and guarded by jobMutex_. Eight padded hex digits make
  // 255 into "job-000000ff", twelve characters that fit the buffer with their terminator.
  static std::mt19937 ids{std::random_device{}()};
  char id[16];
  std::snprintf(id, sizeof id, "job-%08x", static_cast<unsigned>(ids()));
  Job job{id, kind, project, "running", "", std::chrono::steady_clock::now(), json::object()};
  jobs_[id] = job;
  currentJob_ = id;
  logLine("started " + kind + " job " + id + (project.empty() ? "" : " for " + project));
  try {
    // The key is copied into a string because the id array is gone once startJob returns. Even
    // very short work cannot record its end before the reply is built, since runJob needs the
    // mutex held here.
    jobThread_ = std::thread([this, key = std::string(id), work = std::move(work)] {
      runJob(*this, key, work);
    });
  } catch (const std::system_error& error) {
    jobs_[id].state = "failed";  // never left running, or it would block every later job
    jobs_[id].detail = error.what();
    throw;
  }
  json reply = {{"job", id}, {"note", "Started. Poll quillane_job_status with this job id."},
                {"state", "running"}};
  if (!project.empty()) reply["project"] = project;
  return reply;
}

// Body of the job thread. The work runs without jobMutex_, so status requests are answered
// meanwhile; the lock is taken only to record the outcome. Failure needs its own catch because it
// is not a std::exception, and either one escaping the thread would end the process.
void Server::runJob(Server& server, const std::string& id, const Work& work) {
  json result;
  std::string error;
  bool failed = false;
  try {
    result = work();
  } catch (const Failure& failure) {
    failed = true;
    error = failure.message;
  } catch (const std::exception& exception) {
    failed = true;
    error = exception.what();
  }
  std::lock_guard lock(server.jobMutex_);
  Job& job = server.jobs_[id];
  if (failed) {
    job.state = "failed";
    job.detail = error;
  } else {
    job.state = "finished";
    job.result = result;
    // A result with a numeric "splats" member gives a detail such as "120000 splats"; one without
    // it, like the batch summary, gives "done". The end() used for a non-object is never compared,
    // as is_object is tested first.
    const auto splats = result.is_object() ? result.find("splats") : result.end();
    job.detail = result.is_object() && splats != result.end() && splats->is_number()
                     ? std::to_string(splats->get<std::int64_t>()) + " splats"
                     : "done";
  }
  logLine(id + " " + job.state + ": " + job.detail);
}

// Expects jobMutex_ to be held, as jobResult does, because runJob rewrites the job under it. The
// integer division drops the fraction of a second: 2.9 s is reported as 2.
json Server::jobStatus(const Job& job) const {
  const auto elapsed = std::chrono::steady_clock::now() - job.started;
  json status = {{"elapsed_seconds",
                  std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() /
                      1000000000},
                 {"job", job.id},
                 {"kind", job.kind},
                 {"state", job.state}};
  if (!job.detail.empty()) status["detail"] = job.detail;
  if (!job.project.empty()) status["project"] = job.project;
  // What follows is live progress read from the pipeline and engine, which says nothing about a
  // job that has ended.
  if (job.state != "running" || !pipeline_) return status;

  // Stays "starting" while the job runs but no stage is active, for example before the pipeline
  // has begun its first one.
  std::string stage = "starting";
  const Pipeline::ActiveStage active = pipeline_->currentStage();
  if (active.active) {
    const StageStatus stageStatus = pipeline_->status(active.stage);
    if (active.stage == Stage::Train) {
      stage = "training · " + engine_->status().text;
    } else {
      stage = (active.stage == Stage::Frames ? "frames · " : "sparse · ") + stageStatus.text;
      // A negative progress leaves the percentage out; otherwise the fraction is cut to a whole
      // percent, so 0.5 becomes 50.
      if (stageStatus.progress >= 0.0f)
        status["stage_progress"] = static_cast<int>(stageStatus.progress * 100.0f);
    }
  }
  status["stage"] = stage;
  const TrainStatus training = engine_->status();
  // Step counts are sent only with a known total and while training or paused, so the other stages
  // carry none.
  if (training.totalSteps > 0 && (training.state == TrainStatus::State::Training ||
                                  training.state == TrainStatus::State::Paused)) {
    status["iteration"] = training.step;
    status["total_iterations"] = training.totalSteps;
    status["splats"] = training.splats;
  }
  // The index counts from zero and is negative when no item is current; the reply counts from one,
  // so index 0 of 5 reads as item 1 of 5.
  if (job.kind == "batch" && batch_.current.load() >= 0) {
    status["batch_item"] = batch_.current.load() + 1;
    status["batch_items"] = batch_.items.size();  // the batch thread never resizes it
    if (pipeline_->hasProject()) status["current_project"] = pipeline_->project().folder;
  }
  return status;
}

// Answers for any job this server has started, not just the current one. A finished job's result
// members are merged into the status and replace those of the same name; a failed job has an empty
// result, so its reason arrives through "detail".
json Server::jobResult(const json& arguments, bool withResult) {
  const std::optional<std::string> id = stringArg(arguments, "job");
  if (!id) throw Failure{"job is required"};
  std::lock_guard lock(jobMutex_);
  const auto found = jobs_.find(*id);
  if (found == jobs_.end()) {
    throw Failure{"No job " + *id +
                  ". Jobs live only as long as this server, so one started by an earlier "
                  "session is gone."};
  }
  json reply = jobStatus(found->second);
  if (withResult && found->second.state != "running") {
    for (const auto& [key, value] : found->second.result.items()) reply[key] = value;
  }
  return reply;
}

// Runs the pipeline from the given stage through training and blocks the job thread until the
// finish callback has fired. Success returns the project's description; a failed run throws its
// message, which runJob records as the job's detail.
json Server::drive(Stage first) {
  struct Completion {
    std::mutex mutex;
    std::string message;
    std::atomic<bool> success{false};
    std::atomic<bool> done{false};
  };
  // Shared with the callback, so the callback's captured copy keeps it alive independently of this
  // function's own.
  auto completion = std::make_shared<Completion>();
  pipeline_->onFinished = [completion](bool success, const std::string& message) {
    {
      std::lock_guard lock(completion->mutex);
      completion->message = message;
    }
    completion->success.store(success);
    // Set last: the polling loop leaves as soon as it sees done, and by then the message and
    // success must already be in place.
    completion->done.store(true);
  };
  if (!pipeline_->run(first, Stage::Train)) {
    pipeline_->onFinished = nullptr;
    throw Failure{"The pipeline could not start."};
  }
  while (!completion->done.load()) std::this_thread::sleep_for(kDrivePoll);
  pipeline_->onFinished = nullptr;
  if (completion->success.load()) return projectInfo(pipeline_->project().folder);
  std::lock_guard lock(completion->mutex);
  throw Failure{completion->message.empty() ? "the run did not finish" : completion->message};
}

// Starts the queue and sleeps until it stops running. One failed item fails the whole job, with a
// message such as "2 of 5 projects failed: a, b". Items that ended neither failed nor finished
// enter neither count, so "finished" can be lower than "projects".
json Server::batchJob() {
  batch_.start(*pipeline_, *engine_, log_);
  while (batch_.running.load()) std::this_thread::sleep_for(kBatchPoll);
  std::lock_guard lock(batch_.mutex);
  std::vector<std::string> failed;
  std::size_t finished = 0;
  for (const BatchQueue::Item& item : batch_.items) {
    if (item.state == BatchItemState::Failed) failed.push_back(item.title());
    finished += item.state == BatchItemState::Finished;
  }
  if (failed.empty()) {
    return {{"destination", batch_.folder},
            {"failed", 0},
            {"finished", finished},
            {"projects", batch_.items.size()}};
  }
  std::string titles;
  for (const std::string& title : failed) titles += (titles.empty() ? "" : ", ") + title;
  throw Failure{std::to_string(failed.size()) + " of " + std::to_string(batch_.items.size()) +
                " projects failed: " + titles};
}

// Every stop request goes out before the join, which waits until the work returns. The caller must
// not hold jobMutex_, because the ending job needs it to record its state. Does nothing when no
// thread was started or it has already been joined.
void Server::stopJob() {
  if (!jobThread_.joinable()) return;
  batch_.stop.store(true);
  if (pipeline_) pipeline_->cancel();
  if (engine_ && engine_->isBusy()) engine_->stop();
  jobThread_.join();
}

// Checks the whole request first, then looks for a running job and opens the GPU, and only then
// writes to disk. A refused request therefore creates no project folder.
json Server::runCapture(const json& arguments) {
  const std::string media = requiredPathArg(arguments, "media");
  const std::string out = requiredPathArg(arguments, "out");
  const SettingsOverrides overrides = parseSettingsArguments(arguments);
  // Read before the project folder is made, so that a bad value leaves nothing behind.
  const std::optional<gs::Technique> technique = techniqueArg(arguments);
  if (!exists(media)) throw Failure{"No such file or folder: " + media};
  // A folder with a solved model is sent to the import tool before its contents are judged as
  // media.
  if (isFolder(media) && !gs::colmap::findModel(media).empty())
    throw Failure{media + " holds a COLMAP reconstruction — use quillane_import for it."};
  const std::vector<InputSource> inputs = inputsAt(media);
  if (nothingToBuild(media, inputs))
    throw Failure{media + " is not a folder of images or videos, or a video Quillane reads."};
  for (const InputSource& input : inputs) {
    if (const std::optional<std::string> problem = videoInputProblem(input)) throw Failure{*problem};
  }
  refuseWhileRunning(false);
  ensureEngine();

  makeFolders(out);
  Project project = createProject(inputs, out, media);
  // Anything below 2 becomes 1, so 0 and -5 both train for one step.
  if (const std::optional<int> iterations = intArg(arguments, "iterations"))
    project.training.iterations = *iterations < 2 ? 1 : *iterations;
  if (const std::optional<int> maxDimension = intArg(arguments, "max_dimension"))
    project.ingest.maxDimension = std::max(0, *maxDimension);
  if (technique) project.training.technique = *technique;
  // Applied after the single arguments, so an override wins where both set the same field.
  overrides.applyToTraining(project.training);
  overrides.applyToSparse(project.sparse);
  overrides.applyToIngest(project.ingest);
  project.save();
  // The project is captured by value because the local one is gone once the reply is returned. It
  // is opened on the job thread, after startJob has joined the previous job.
  return startJob("run", project.folder, [this, project] {
    pipeline_->openProject(project);
    return drive(Stage::Frames);
  });
}

// Builds a project from an existing reconstruction, so the run begins at training. The checks go
// from the most telling answer to the least: a folder that is already a project is named as such
// before a model or images are looked for.
json Server::runImport(const json& arguments) {
  const std::string reconstruction = requiredPathArg(arguments, "reconstruction");
  const std::string out = requiredPathArg(arguments, "out");
  if (!exists(reconstruction)) throw Failure{"No such folder: " + reconstruction};
  if (isProjectFolder(reconstruction)) {
    throw Failure{reconstruction +
                  " is already a Quillane project — call quillane_train on it instead."};
  }
  if (gs::colmap::findModel(reconstruction).empty()) {
    throw Failure{"No COLMAP model in " + reconstruction +
                  " — expected cameras.bin in sparse/0 or beside it."};
  }
  if (!isFolder(utf8FromPath(pathFromUtf8(reconstruction) / "images"))) {
    throw Failure{"Found a model in " + reconstruction +
                  " but no images/ beside it. Pass the folder holding both images/ and the "
                  "sparse model, not the model folder itself."};
  }
  // Read before the output folder is made, so a value that is refused leaves nothing on disk.
  const std::optional<int> iterations = intArg(arguments, "iterations");
  const std::optional<gs::Technique> technique = techniqueArg(arguments);
  const SettingsOverrides overrides = parseSettingsArguments(arguments);
  refuseWhileRunning(false);
  ensureEngine();

  makeFolders(out);
  std::vector<ImportNote> notes;
  Project project = importDataset(reconstruction, out, &notes);
  // Import notes go to the server log and are not part of the reply.
  for (const ImportNote& note : notes) log_.add(note.warning ? 2 : 0, note.text);
  if (iterations) project.training.iterations = *iterations < 2 ? 1 : *iterations;
  if (technique) project.training.technique = *technique;
  overrides.applyToTraining(project.training);  // an import neither solves nor extracts
  project.save();
  return startJob("import", project.folder, [this, project] {
    pipeline_->openProject(project);
    return drive(Stage::Train);
  });
}

// Trains an existing project in place, and saves the changed settings into it before the job
// starts.
json Server::runTrain(const json& arguments) {
  const std::string folder = requiredPathArg(arguments, "project");
  if (!isProjectFolder(folder)) {
    throw Failure{folder +
                  " is not a Quillane project — no project.json. Use quillane_run to build one "
                  "from media, or quillane_import for a reconstruction solved elsewhere."};
  }
  Project project = loadProject(folder);
  // The folder given in the request is the one used from here on, whatever loadProject has set.
  project.folder = folder;
  if (gs::colmap::findModel(project.datasetReady()).empty())
    throw Failure{project.name + " has no reconstruction to train from."};
  if (const std::optional<int> iterations = intArg(arguments, "iterations"))
    project.training.iterations = *iterations < 2 ? 1 : *iterations;
  if (const std::optional<gs::Technique> technique = techniqueArg(arguments))
    project.training.technique = *technique;
  parseSettingsArguments(arguments).applyToTraining(project.training);
  const bool resume = isTrue(arguments, "resume");
  // Written in both cases, so a true saved by an earlier resumed run does not carry over to a
  // fresh one.
  project.training.continueFromCheckpoint = resume;
  if (resume) {
    if (!gs::readCheckpointInfo(checkpointPath(folder)).valid)
      throw Failure{project.name + " has no checkpoint to resume from; train without resume."};
    // Built after the arguments and overrides are applied, so the checkpoint is compared with the
    // settings this run will really use. An empty answer means it can continue.
    gs::TrainerOptions options = trainerOptionsFor(project.training);
    const std::string blocked = gs::checkContinueFromCheckpoint(checkpointPath(folder), options);
    if (!blocked.empty()) throw Failure{blocked};
  }
  // Comes before the save, so the settings of a project being built are not rewritten under the
  // running job.
  refuseWhileRunning(false);
  ensureEngine();
  project.save();
  return startJob("train", folder, [this, project] {
    pipeline_->openProject(project);
    return drive(Stage::Train);
  });
}

json Server::runBatch(const json& arguments) {
  const std::string batch = requiredPathArg(arguments, "batch");
  // Before the file is read: reading replaces the items the running job may be building.
  refuseWhileRunning(true);
  try {
    batch_.read(batch);
  } catch (const std::exception& error) {
    // Rethrown as Failure, keeping the reader's own message for the assistant.
    throw Failure{error.what()};
  }
  std::string destination;
  {
    // The folder is copied in a block of its own so that the queue's mutex is free again before
    // startJob, which may open the GPU and starts a thread that locks the same mutex.
    std::lock_guard lock(batch_.mutex);
    destination = batch_.folder;
  }
  return startJob("batch", destination, [this] { return batchJob(); });
}

}  // namespace vesk
