// Runs the built QuillaneCLI as a user would and compares its exit code and output streams.
#include "cli/instructions_text.h"
#include "cli/mcp_resources.h"
#include "cli/usage_text.h"
#include "core/child_process.h"
#include "tests/support/quillane_cli.h"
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
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// One scratch folder per test program run, with its own application folder.
const fs::path& scratch() {
  // Made on first use and then kept for the whole process. The process id keeps test programs
  // running side by side apart, and remove_all clears what an earlier process with the same id may
  // have left.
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
    // The error_code overload does not throw, so a folder that cannot be removed does not turn
    // finished tests into a failure.
    std::error_code ignored;
    fs::remove_all(scratch(), ignored);
  }
};
// Registered while globals are set up, before main runs the tests. GoogleTest takes ownership of
// the object and deletes it, so it must not be deleted here.
[[maybe_unused]] testing::Environment* const kCleanup =
    testing::AddGlobalTestEnvironment(new ScratchCleanup);

// A program that stops reading its input must fail the test's write, not end the test.
[[maybe_unused]] const bool kNoBrokenPipeSignal = (::signal(SIGPIPE, SIG_IGN), true);

// How a program ended and what it printed. Exactly one of code and signal tells the ending: a
// normal exit sets code and leaves signal 0, while a signal leaves code at -1.
struct Result {
  int code = -1;   // exit code; -1 when ended by a signal
  int signal = 0;  // the signal that ended it
  std::string out, err;
};

