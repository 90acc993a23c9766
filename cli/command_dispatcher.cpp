/*
 * Turns a command word into a process exit code. Words that need no project are answered at once;
 * run, train, import and batch have their arguments parsed and then share one setup of
 * preferences, log, signals, GPU context, engine and pipeline. From there a batch goes its own
 * way, while the other three obtain a project, apply the options, save it and drive the pipeline
 * up to training. Helpers report errors by throwing, and the caller turns these into a message on
 * standard error and code 1.
 */
#include "cli/command_dispatcher.h"

#include "cli/batch_command.h"
#include "cli/command_options.h"
#include "cli/drive_loop.h"
#include "cli/instructions_text.h"
#include "cli/mcp_server.h"
#include "cli/usage_text.h"
#include "core/log_store.h"
#include "core/preferences.h"
#include "files/project_creation.h"
#include "core/project_file.h"
#include "core/project_paths.h"
#include "core/text.h"
#include "files/colmap_model.h"
#include "gs/gpu/vulkan_context.h"
#include "ingest/input_classification.h"
#include "pipeline/engine.h"
#include "pipeline/pipeline.h"
#include "platform/interrupt_signals.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>

namespace vesk {

namespace {

namespace fs = std::filesystem;

// Resolves a relative path against the current directory.
std::string absoluteUtf8(const std::string& path) {
  return utf8FromPath(fs::absolute(pathFromUtf8(path)));
}

void printDevices() {
  const std::vector<gs::DeviceInfo> devices = gs::listDevices();
  for (std::size_t i = 0; i < devices.size(); ++i)
    std::printf("[%d] %s\n", static_cast<int>(i), devices[i].describe().c_str());
  std::fflush(stdout);
}

// "run": a new project from the media paths.
Project projectFromMedia(const CommandArguments& arguments, const std::string& outFolder,
                         LogStore& log) {
  const auto kind = arguments.values.find("--kind");
  // Empty text stands for no --kind at all.
  const std::string kindText = kind == arguments.values.end() ? std::string() : kind->second;
  std::vector<InputSource> inputs;
  for (const std::string& path : arguments.positional) {
    if (!fs::exists(pathFromUtf8(path)))
      throw std::runtime_error("No such file or folder: " + path);
    std::vector<InputSource> found;
    // With a kind given, each path becomes exactly one input; without it, a path may yield several
    // inputs or none.
    if (!kindText.empty()) {
      found.push_back(resolveInput(path, kindText));
    } else {
      found = inputsAt(absoluteUtf8(path));
    }
    for (InputSource& input : found) {
      log.add(0, "Input: " + input.path + " (" +
                     (isFjdCapture(input) ? "FJD capture" : inputKindName(input.kind)) + ")");
      inputs.push_back(std::move(input));
    }
  }
  const std::string& first = arguments.positional.front();
  // Tested over all paths together, so a path that yields nothing is accepted as long as another
  // yields an input.
  if (inputs.empty()) throw std::runtime_error("No images or videos in " + first);
  // Done before createProject, so a refused video stops the command with no project made.
  for (const InputSource& input : inputs) {
    if (const std::optional<std::string> problem = videoInputProblem(input))
      throw std::runtime_error(*problem);
  }
  return createProject(inputs, outFolder, absoluteUtf8(first));
}

// "import" and "train": a project folder, or a COLMAP dataset wrapped in a new project.
Project projectFromFolder(const std::string& word, const CommandArguments& arguments,
                          const std::string& outFolder, LogStore& log, Stage& from) {
  const std::string path = absoluteUtf8(arguments.positional.front());
  const bool importing = word == "import";
  // A project is refused here for import only; train loads it further down.
  if (importing && isProjectFolder(path)) {
    throw std::runtime_error(
        path + " is already a Quillane project \xE2\x80\x94 use `train` to train it again.");
  }
  // Catches the model folder being passed in place of the dataset around it. This has to come
  // before the import below, whose own test only asks for a model.
  if (importing && !gs::colmap::findModel(path).empty() &&
      !fs::is_directory(pathFromUtf8(path) / "images")) {
    throw std::runtime_error("Found a model in " + path +
                             " but no images/ beside it. Pass the folder that holds both images/ "
                             "and the sparse model, not the model folder itself.");
  }
  Project project;
  if (!importing && isProjectFolder(path)) {
    project = loadProject(path);
    // The folder is the absolute path given on the command line, whatever the loaded project held.
    project.folder = path;
  } else {
    if (gs::colmap::findModel(path).empty()) {
      throw std::runtime_error(
          path + " is neither a Quillane project nor a COLMAP dataset (images/ + sparse/0).");
    }
    std::vector<ImportNote> notes;
    project = importDataset(path, outFolder, &notes);
    // Warnings go in at level 2, the same level the console echo is given under --quiet.
    for (const ImportNote& note : notes) log.add(note.warning ? 2 : 0, note.text);
  }

  // Without --from, both words begin at training.
  from = Stage::Train;
  const auto stage = arguments.values.find("--from");
  if (stage != arguments.values.end()) {
    // A project that points to an external dataset takes no --from at all, not even "train".
    if (!project.externalDataset.empty())
      throw std::runtime_error("--from needs a Quillane project, not a dataset.");
    if (stage->second == "frames") {
      from = Stage::Frames;
    } else if (stage->second == "sparse") {
      from = Stage::Sparse;
    } else if (stage->second == "train") {
      from = Stage::Train;
    } else {
      throw std::runtime_error("--from takes frames, sparse or train.");
    }
  }
  return project;
}

// Closes the process's shared GPU context when the command's objects are gone.
struct SharedContext {
  // Stays null until the context has been opened, so a failed opening closes nothing.
  gs::VulkanContext* context = nullptr;
  ~SharedContext() {
    if (context) gs::closeVulkanContext();
  }
};

// "run", "import", "train" and "batch", from the parsed arguments on.
int runProjectCommand(const std::string& word, const CommandArguments& arguments) {
  // The options replace values in this copy for the one run; nothing here writes them back.
  Preferences preferences = Preferences::load();
  if (const auto colmap = arguments.values.find("--colmap"); colmap != arguments.values.end())
    preferences.colmapPath = colmap->second;
  if (const auto ffmpeg = arguments.values.find("--ffmpeg"); ffmpeg != arguments.values.end())
    preferences.ffmpegPath = ffmpeg->second;
  const auto out = arguments.values.find("--out");
  const std::string outFolder = out == arguments.values.end() ? std::string() : out->second;

  const bool json = arguments.flags.count("--json") != 0;
  quietOutput = arguments.flags.count("--quiet") != 0;
  // Done before the GPU, engine and pipeline are set up, so their output cannot end up in the JSON
  // result.
  if (json) redirectStdoutForJson();

  // The command line keeps no log file: the log only echoes to standard error.
  LogStore log(5000);
  log.setConsoleEcho(true, quietOutput ? 2 : 0);

  // From here on a Ctrl-C or SIGTERM cancels the run instead of ending the process at once.
  InterruptSignals interrupts;
  // The order of these declarations matters. Locals are destroyed in reverse, so the pipeline goes
  // first, then the engine it uses, and only then does this close the context under both. The log
  // and the preferences stand above them because the engine and the pipeline are given their
  // addresses.
  SharedContext shared;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<Pipeline> pipeline;
  try {
    gs::ContextOptions options;
    const auto device = arguments.values.find("--device");
    // --device goes before the index kept in the preferences.
    options.deviceIndex = device != arguments.values.end() ? std::atoi(device->second.c_str())
                                                           : preferences.deviceIndex;
    shared.context = &gs::openVulkanContext(options);
    log.add(0, "GPU: " + shared.context->info().describe());

    engine = std::make_unique<Engine>(*shared.context, &log);
    engine->setViewerEnabled(false);
    pipeline = std::make_unique<Pipeline>(*engine, &log, &preferences);

    // The batch leaves before any project is made here, so applyOptions and the save below are not
    // run for it.
    if (word == "batch") return runBatchCommand(arguments, log, *engine, *pipeline, json);

    Project project;
    // The value for run; projectFromFolder sets its own for the other words.
    Stage from = Stage::Frames;
    if (word == "run") {
      project = projectFromMedia(arguments, outFolder, log);
    } else {
      project = projectFromFolder(word, arguments, outFolder, log, from);
    }

    std::string error;
    // Comes before the save, so a wrong option returns 2 without being written to the project.
    if (!applyOptions(arguments, project, error)) {
      std::fprintf(stderr, "error: %s\n", error.c_str());
      return 2;
    }
    project.save();
    log.add(0, "Project: " + project.folder);
    pipeline->openProject(project);
    return drive(*pipeline, *engine, from, Stage::Train, json);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error: %s\n", error.what());
    return 1;
  }
}

}  // namespace

const std::vector<std::string>& commandWords() {
  // Built on the first call and kept until the process ends, so callers may hold on to the
  // reference.
  static const std::vector<std::string> words{"run",       "train", "import",       "batch",
                                              "devices",   "help",  "--help",       "-h",
                                              "--version", "mcp",   "instructions", "version"};
  return words;
}

bool isCommandWord(std::string_view text) {
  const std::vector<std::string>& words = commandWords();
  return std::find(words.begin(), words.end(), text) != words.end();
}

int runCommand(int argc, char** argv) {
  const std::string word = argv[1];
  if (word == "help" || word == "--help" || word == "-h") {
    std::printf("%s", usageText);
    std::fflush(stdout);
    return 0;
  }
  // Like the words around it, this is handled before parseArguments, which only the four project
  // commands reach.
  if (word == "mcp") return Server::mainLoop();
  if (word == "instructions") {
    const std::string& text = instructionsText();
    if (argc < 3) {
      std::printf("%s", text.c_str());
      std::fflush(stdout);
      return 0;
    }
    // Binary mode keeps the line ends as they are in the text on every platform; a file already
    // there is replaced.
    std::ofstream file(pathFromUtf8(argv[2]), std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes what is still buffered, so the test after it also catches a write that fails
    // only at the end, as on a full disk.
    file.close();
    if (!file) {
      std::fprintf(stderr, "error: could not write %s\n", argv[2]);
      return 1;
    }
    return 0;
  }
  if (word == "version" || word == "--version") {
    std::printf("Quillane %s (Vulkan)\n", VESK_VERSION);
    std::fflush(stdout);
    return 0;
  }
  if (word == "devices") {
    // Caught here because runCommand has no handler around the whole, and listing the devices may
    // throw.
    try {
      printDevices();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "error: %s\n", error.what());
      return 1;
    }
    return 0;
  }
  // Anything else would be taken for a dataset to import; a typo must not start a build.
  if (word != "run" && word != "train" && word != "import" && word != "batch") {
    std::fprintf(stderr, "error: unknown command %s\n\n%s", word.c_str(), usageText);
    return 2;
  }

  CommandArguments arguments;
  std::string error;
  if (!parseArguments(argc, argv, arguments, error)) {
    std::fprintf(stderr, "error: %s\n\n%s", error.c_str(), usageText);
    return 2;
  }
  // The project and batch code takes the first positional argument without looking, so an empty
  // list must not get past this point.
  if (arguments.positional.empty()) {
    std::fprintf(stderr, "error: %s needs a path\n\n%s", word.c_str(), usageText);
    return 2;
  }
  return runProjectCommand(word, arguments);
}

}  // namespace vesk
