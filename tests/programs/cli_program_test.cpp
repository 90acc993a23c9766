// Runs the built QuillaneCLI as a user would and compares its exit code and output streams.
#include "cli/usage_text.h"
#include "core/project_file.h"
#include "core/text.h"
#include "files/image_io.h"
#include "selfcheck/e57_checks.h"
#include "selfcheck/e57_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace vesk {
namespace {

namespace fs = std::filesystem;

std::string cliPath() {
  const char* dir = std::getenv("VESK_BUILD_DIR");
  return std::string(dir && *dir ? dir : VESK_BUILD_DIR) + "/bin/QuillaneCLI";
}

// One scratch folder per test program run, with its own application folder.
const fs::path& scratch() {
  static const fs::path folder = [] {
    const fs::path made =
        fs::temp_directory_path() / ("vesk_cli_program_" + std::to_string(::getpid()));
    fs::remove_all(made);
    fs::create_directories(made / "config");
    return made;
  }();
  return folder;
}

// The scratch folder goes when the tests are over.
class ScratchCleanup : public testing::Environment {
 public:
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(scratch(), ignored);
  }
};
[[maybe_unused]] testing::Environment* const kCleanup =
    testing::AddGlobalTestEnvironment(new ScratchCleanup);

struct Result {
  int code = -1;   // exit code; -1 when ended by a signal
  int signal = 0;  // the signal that ended it
  std::string out, err;
};

// The program with its own standard output and error, and XDG_CONFIG_HOME in the scratch folder
// so that the user's real settings are never touched.
class Child {
 public:
  explicit Child(const std::vector<std::string>& arguments) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    std::vector<std::string> texts{cliPath()};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment{"XDG_CONFIG_HOME=" + utf8FromPath(scratch() / "config")};
    for (char** entry = environ; *entry; ++entry) {
      if (std::string(*entry).rfind("XDG_CONFIG_HOME=", 0) != 0) environment.push_back(*entry);
    }
    std::vector<char*> argv, envp;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    for (std::string& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
  }

  // Reads until standard error holds the text or both streams end; false when it never came.
  bool waitForError(const std::string& text) {
    while (result_.err.find(text) == std::string::npos) {
      if (!readSome()) return false;
    }
    return true;
  }

  void signal(int number) { ::kill(pid_, number); }