// The program with its own standard output and error, and XDG_CONFIG_HOME in the scratch folder
// so that the user's real settings are never touched.
class Child {
 public:
  // With input, the program's standard input is a pipe that send() writes and closeInput() ends;
  // otherwise it is the test's own.
  explicit Child(const std::vector<std::string>& arguments, const fs::path& config = scratch() / "config",
                 bool input = false) {
    // Close-on-exec keeps the parent's pipe ends out of the started program. Otherwise it would
    // hold the write end of its own input and never see that input end. dup2 clears the flag on
    // the copies at 0, 1 and 2, which must stay open.
    int out[2], err[2], in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    if (input && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Built before the fork, so that the new process has its arguments and environment ready and
    // only calls dup2, execve and _exit.
    const CliLaunch launch(arguments, utf8FromPath(config));
    // After the fork the parent closes its copies of the write ends. While it held them, reading
    // would never reach the end of either stream, even with the program gone.
    pid_ = ::fork();
    if (pid_ == 0) {
      if (input) ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(launch.argv()[0], launch.argv(), launch.envp());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    if (input) {
      ::close(in[0]);
      inFd_ = in[1];
    }
  }
  // A failed ASSERT can leave a test before finish(), and then the program is still running: it is
  // killed and waited for here. reaped_ guards against signalling a process id the system may have
  // given to another process.
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
    closeInput();
  }

  // False once the program stopped reading.
  bool send(const std::string& text) {
    // A pipe may take only part of the text at once, so the loop goes on from done. SIGPIPE is
    // ignored in this program, so a reader that has gone shows up as a failed write and gives
    // false.
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t wrote = ::write(inFd_, text.data() + done, text.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return false;
      done += static_cast<std::size_t>(wrote);
    }
    return true;
  }
  // May be called again, as the destructor does, because the descriptor is set to -1. It touches
  // only inFd_, which reading does not use, so one thread may send and close while another is in
  // finish().
  void closeInput() {
    if (inFd_ >= 0) ::close(inFd_);
    inFd_ = -1;
  }
  // The program's standard output has no reader from now on.
  void closeOutput() {
    // With its only reader gone, the program's next write to standard output fails. readSome()
    // then goes on with standard error alone.
    if (outFd_ >= 0) ::close(outFd_);
    outFd_ = -1;
  }

  // Reads until standard error holds the text or both streams end; false when it never came.
  bool waitForError(const std::string& text) {
    // Searches everything read so far, so text that arrived earlier is found at once. What is read
    // while waiting stays in result_ and is part of what finish() returns.
    while (result_.err.find(text) == std::string::npos) {
      if (!readSome()) return false;
    }
    return true;
  }

  void signal(int number) { ::kill(pid_, number); }

  // Reads both streams to their end before waiting for the exit, because a program blocked on a
  // full pipe would never get there. The process is reaped here, so call it once for each child.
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
    // poll skips entries with a negative descriptor and leaves their revents at 0, so a stream
    // that has ended does not keep the other from being read.
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    // A quiet second is no failure: poll returns 0, nothing is read and the result is still true,
    // so the caller comes round again and the time limit is checked anew.
    if (::poll(fds, 2, 1000) < 0) return errno == EINTR;
    int* fdOf[2] = {&outFd_, &errFd_};
    std::string* textOf[2] = {&result_.out, &result_.err};
    for (int i = 0; i < 2; ++i) {
      // A hang-up can come without POLLIN. It must still lead to a read, because only the read
      // that returns 0 closes the descriptor and marks the stream as ended.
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
  // -1 means closed or never opened, and every close of these sets it again or happens in the
  // destructor.
  int outFd_ = -1, errFd_ = -1, inFd_ = -1;
  bool reaped_ = false;
  Result result_;
  // Counted from construction, so the limit spans the child's whole life and not a single wait.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// For commands that need no input: the program shares the test's standard input and is waited for
// before this returns.
Result runCli(const std::vector<std::string>& arguments) { return Child(arguments).finish(); }

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A tiny COLMAP dataset: images/ with two pictures and a text model in sparse/0.
std::string makeDataset(const std::string& name, const std::string& cameraLine) {
  // The folder is made anew on each call, and its name matters to callers, since the project built
  // from it is called after it. The camera line decides whether the trainer can read the pictures
  // directly or they must be undistorted first.
  const fs::path folder = scratch() / name;
  fs::remove_all(folder);
  fs::create_directories(folder / "images");
  for (const char* picture : {"a.png", "b.png"}) {
    gs::RGB8Image image;
    image.width = 64;
    image.height = 48;
    for (int i = 0; i < 64 * 48; ++i) {
      // The factors keep both ramps inside a byte: x reaches 63 * 4 = 252 and y reaches 47 * 5 =
      // 235. The third channel is the letter of the file name, 97 or 98, so the two pictures
      // differ.
      image.pixels.insert(image.pixels.end(), {static_cast<std::uint8_t>(i % 64 * 4),
                                               static_cast<std::uint8_t>(i / 64 * 5),
                                               static_cast<std::uint8_t>(picture[0])});
    }
    gs::writePng(utf8FromPath(folder / "images" / picture), image);
  }
  writeText(folder / "sparse" / "0" / "cameras.txt", cameraLine + "\n");
  // Each picture takes two lines, and the second, for its 2D points, is empty here, so the blank
  // lines must stay. The second view stands 0.5 to the side of the first.
  writeText(folder / "sparse" / "0" / "images.txt",
            "1 1 0 0 0 0 0 0 1 a.png\n\n2 1 0 0 0 0.5 0 0 1 b.png\n\n");
  writeText(folder / "sparse" / "0" / "points3D.txt", "1 0 0 5 255 0 0 0.5 1 0 2 0\n");
  return utf8FromPath(folder);
}

std::string makeFolder(const std::string& name) {
  // Emptied first, so that a project made inside always gets its plain name and tests can predict
  // the path.
  const fs::path folder = scratch() / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return utf8FromPath(folder);
}

std::string lastLine(const std::string& text) {
  // The newline at the very end is skipped in the search and kept in the result: "a\nb\n" gives
  // "b\n". Text of a single line comes back whole.
  const std::size_t end = text.empty() ? 0 : text.size() - 1;
  const std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  return start == std::string::npos ? text : text.substr(start + 1);
}

TEST(QuillaneCli, InformationalCommandsAndUsageErrors) {
  const std::string usage = usageText;
  // Spelled out here and again in the MCP server's greeting below, so a new release number has to
  // be changed in both places.
  const std::string version = "Quillane 1.3.2 (Vulkan)\n";
  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string out, err;
  };
  // Commands are case-sensitive, and a media file alone does not stand for run. Errors in the
  // command line itself end with code 2 and the usage on standard error, leaving standard output
  // empty for scripts that read it.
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
      {{"instructions"}, 0, instructionsText(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const Result result = runCli(c.arguments);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(QuillaneCli, InstructionsIntoAFile) {
  const std::string file = utf8FromPath(scratch() / "instructions.txt");
  const Result written = runCli({"instructions", file});
  EXPECT_EQ(written.code, 0);
  EXPECT_EQ(written.out + written.err, "");
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), instructionsText());

  // The missing parent folder is not created. The command line was well formed, so the code is 1
  // and no usage follows.
  const std::string nowhere = utf8FromPath(scratch() / "no_such_folder" / "i.txt");
  const Result refused = runCli({"instructions", nowhere});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "error: could not write " + nowhere + "\n");
}

TEST(QuillaneCli, TheGuideBesideTheProgramsIsWhatInstructionsPrints) {
  const Result printed = runCli({"instructions"});
  ASSERT_EQ(printed.code, 0);
  std::ifstream in(fs::path(cliPath()).parent_path() / "AI-INSTRUCTIONS.txt", std::ios::binary);
  // Stops here with its own message, so that a missing guide is not mistaken for one with
  // different text.
  ASSERT_TRUE(in) << "no AI-INSTRUCTIONS.txt beside " << cliPath();
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), printed.out);
}

