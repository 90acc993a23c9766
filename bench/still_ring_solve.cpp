// A ring of 360 stills solved by the program as a user would run it: the camera centres after a
// similarity fit to the truth (shares of the ring's radius) and the time of the whole run.
// Usage: bench_still_ring_solve [stills] [width] [radius] [room scale] [fit] [-- QuillaneCLI options...]
// The stills are kept in the temporary folder for the next run with the same figures.
#include "files/colmap_model.h"
#include "tests/support/still_ring.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The seconds a log line of the run was written at, "[  12.34s] ...".
double stamp(const std::string& line) { return line.size() > 2 && line[0] == '[' ? std::atof(line.c_str() + 1) : -1; }

// The solve's time, from feature extraction to the model, and how its pairs were matched.
void printSolve(const std::string& log) {
  std::ifstream in(log);
  double start = -1, end = -1;
  std::string matching;
  for (std::string line; std::getline(in, line);) {
    if (line.find("$ colmap feature_extractor") != std::string::npos && start < 0) start = stamp(line);
    if (line.find("] Registered ") != std::string::npos) end = stamp(line);
    if (line.find("] GPU matching: ") != std::string::npos) matching = line.substr(line.find("GPU matching: "));
  }
  std::printf("solve: %.0f s from feature extraction to the model; %s\n", end - start, matching.c_str());
}

int run(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The run's log goes beside the project, so the figures stand alone on the console.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int stills = 16, width = 1280;
  double radius = 2.0;
  double roomScale = 1;
  bool fitOnly = false;  // "fit" after the figures: measure the last run's model again
  std::vector<std::string> extra;
  int i = 1;
  for (int position = 0; i < argc && std::string(argv[i]) != "--"; ++i, ++position) {
    if (position == 0) stills = std::max(4, std::atoi(argv[i]));
    if (position == 1) width = std::max(256, std::atoi(argv[i]) / 2 * 2);
    if (position == 2) radius = std::atof(argv[i]);
    if (position == 3) roomScale = std::atof(argv[i]);
    if (position == 4) fitOnly = std::string(argv[i]) == "fit";
  }
  for (++i; i < argc; ++i) extra.emplace_back(argv[i]);

  char tag[64];
  std::snprintf(tag, sizeof tag, "%d-%d-%.2f-%.2f", stills, width, radius, roomScale);
  const fs::path root = fs::temp_directory_path() / "vesk-bench-still-ring" / tag;
  vesk::testsupport::StillRingOptions options;
  options.folder = (root / "stills").string();
  options.renders = (root / "renders").string();
  options.stills = stills;
  options.width = width;
  options.radius = radius;
  options.roomScale = roomScale;
  options.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const vesk::testsupport::StillRing ring = vesk::testsupport::makeStillRing(options);

  // One project folder for each set of options, so that runs with others can go side by side.
  std::string name = "project";
  for (const std::string& option : extra)
    for (char c : option) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  const fs::path project = root / name;
  if (!fitOnly) {
    fs::remove_all(project);
    const std::string cli = (fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "QuillaneCLI").string();
    std::vector<std::string> args = {cli, "run", options.folder, "--out", project.string(),
                                     "--iterations", "100", "--resolution", "320"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Clock::time_point start = Clock::now();
    const int code = run(args, project.string() + ".log");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%d stills of %dx%d on a %.2f m ring: run exited %d after %.0f s\n", stills, width, width / 2, radius,
                code, seconds);
  }
  // --out names the folder the project is made in.
  std::string model;
  for (const fs::directory_entry& entry : fs::directory_iterator(project))
    if (fs::exists(entry.path() / "project.json")) model = vesk::gs::colmap::findModel((entry.path() / "colmap").string());
  if (model.empty()) {
    std::printf("no model\n");
    return 1;
  }
  const vesk::testsupport::RingFit fit = vesk::testsupport::fitRing(model, ring);
  printSolve(project.string() + ".log");
  std::printf("%d of %d views placed; centres off by a median of %.2f %% of the radius, worst %.2f %% (%s)\n",
              fit.views, stills * 6, 100 * fit.median, 100 * fit.worst, fit.worstView.c_str());
  return 0;
}
