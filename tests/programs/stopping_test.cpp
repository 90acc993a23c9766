// Stopping a build while its meshes are made: the scene and the checkpoint written before stay,
// and the program ends instead of finishing the meshes.
#include "core/text.h"
#include "selfcheck/synthetic_dataset.h"
#include "tests/support/quillane_cli.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;

class StoppingTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vesk_stopping_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "config");
    // A small rendered scene with a solid object. Its collider at high detail takes many
    // seconds, so a stop sent once the step has begun lands inside it.
    SyntheticDatasetOptions options;
    options.views = 12;
    options.width = 128;
    options.height = 96;
    writeSyntheticDataset(makeSyntheticDataset(options), utf8FromPath(root_ / "scene"), options.sparsePoints);
  }
  void TearDown() override {
    closeInput();
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    if (pid_ > 0) {  // a test that gave up early: the program goes before its folder
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // QuillaneCLI with its standard input a pipe, both output streams read here.
  void start(const std::vector<std::string>& arguments) {
    int in[2], out[2], err[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC) | ::pipe2(out, O_CLOEXEC) | ::pipe2(err, O_CLOEXEC), 0);
    const CliLaunch launch(arguments, utf8FromPath(root_ / "config"));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(launch.argv()[0], launch.argv(), launch.envp());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    inFd_ = in[1];
    fds_[0] = out[0];
    fds_[1] = err[0];
  }
  void send(const nlohmann::json& request) {
    const std::string line = request.dump() + "\n";
    ASSERT_EQ(::write(inFd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void closeInput() {
    if (inFd_ >= 0) ::close(inFd_);
    inFd_ = -1;
  }
  // Reads until standard error holds the text; false when the program ended without it.
  bool waitForError(const std::string& text) {
    while (err_.find(text) == std::string::npos)
      if (!readSome()) return false;
    return true;
  }
  // The exit code once both streams have ended; minus the signal when one ended the program.
  int finish() {
    while (readSome()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  fs::path root_;
  pid_t pid_ = -1;
  std::string out_, err_;

 private:
  // False once both streams have ended, or after a bound far past any run here, so that a hung
  // program fails the test instead of hanging it.
  bool readSome() {
    if (fds_[0] < 0 && fds_[1] < 0) return false;
    if (std::chrono::steady_clock::now() - started_ > std::chrono::minutes(5)) return false;
    pollfd polled[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (::poll(polled, 2, 1000) < 0) return errno == EINTR;
    std::string* texts[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] < 0 || !(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds_[i], buffer, sizeof buffer);
      if (got > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds_[i]);
        fds_[i] = -1;
      }
    }
    return true;
  }

  int inFd_ = -1;
  int fds_[2] = {-1, -1};
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

constexpr const char* kMeshStep = "Building the mesh collider";

// Ctrl-C while the collider is built cancels the run (130); the scene and checkpoint stay.
TEST_F(StoppingTest, AnInterruptDuringTheMeshStep) {
  const fs::path out = root_ / "out";
  start({"import", utf8FromPath(root_ / "scene"), "--out", utf8FromPath(out), "--iterations", "100",
         "--collider", "high"});
  ASSERT_TRUE(waitForError(kMeshStep)) << err_;
  ::kill(pid_, SIGINT);
  EXPECT_EQ(finish(), 130) << err_;
  const fs::path project = out / "scene_quillane";
  EXPECT_TRUE(fs::is_regular_file(project / "output" / "scene.ply")) << err_;
  EXPECT_TRUE(fs::is_regular_file(project / "output" / "checkpoint.vesk")) << err_;
  EXPECT_FALSE(fs::exists(project / "output" / "collider.obj"));
}

// Closing the MCP server's input while the collider is built ends the job and the server; the
// scene and checkpoint stay.
TEST_F(StoppingTest, ClosingTheServersInputDuringTheMeshStep) {
  const fs::path out = root_ / "out";
  start({"mcp"});
  send({{"id", 1},
        {"method", "tools/call"},
        {"params", {{"name", "quillane_import"},
                    {"arguments", {{"reconstruction", utf8FromPath(root_ / "scene")},
                                   {"out", utf8FromPath(out)},
                                   {"iterations", 100},
                                   {"collider", "high"}}}}}});
  ASSERT_TRUE(waitForError(kMeshStep)) << err_;
  closeInput();
  EXPECT_EQ(finish(), 0) << err_;
  EXPECT_NE(err_.find("[quillane] client disconnected\n"), std::string::npos);
  const fs::path project = out / "scene_quillane";
  EXPECT_TRUE(fs::is_regular_file(project / "output" / "scene.ply")) << err_;
  EXPECT_TRUE(fs::is_regular_file(project / "output" / "checkpoint.vesk")) << err_;
  EXPECT_FALSE(fs::exists(project / "output" / "collider.obj"));
}

}  // namespace
}  // namespace vesk