TEST(QuillaneCli, DevicesAreNumberedFromZero) {
  const Result result = runCli({"devices"});
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.err, "");
  // Needs a machine with at least one Vulkan device, since an empty list would leave nothing to
  // check.
  ASSERT_FALSE(result.out.empty());
  EXPECT_EQ(result.out.back(), '\n');
  int index = 0;
  std::size_t start = 0;
  // Each pass takes one whole line, and the numbers must run on without gaps. Four characters
  // cover "[0] " up to "[9] ". The bytes in the next check are a long dash in UTF-8.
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
  // Has a model in sparse/0 but no images/ beside it, which import must tell apart from a folder
  // with no model at all.
  const std::string modelOnly = makeFolder("model_only");
  writeText(fs::path(modelOnly) / "sparse" / "0" / "cameras.txt", "1 PINHOLE 64 48 50 50 32 24\n");
  writeText(fs::path(modelOnly) / "sparse" / "0" / "images.txt", "1 1 0 0 0 0 0 0 1 a.png\n\n");
  const std::string out = makeFolder("out_failures");
  // The literal is split after \xA9 because a hex escape takes every hex digit that follows and
  // would swallow the "e" of "es". The folder is not created; its name shows that paths outside
  // ASCII reach the message intact.
  const std::string unicode = utf8FromPath(scratch() /
                                           "donn\xC3\xA9"
                                           "es \xE2\x80\x94 vid\xC3\xA9o");
  const std::string missing = utf8FromPath(scratch() / "missing.mp4");
  const std::string damaged = makeFolder("damaged_project");
  // 9e999 is well-formed JSON but too large for a double, so the file reads as JSON text and fails
  // only on the number.
  writeText(fs::path(damaged) / "project.json", R"({"name": "walk", "training": {"iterations": 9e999}})");

  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string lastError;  // the last line of standard error
  };
  // An option value that cannot be read or is out of range, such as abc or an exposure of 3, ends
  // with code 2. Trouble found later, in the folder, the device or the word given for
  // --background, ends with 1.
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
      {{"train", damaged},
       1,
       "error: project.json in " + damaged + " is damaged: a number in it is out of range.\n"},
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
      {{"batch", dataset}, 1, "error: No batch.json in " + dataset + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const Result result = runCli(c.arguments);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.out, "");
    // Progress lines may come before the error, so only the last line is compared.
    EXPECT_EQ(lastLine(result.err), c.lastError);
  }
}

// The main road ends with its result on standard output and exit code 0; any failure of it
// fails the test.
void expectOutcome(const Result& result, const std::string& project, bool json) {
  // An ASSERT in a helper returns from the helper alone, so the calling test carries on after a
  // failure here.
  ASSERT_EQ(result.code, 0) << result.err;
  if (json) {
    // parse() takes the whole of standard output, so a single stray line beside the JSON makes the
    // test fail.
    const nlohmann::json parsed = nlohmann::json::parse(result.out);
    EXPECT_EQ(parsed.at("project"), project);
    EXPECT_TRUE(parsed.contains("ply"));
  } else {
    EXPECT_EQ(result.out, project + "/output/scene.ply\n");
  }
}

TEST(QuillaneCli, ImportThenTrainAgain) {
  const std::string dataset = makeDataset("imported", "1 PINHOLE 64 48 50 50 32 24");
  const std::string out = makeFolder("out_import");
  const std::string project = utf8FromPath(fs::path(out) / "imported_quillane");
  const Result imported = runCli({"import", dataset, "--out", out, "--iterations", "50", "--json"});
  // Progress goes to standard error even with --json, which is what keeps standard output readable
  // as one JSON value.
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
  // Read back from disk: the 50 stored by import has been replaced by the 60 given to train, so
  // the option outlives the run.
  EXPECT_EQ(loadProject(project).training.iterations, 60);
}

TEST(QuillaneCli, RunMakesAProjectFromAFolderOfPhotos) {
  const std::string photos = makeFolder("photos");
  // Not a real picture, but the name is enough for the folder to count as an image folder and a
  // project to be made.
  writeText(fs::path(photos) / "a.jpg", "x");
  const std::string out = makeFolder("out_run");
  const Result result = runCli({"run", photos, "--out", out, "--from", "bogus"});
  // The unknown --from value stops the run only after the project exists, which the check for
  // project.json below depends on.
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
  // Absence of the frame stage proves that --from skipped it, and the failure named next shows
  // where the run did start.
  EXPECT_EQ(fromSparse.err.find("Prepare frames"), std::string::npos);
  EXPECT_NE(fromSparse.err.find("Sparse reconstruction failed: "), std::string::npos);
}