  Result finish() {
    while (readSome()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    if (WIFEXITED(status)) result_.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    return result_;
  }

 private:
  // One round of reading; false once both streams have ended or after a generous bound, so that
  // a hung program fails the test instead of hanging it.
  bool readSome() {
    if (outFd_ < 0 && errFd_ < 0) return false;
    if (std::chrono::steady_clock::now() - start_ > std::chrono::minutes(5)) return false;
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0) return errno == EINTR;
    int* fdOf[2] = {&outFd_, &errFd_};
    std::string* textOf[2] = {&result_.out, &result_.err};
    for (int i = 0; i < 2; ++i) {
      if (*fdOf[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t got = ::read(*fdOf[i], buffer, sizeof buffer);
      if (got > 0) {
        textOf[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(*fdOf[i]);
        *fdOf[i] = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  bool reaped_ = false;
  Result result_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

Result runCli(const std::vector<std::string>& arguments) { return Child(arguments).finish(); }

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A tiny COLMAP dataset: images/ with two pictures and a text model in sparse/0.
std::string makeDataset(const std::string& name, const std::string& cameraLine) {
  const fs::path folder = scratch() / name;
  fs::remove_all(folder);
  fs::create_directories(folder / "images");
  for (const char* picture : {"a.png", "b.png"}) {
    gs::RGB8Image image;
    image.width = 64;
    image.height = 48;
    for (int i = 0; i < 64 * 48; ++i) {
      image.pixels.insert(image.pixels.end(), {static_cast<std::uint8_t>(i % 64 * 4),
                                               static_cast<std::uint8_t>(i / 64 * 5),
                                               static_cast<std::uint8_t>(picture[0])});
    }
    gs::writePng(utf8FromPath(folder / "images" / picture), image);
  }
  writeText(folder / "sparse" / "0" / "cameras.txt", cameraLine + "\n");
  writeText(folder / "sparse" / "0" / "images.txt",
            "1 1 0 0 0 0 0 0 1 a.png\n\n2 1 0 0 0 0.5 0 0 1 b.png\n\n");
  writeText(folder / "sparse" / "0" / "points3D.txt", "1 0 0 5 255 0 0 0.5 1 0 2 0\n");
  return utf8FromPath(folder);
}

std::string makeFolder(const std::string& name) {
  const fs::path folder = scratch() / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return utf8FromPath(folder);
}

std::string lastLine(const std::string& text) {
  const std::size_t end = text.empty() ? 0 : text.size() - 1;
  const std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  return start == std::string::npos ? text : text.substr(start + 1);
}

TEST(QuillaneCli, InformationalCommandsAndUsageErrors) {
  const std::string usage = usageText;
  const std::string version = "Quillane 1.3.2 (Vulkan)\n";
  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string out, err;
  };
  const std::vector<Case> cases{
      {{}, 0, usage, ""},
      {{"help"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"version"}, 0, version, ""},
      {{"--version"}, 0, version, ""},
      {{"Help"}, 2, "", "error: unknown command Help\n\n" + usage},
      {{"clip.mp4", "--out", "x"}, 2, "", "error: unknown command clip.mp4\n\n" + usage},
      {{"run"}, 2, "", "error: run needs a path\n\n" + usage},
      {{"import", "--json"}, 2, "", "error: import needs a path\n\n" + usage},
      {{"train", "p", "--out"}, 2, "", "error: --out needs a value\n\n" + usage},
      {{"train", "p", "--bogus"}, 2, "", "error: unknown option --bogus\n\n" + usage},
      {{"mcp"}, 1, "", "error: The MCP server is not available yet.\n"},
      {{"instructions"}, 1, "", "error: The assistant instructions are not available yet.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const Result result = runCli(c.arguments);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(QuillaneCli, DevicesAreNumberedFromZero) {
  const Result result = runCli({"devices"});
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.err, "");
  ASSERT_FALSE(result.out.empty());
  EXPECT_EQ(result.out.back(), '\n');
  int index = 0;
  std::size_t start = 0;
  for (std::size_t end = result.out.find('\n'); end != std::string::npos;
       start = end + 1, end = result.out.find('\n', start)) {
    EXPECT_EQ(result.out.substr(start, 4), "[" + std::to_string(index++) + "] ");
    EXPECT_NE(result.out.substr(start, end - start).find(" \xE2\x80\x94 Vulkan "),
              std::string::npos);
  }
}

TEST(QuillaneCli, ProjectCommandFailures) {
  const std::string dataset = makeDataset("dataset", "1 PINHOLE 64 48 50 50 32 24");
  const std::string empty = makeFolder("plain");
  const std::string modelOnly = makeFolder("model_only");
  writeText(fs::path(modelOnly) / "sparse" / "0" / "cameras.txt", "1 PINHOLE 64 48 50 50 32 24\n");
  writeText(fs::path(modelOnly) / "sparse" / "0" / "images.txt", "1 1 0 0 0 0 0 0 1 a.png\n\n");
  const std::string out = makeFolder("out_failures");
  const std::string unicode = utf8FromPath(scratch() /
                                           "donn\xC3\xA9"
                                           "es \xE2\x80\x94 vid\xC3\xA9o");
  const std::string missing = utf8FromPath(scratch() / "missing.mp4");

  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string lastError;  // the last line of standard error
  };
  const std::vector<Case> cases{
      {{"run", missing}, 1, "error: No such file or folder: " + missing + "\n"},
      {{"train", empty},
       1,
       "error: " + empty +
           " is neither a Quillane project nor a COLMAP dataset (images/ + sparse/0).\n"},
      {{"train", unicode},
       1,
       "error: " + unicode +
           " is neither a Quillane project nor a COLMAP dataset (images/ + sparse/0).\n"},
      {{"import", modelOnly},
       1,
       "error: Found a model in " + modelOnly +
           " but no images/ beside it. Pass the folder that holds both images/ and the sparse "
           "model, not the model folder itself.\n"},
      {{"train", dataset, "--from", "sparse"},
       1,
       "error: --from needs a Quillane project, not a dataset.\n"},
      {{"train", dataset, "--device", "99"}, 1, "error: Vulkan device index out of range\n"},
      {{"import", dataset, "--out", out, "--iterations", "abc"},
       2,
       "error: --iterations takes a whole number, such as 7000, not 'abc'\n"},
      {{"import", dataset, "--out", out, "--exposure", "3"},
       2,
       "error: --exposure takes a number from -2 to 2\n"},
      {{"import", dataset, "--out", out, "--background", "white"},
       1,
       "error: --background must be black, random or sky, not white\n"},
      {{"batch", dataset}, 1, "error: Running a saved batch is not available yet.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const Result result = runCli(c.arguments);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(lastLine(result.err), c.lastError);
  }
}

// The run ends either with its result on standard output or with the failing stage's sentence
// (while there is no trainer, "Training is not available yet."); never with a bare success.
void expectOutcome(const Result& result, const std::string& project, bool json) {
  if (result.code == 0) {
    if (json) {
      const nlohmann::json parsed = nlohmann::json::parse(result.out);
      EXPECT_EQ(parsed.at("project"), project);
      EXPECT_TRUE(parsed.contains("ply"));
    } else {
      EXPECT_EQ(result.out, project + "/output/scene.ply\n");
    }
  } else {
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.out, "");  // the log echo never reaches the result channel
    EXPECT_EQ(lastLine(result.err).rfind("error: ", 0), 0u);
  }
}

TEST(QuillaneCli, ImportThenTrainAgain) {
  const std::string dataset = makeDataset("imported", "1 PINHOLE 64 48 50 50 32 24");
  const std::string out = makeFolder("out_import");
  const std::string project = utf8FromPath(fs::path(out) / "imported_quillane");
  const Result imported = runCli({"import", dataset, "--out", out, "--iterations", "50", "--json"});
  EXPECT_NE(imported.err.find("GPU: "), std::string::npos);
  EXPECT_NE(imported.err.find("Project: " + project + "\n"), std::string::npos);
  expectOutcome(imported, project, true);
  ASSERT_TRUE(fs::is_regular_file(fs::path(project) / "project.json"));
  EXPECT_EQ(loadProject(project).training.iterations, 50);

  const Result again = runCli({"import", project});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(lastLine(again.err), "error: " + project +
                                     " is already a Quillane project \xE2\x80\x94 use `train` to "
                                     "train it again.\n");

  // train loads the project and stores the options in its project.json before it trains.
  const Result trained = runCli({"train", project, "--iterations", "60", "--quiet"});
  EXPECT_EQ(trained.err.find("GPU: "), std::string::npos);  // quiet: warnings and errors only
  EXPECT_EQ(trained.err.find("project: "), std::string::npos);
  expectOutcome(trained, project, false);
  EXPECT_EQ(loadProject(project).training.iterations, 60);
}

TEST(QuillaneCli, RunMakesAProjectFromAFolderOfPhotos) {
  const std::string photos = makeFolder("photos");
  writeText(fs::path(photos) / "a.jpg", "x");
  const std::string out = makeFolder("out_run");
  const Result result = runCli({"run", photos, "--out", out, "--from", "bogus"});
  EXPECT_EQ(result.code, 1);  // nothing can be trained yet from here
  EXPECT_NE(result.err.find("Input: " + photos + " (Image folder)\n"), std::string::npos);
  const std::string project = utf8FromPath(fs::path(out) / "photos_quillane");
  ASSERT_TRUE(fs::is_regular_file(fs::path(project) / "project.json"));

  const Result bogus = runCli({"train", project, "--from", "bogus"});
  EXPECT_EQ(bogus.code, 1);
  EXPECT_EQ(lastLine(bogus.err), "error: --from takes frames, sparse or train.\n");

  // --from sparse starts at the camera solve, which one photo cannot pass.
  const Result fromSparse = runCli({"train", project, "--from", "sparse"});
  EXPECT_EQ(fromSparse.code, 1);
  EXPECT_EQ(fromSparse.err.find("Prepare frames"), std::string::npos);
  EXPECT_NE(fromSparse.err.find("Sparse reconstruction failed: "), std::string::npos);
}

// A lidar scan with panoramas needs no camera solve: its views are placed by the scan and train.
TEST(QuillaneCli, RunTrainsALidarScanPlacedByItsPanoramas) {
  std::vector<double> points;
  std::vector<std::uint8_t> colours;
  makeTestShell(4000, points, colours);
  const double pose[4] = {1, 0, 0, 0};
  const std::string scan = utf8FromPath(fs::path(makeFolder("lidar")) / "room.e57");
  writeTestE57(scan, points, colours, renderTestPanorama(depth::Mat3{}), 512, 256, pose, 0.0);
  const std::string out = makeFolder("out_scan");
  const Result result = runCli({"run", scan, "--out", out, "--iterations", "30", "--resolution", "128"});
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_NE(result.err.find("6 views placed by the scan"), std::string::npos) << result.err;
  const fs::path project = fs::path(out) / "room_quillane";
  EXPECT_TRUE(fs::is_regular_file(project / "dataset/sparse/0/depth_params.json"));
  EXPECT_TRUE(fs::is_regular_file(project / "output/scene.ply"));
}

// Ctrl-C or SIGTERM cancels the run in order: the child COLMAP is ended and the exit code is
// 130. A stand-in COLMAP that never ends holds the run in an undistortion step.
TEST(QuillaneCli, AnInterruptCancelsTheRun) {
  const fs::path colmap = scratch() / "stand_in" / "colmap";
  writeText(colmap, "#!/bin/sh\nexec sleep 120\n");
  fs::permissions(colmap, fs::perms::owner_all);
  // A fisheye camera the trainer cannot read directly, so the run undistorts it first.
  const std::string dataset = makeDataset("fisheye", "1 OPENCV_FISHEYE 64 48 50 50 32 24 0 0 0 0");
  for (int number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(number);
    const std::string out = makeFolder("out_interrupt_" + std::to_string(number));
    Child child({"import", dataset, "--out", out, "--colmap", utf8FromPath(colmap)});
    ASSERT_TRUE(child.waitForError("image_undistorter"));
    child.signal(number);
    const Result result = child.finish();
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.code, 130);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(lastLine(result.err), "error: Cancelled\n");
  }
}

}  // namespace
}  // namespace vesk