// A saved batch of two: a reconstruction that trains and a folder whose one photo cannot be
// read. The second run skips the finished item and retries the failed one.
TEST(QuillaneCli, BatchBuildsItsItemsAndRetriesTheFailedOne) {
  const std::string dataset = makeDataset("batch_solved", "1 PINHOLE 64 48 50 50 32 24");
  const std::string photos = makeFolder("batch_broken");
  writeText(fs::path(photos) / "a.jpg", "x");
  const std::string out = makeFolder("out_batch");
  // Braces decide the JSON type here: a list of pairs that begin with a string becomes an object.
  // The extra pair around kind and path makes sources an array of one object instead of the object
  // itself.
  const nlohmann::json batch = {
      {"destination", out},
      {"items",
       {{{"colmapImport", dataset}, {"training", {{"iterations", 50}}}},
        {{"selection", photos}, {"sources", {{{"kind", "images"}, {"path", photos}}}}}}}};
  writeText(fs::path(out) / "batch.json", batch.dump(2));

  const Result first = runCli({"batch", out});
  // One failed item is enough for exit code 1, although the other was built and its scene is on
  // disk.
  EXPECT_EQ(first.code, 1);
  EXPECT_EQ(first.out, "");
  EXPECT_NE(first.err.find("Batch: 2 projects, writing to " + out + "\n"), std::string::npos);
  EXPECT_NE(first.err.find("Batch: building batch_solved (1 of 2)"), std::string::npos);
  EXPECT_NE(first.err.find("\nfailed: batch_broken \xE2\x80\x94 "), std::string::npos);
  EXPECT_EQ(lastLine(first.err), "1 of 2 projects finished, 1 failed\n");
  // The states are checked in the saved file because the next run reads them from there to decide
  // what to skip.
  const nlohmann::json saved =
      nlohmann::json::parse(std::ifstream(fs::path(out) / "batch.json"));
  EXPECT_EQ(saved["items"][0]["state"], "finished");
  const std::string project = utf8FromPath(fs::path(out) / "batch_solved_quillane");
  EXPECT_EQ(saved["items"][0]["projectRoot"], project);
  EXPECT_TRUE(fs::is_regular_file(fs::path(project) / "output" / "scene.ply"));
  EXPECT_EQ(saved["items"][1]["state"], "failed");

  // Again, as JSON: only the failed item is built; the summary is the one thing on stdout.
  const Result second = runCli({"batch", utf8FromPath(fs::path(out) / "batch.json"), "--json"});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err.find("Batch: building batch_solved"), std::string::npos);
  // The failed item keeps its place in the list, 2 of 2, even though it is the only one built this
  // time.
  EXPECT_NE(second.err.find("Batch: building batch_broken (2 of 2)"), std::string::npos);
  EXPECT_NE(second.err.find("failed: batch_broken \xE2\x80\x94 "), std::string::npos);
  const nlohmann::json summary = nlohmann::json::parse(second.out);
  EXPECT_EQ(summary["projects"], 2);
  EXPECT_EQ(summary["finished"], 1);
  EXPECT_EQ(summary["failed"], 1);
  // Compared as a whole object, so an added or missing key fails too. The note must equal the one
  // saved by the first run.
  EXPECT_EQ(summary["items"][0],
            (nlohmann::json{{"name", "batch_solved"}, {"note", saved["items"][0]["note"]},
                            {"project", project}, {"state", "finished"}}));
  EXPECT_EQ(summary["items"][1]["state"], "failed");
  // A rebuild of the finished item would have made a second folder with a number after its name.
  EXPECT_FALSE(fs::exists(fs::path(out) / "batch_solved_quillane_2"));

  // Quiet: no progress and no summary line, but the failure is still told.
  const Result quiet = runCli({"batch", out, "--quiet"});
  EXPECT_EQ(quiet.code, 1);
  EXPECT_EQ(quiet.out, "");
  // Only the beginning is fixed, as the reason after the dash depends on what failed.
  EXPECT_EQ(lastLine(quiet.err).rfind("failed: batch_broken \xE2\x80\x94 ", 0), 0u);
  EXPECT_EQ(quiet.err.find("projects finished"), std::string::npos);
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
  // Starts from a single scan file in an otherwise empty folder, so all the views it trains on
  // must come out of the scan itself.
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
  // exec lets sleep take over the shell's own process, so ending that one process leaves no sleep
  // behind.
  writeText(colmap, "#!/bin/sh\nexec sleep 120\n");
  fs::permissions(colmap, fs::perms::owner_all);
  // A fisheye camera the trainer cannot read directly, so the run undistorts it first.
  const std::string dataset = makeDataset("fisheye", "1 OPENCV_FISHEYE 64 48 50 50 32 24 0 0 0 0");
  for (int number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(number);
    const std::string out = makeFolder("out_interrupt_" + std::to_string(number));
    Child child({"import", dataset, "--out", out, "--colmap", utf8FromPath(colmap)});
    // The signal is sent only after the step's name has appeared, so it arrives in the middle of
    // the run and not while the program is starting.
    ASSERT_TRUE(child.waitForError("image_undistorter"));
    child.signal(number);
    const Result result = child.finish();
    // Signal 0 together with code 130 means the program caught the signal, wound up its work and
    // exited by itself.
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.code, 130);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(lastLine(result.err), "error: Cancelled\n");
  }
}

// ---- The MCP server, driven the way assistants' hosts drive it.

// A config folder of its own, whose settings.json holds the given preferences.
fs::path mcpConfig(const std::string& name, const nlohmann::json& preferences) {
  // The server finds these settings because Child passes the folder as XDG_CONFIG_HOME. Each test
  // names its own folder, so preferences such as a bad device index do not leak into others.
  const fs::path config = scratch() / name;
  fs::remove_all(config);
  writeText(config / "Quillane" / "settings.json", preferences.dump());
  return config;
}

// The SDK client script in one of its modes; its output and whether it passed.
std::pair<bool, std::string> runSdkClient(const std::string& mode, const nlohmann::json& given,
                                          const fs::path& config) {
  const fs::path tests = fs::path(VESK_TEST_DATA_DIR).parent_path();
  const fs::path modules = tests.parent_path() / ".cache/npm/node_modules";
  // A missing SDK counts as a failure with a hint on how to install it, not as a skipped test.
  if (!fs::exists(modules / "@modelcontextprotocol/sdk"))
    return {false, "the MCP SDK is not installed in " + modules.string() + " (scripts/setup)"};
  const fs::path settings = scratch() / ("sdk_" + mode + ".json");
  writeText(settings, given.dump());
  ProcessOptions options;
  // Lets node find the packages although they lie outside the script's own folder.
  options.environment["NODE_PATH"] = modules.string();
  std::string output;
  const ProcessResult result =
      runProcess("node",
                 {utf8FromPath(tests / "programs" / "mcp_sdk_client.js"), cliPath(), mode,
                  utf8FromPath(settings), utf8FromPath(config)},
                 [&](const std::string& line) { output += line + "\n"; }, options);
  // Both signs are needed: node also exits with 0 when a script runs out of work before its last
  // check, and then the closing line is missing.
  return {result.exitCode == 0 && output.find("all checks passed\n") != std::string::npos, output};
}

TEST(QuillaneMcp, TheSdkClientReadsAProject) {
  const std::string dataset = makeDataset("mcp_solved", "1 PINHOLE 64 48 50 50 32 24");
  const std::string out = makeFolder("out_mcp");
  // Trains a project first, so that the client has a finished one with a training log to read. The
  // settings then list it among the recent projects.
  ASSERT_EQ(runCli({"import", dataset, "--out", out, "--iterations", "50", "--quiet"}).code, 0);
  const std::string project = utf8FromPath(fs::path(out) / "mcp_solved_quillane");
  const fs::path config = mcpConfig("mcp_config", {{"recentProjects", {project}}});
  const auto [passed, output] = runSdkClient(
      "core",
      {{"parent", out}, {"project", project}, {"projectName", "mcp_solved_quillane"},
       {"trainingLog", project + "/output/training.log"}},
      config);
  EXPECT_TRUE(passed) << output;
}

TEST(QuillaneMcp, TheSdkClientRunsJobs) {
  const std::string dataset = makeDataset("mcp_import", "1 PINHOLE 64 48 50 50 32 24");
  const std::string captures = makeFolder("mcp_captures");
  // The dataset goes one level down, so that captures is a folder that holds a reconstruction and
  // not a reconstruction itself.
  fs::copy(dataset, fs::path(captures) / "hall", fs::copy_options::recursive);
  // The demo room's clip cut to its first 12 frames: a camera solve of seconds.
  const std::string full = utf8FromPath(scratch() / "mcp_room_full.mp4");
  const std::string clip = utf8FromPath(scratch() / "mcp_room.mp4");
  const auto quiet = [](const std::string&) {};
  // Both helper programs have to succeed before the server is started, otherwise the client would
  // report a missing clip as a fault of the server.
  ASSERT_EQ(runProcess(utf8FromPath(fs::path(cliPath()).parent_path() / "vesk_demo_scene"),
                       {"--clip", full}, quiet).exitCode, 0);
  ASSERT_EQ(runProcess("ffmpeg", {"-loglevel", "error", "-y", "-i", full, "-frames:v", "12", "-c:v",
                                  "mpeg4", "-q:v", "2", clip}, quiet).exitCode, 0);
  const fs::path config = mcpConfig("mcp_jobs_config", nlohmann::json::object());
  const auto [passed, output] = runSdkClient(
      "jobs",
      {{"batchOut", makeFolder("mcp_batch_out")}, {"captures", captures}, {"clip", clip},
       {"dataset", dataset}, {"out", makeFolder("out_mcp_jobs")}},
      config);
  EXPECT_TRUE(passed) << output;
}

// Thousands of lines no client should send; each gets its error and the server keeps serving.
TEST(QuillaneMcp, MalformedLinesGetTheirErrors) {
  struct Case {
    std::string line;
    // Compared with the id in the reply. It is null where the line could not be read far enough to
    // know one.
    nlohmann::json id;  // of the reply; discarded for batches
    int code;           // 0: a result
  };
  // Well-formed JSON, but nested 5000 deep. The server must refuse it as unreadable instead of
  // following it down.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // A reply larger than one write: a project's training log of 3 MiB.
  const std::string huge(3 << 20, 'a');
  const fs::path bigProject = scratch() / "mcp_big_log_project";
  // An empty object is enough for the folder to pass as a project whose log can be read by its
  // address.
  writeText(bigProject / "project.json", "{}");
  writeText(bigProject / "output" / "training.log", huge);
  const std::string bigUri = fileUri(utf8FromPath(bigProject / "output" / "training.log"));
  // Lines that cannot be parsed give -32700, and readable ones of the wrong shape give -32600,
  // with their id if they have one. A tool call with bad arguments still gets a result, not a
  // protocol error. The overlong line has an id in plain view, yet its reply carries null.
  std::vector<Case> cases{
      {"{", nullptr, -32700},
      {"nul", nullptr, -32700},
      {R"({"id":1,"method":"ping"} {"id":2})", nullptr, -32700},
      {"\"\xC3\x28\"", nullptr, -32700},
      {"{\"id\":1,\"method\":\"ping\",\"params\":{\"x\":\"\xFF\xFE\"}}", nullptr, -32700},
      {deep, nullptr, -32700},
      {"{\"id\":\"" + std::string(1 << 20, 'x'), nullptr, -32700},
      {"7", nullptr, -32600},
      {"\"text\"", nullptr, -32600},
      {"null", nullptr, -32600},
      {R"({"id":1,"method":7})", 1, -32600},
      {R"({"id":2,"method":"tools/call","params":5})", 2, 0},
      {R"({"id":3,"method":"resources/read","params":{"uri":5}})", 3, -32602},
      {R"({"id":4,"method":"initialize","params":{"protocolVersion":7}})", 4, 0},
      {R"({"id":5,"method":"resources/list","params":{"folder":5}})", 5, 0},
      {R"({"id":6,"method":"tools/call","params":{"name":"quillane_job_status","arguments":[]}})", 6, 0},
      {"{\"id\":\"big\",\"method\":\"resources/read\",\"params\":{\"uri\":\"" + bigUri + "\"}}", "big", 0},
      // A line longer than the server reads, and one without an id or a method.
      {"{\"id\":\"long\",\"method\":\"tools/call\",\"params\":{\"name\":\"" + huge + "\"}}", nullptr, -32700},
      {R"({"id":9})", 9, -32600},
  };
  // Whatever JSON value comes as the id must come back unchanged, even a nested array or 70000
  // characters. The unknown method makes each of them fail in the same way.
  for (const nlohmann::json& id : {nlohmann::json(0), nlohmann::json(-1), nlohmann::json(1.5),
                                   nlohmann::json("s"), nlohmann::json(nullptr), nlohmann::json(true),
                                   nlohmann::json(false), nlohmann::json::array(),
                                   nlohmann::json::object(), nlohmann::json::parse(R"([1,{"a":[2]}])"),
                                   nlohmann::json(std::string(70000, 'i'))}) {
    cases.push_back({nlohmann::json{{"id", id}, {"method", "no/such"}}.dump(), id, -32601});
  }
  std::string input;
  std::vector<Case> expected;
  // Ends at 48 MiB of input or 3000 expected replies, whichever comes first. The first two rounds
  // add 32 replies each; later ones leave out the three big cases and add 29.
  for (int round = 0; input.size() < (48u << 20) && expected.size() < 3000; ++round) {
    for (const Case& c : cases) {
      if ((c.line.size() > 100000 || c.id == "big") && round > 1) continue;  // the big ones twice are enough
      // Even rounds end lines with \n and odd ones with \r\n, so the big cases, sent in rounds 0
      // and 1, meet both.
      input += c.line + (round % 2 ? "\r\n" : "\n");
      // Replies are matched by position, so this list must grow in exactly the order the lines are
      // sent.
      expected.push_back(c);
    }
    input += "[1,{\"method\":\"ping\"}]\n";  // one error; the notification adds nothing
    // "batch" is only a marker: the loop below sees it and unwraps the reply, which is an array
    // with one entry.
    expected.push_back({"batch", nullptr, -32600});
    // A blank line and a request without an id get no reply, so nothing is added to the expected
    // list. One reply too many would shift all the later ones.
    input += " \t\n{\"method\":\"ping\"}\n";  // nothing at all
    // Answered with a single object, not an array, and so it is not marked as a batch.
    input += "[]\n";  // an empty batch is one invalid request
    expected.push_back({"[]", nullptr, -32600});
  }
  // A plain request at the very end shows that the server still answers after all the bad lines.
  input += "{\"id\":\"last\",\"method\":\"ping\"}\n";
  expected.push_back({"", "last", 0});

  Child child({"mcp"}, mcpConfig("mcp_robust_config", nlohmann::json::object()), true);
  // Needs its own thread. The server replies while it reads, so if one thread sent everything
  // before reading, both pipes would fill and the two programs would wait for each other.
  std::thread writer([&] {
    child.send(input);
    child.closeInput();
  });
  const Result result = child.finish();
  // Joined only after finish() has drained the replies, because the writer cannot get through its
  // input until they are read.
  writer.join();
  EXPECT_EQ(result.code, 0);
  EXPECT_NE(result.err.find("[quillane] Quillane MCP server ready \xE2\x80\x94 1.3.2\n"), std::string::npos);
  EXPECT_NE(result.err.find("[quillane] client disconnected\n"), std::string::npos);

  std::size_t start = 0, index = 0;
  for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1, ++index) {
    // Stops before the lookup below could run past the end of the list when there are too many
    // replies.
    ASSERT_LT(index, expected.size());
    const Case& c = expected[index];
    SCOPED_TRACE(std::to_string(index) + ": " + c.line.substr(0, 60));
    nlohmann::json reply = nlohmann::json::parse(result.out.substr(start, end - start));
    if (c.line == "batch") {
      ASSERT_TRUE(reply.is_array());
      ASSERT_EQ(reply.size(), 1u);
      reply = reply[0];
    }
    EXPECT_EQ(reply["jsonrpc"], "2.0");
    EXPECT_EQ(reply["id"], c.id);
    if (c.code == 0) {
      EXPECT_TRUE(reply.contains("result"));
    } else {
      EXPECT_EQ(reply["error"]["code"], c.code);
    }
    if (c.id == "big") {
      // The 3 MiB log must arrive whole, which needs many writes to the pipe for one reply.
      EXPECT_EQ(reply["result"]["contents"][0]["text"], huge);
    }
  }
  // Catches replies that never came, while the next check catches a last line cut off before its
  // newline.
  EXPECT_EQ(index, expected.size());
  EXPECT_EQ(start, result.out.size());  // nothing after the last whole line
}

// Without a usable GPU a building tool refuses before it makes a project folder, and the next
// call tries the device again.
TEST(QuillaneMcp, NoUsableGpuLeavesNoProjectBehind) {
  const std::string photos = makeFolder("mcp_no_gpu_photos");
  writeText(fs::path(photos) / "a.jpg", "x");
  // Only the path is built, and any old folder removed, because the test ends by checking that the
  // server did not create it.
  const std::string out = utf8FromPath(scratch() / "out_mcp_no_gpu");
  fs::remove_all(out);
  Child child({"mcp"}, mcpConfig("mcp_no_gpu_config", {{"deviceIndex", 99}}), true);
  const std::string call = nlohmann::json{{"id", 1},
                                          {"method", "tools/call"},
                                          {"params", {{"name", "quillane_run"},
                                                      {"arguments", {{"media", photos}, {"out", out}}}}}}
                               .dump() + "\n";
  // The same call twice, so that the second meets a server that has already failed once with this
  // device and must give the same answer.
  child.send(call + call);
  child.closeInput();
  const Result result = child.finish();
  EXPECT_EQ(result.code, 0);
  std::size_t replies = 0;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line); ++replies) {
    const nlohmann::json reply = nlohmann::json::parse(line);
    // The refusal is a tool result marked as an error, not a protocol error, so the assistant gets
    // the reason as text.
    EXPECT_EQ(reply["result"]["isError"], true);
    EXPECT_EQ(reply["result"]["content"][0]["text"],
              "No usable Vulkan GPU: Vulkan device index out of range");
  }
  EXPECT_EQ(replies, 2u);
  EXPECT_FALSE(fs::exists(out));
}

// A reply that cannot be written ends the run cleanly instead of leaving half a line behind.
TEST(QuillaneMcp, AClientThatStopsReadingEndsTheRun) {
  Child child({"mcp"}, mcpConfig("mcp_gone_config", nlohmann::json::object()), true);
  // Waiting for the greeting makes sure the server is up and reading before its output loses the
  // reader.
  ASSERT_TRUE(child.waitForError("server ready"));
  child.closeOutput();
  child.send("{\"id\":1,\"method\":\"ping\"}\n");
  // The input stays open, so the end of the server can only come from the reply it failed to
  // write. Signal 0 below shows that the broken pipe did not kill it.
  const Result result = child.finish();  // without the input being closed
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.code, 0);
  EXPECT_NE(result.err.find("[quillane] a reply could not be written; ending\n"), std::string::npos);
  EXPECT_NE(result.err.find("[quillane] client disconnected\n"), std::string::npos);
}

// Closing the server's input while a build runs cancels it: the COLMAP child it waits on is
// ended, the job thread joined, and the server exits 0.
TEST(QuillaneMcp, ClosingTheInputCancelsTheRunningJob) {
  const fs::path colmap = scratch() / "mcp_stand_in" / "colmap";
  const fs::path pidFile = scratch() / "mcp_stand_in" / "pid";
  // $$ is the shell's process id, and exec keeps it for sleep, so the number in the file is the
  // process the server has to end.
  writeText(colmap, "#!/bin/sh\necho $$ > '" + pidFile.string() + "'\nexec sleep 120\n");
  fs::permissions(colmap, fs::perms::owner_all);
  const std::string dataset = makeDataset("mcp_fisheye", "1 OPENCV_FISHEYE 64 48 50 50 32 24 0 0 0 0");
  const std::string out = makeFolder("out_mcp_cancel");
  Child child({"mcp"}, mcpConfig("mcp_cancel_config", {{"colmapPath", colmap.string()}}), true);
  child.send(nlohmann::json{{"id", 1},
                            {"method", "tools/call"},
                            {"params", {{"name", "quillane_import"},
                                        {"arguments", {{"reconstruction", dataset}, {"out", out}}}}}}
                 .dump() +
             "\n");
  ASSERT_TRUE(child.waitForError("image_undistorter"));
  // The step's name may appear before the script has run, so this waits up to five seconds for its
  // file.
  for (int i = 0; i < 500 && !fs::exists(pidFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream pidText(pidFile);
  pid_t colmapPid = 0;
  pidText >> colmapPid;
  ASSERT_GT(colmapPid, 0);
  child.closeInput();
  const Result result = child.finish();
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.code, 0);
  // Parsed twice, because the tool's answer is itself JSON inside a text field. The outer parse
  // takes all of standard output, so it also shows that this was the only reply. It was sent while
  // the job still ran, hence "running".
  const nlohmann::json started = nlohmann::json::parse(
      nlohmann::json::parse(result.out)["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(started["state"], "running");
  // The job's name is taken from the reply, which ties the cancelled job in the log to the one the
  // client was told about.
  EXPECT_NE(result.err.find("[quillane] " + started["job"].get<std::string>() + " failed: Cancelled\n"),
            std::string::npos);
  EXPECT_NE(result.err.find("[quillane] started import job job-"), std::string::npos);
  EXPECT_NE(result.err.find("[quillane] client disconnected\n"), std::string::npos);
  // The stand-in COLMAP is gone (reaped by now, or at least not running).
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(colmapPid) + "/stat");
    std::string pid, name, state;
    // The third field of the stat file is the process state. If the process is gone the file
    // cannot be read and the extraction fails, and Z means it has ended but not been reaped; both
    // count as gone. Splitting at spaces works because the names used here, sh and sleep, have
    // none.
    gone = !(stat >> pid >> name >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace vesk
