#pragma once

// The window tests' kit: the built Quillane run as a person would, on the display the test runs on
// (ctest gives it one through xvfb-run), screenshots checked in regions, xdotool for size, keys
// and clicks, the log file for what happened, and a stand-in zenity that answers the dialogs.
#include "core/project.h"
#include "core/project_paths.h"
#include "files/colmap_binary.h"
#include "files/image_io.h"
#include "files/splat_file.h"
#include "core/technique.h"
#include "core/text.h"
#include "gs/gpu/vulkan_context.h"
#include "selfcheck/synthetic_dataset.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vesk::window_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string buildDir() {
  const char* dir = std::getenv("VESK_BUILD_DIR");
  return dir && *dir ? dir : VESK_BUILD_DIR;
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts a program with the given environment; output to a file. Killed if still running.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
          const fs::path& output) {
    std::vector<char*> args, envs;
    std::vector<std::string> a = argv, e = environment;
    for (std::string& s : a) args.push_back(s.data());
    args.push_back(nullptr);
    for (std::string& s : e) envs.push_back(s.data());
    envs.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(args[0], args.data(), envs.data());
      ::_exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The wait status once it ended within the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
      else if (std::chrono::steady_clock::now() > end) break;
      else std::this_thread::sleep_for(20ms);
    }
    return status_;
  }
  void signal(int number) { ::kill(pid_, number); }
  bool running() {
    int status = 0;
    if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a tool to its end; its standard output.
inline std::string tool(const std::vector<std::string>& argv) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[0]);
    std::vector<std::string> a = argv;
    std::vector<char*> args;
    for (std::string& s : a) args.push_back(s.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, got);
  ::close(pipeFds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

struct Rgb {
  int r, g, b;
};

// A screenshot of the whole display.
class Shot {
 public:
  explicit Shot(const fs::path& file) {
    tool({"import", "-window", "root", file.string()});
    if (std::optional<gs::RGB8Image> image = gs::readImage(file.string(), false)) {
      width_ = image->width;
      height_ = image->height;
      pixels_ = std::move(image->pixels);
    }
  }
  bool valid() const { return !pixels_.empty(); }
  Rgb at(int x, int y) const {
    const unsigned char* p = pixels_.data() + (static_cast<std::size_t>(y) * width_ + x) * 3;
    return {p[0], p[1], p[2]};
  }
  // Pixels in the box within tolerance of the colour.
  int count(int x0, int y0, int x1, int y1, const std::function<bool(Rgb)>& test) const {
    int n = 0;
    for (int y = std::max(0, y0); y < std::min(height_, y1); ++y)
      for (int x = std::max(0, x0); x < std::min(width_, x1); ++x) n += test(at(x, y)) ? 1 : 0;
    return n;
  }

 private:
  std::vector<std::uint8_t> pixels_;
  int width_ = 0, height_ = 0;
};

inline std::function<bool(Rgb)> near(Rgb colour, int tolerance = 6) {
  return [=](Rgb p) {
    return std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance &&
           std::abs(p.b - colour.b) <= tolerance;
  };
}
inline bool whiteish(Rgb p) { return p.r > 225 && p.g > 225 && p.b > 225; }

inline const Rgb kBar{45, 45, 47};
inline const Rgb kBlue{10, 133, 255};

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// One run of Quillane with its own application folder, home and stand-in zenity.
class WindowProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display: run through ctest (xvfb-run)";
    dir_ = fs::temp_directory_path() /
           ("vesk_window_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "bin");
    // Records its arguments (NUL between them, a blank line between runs) and answers with
    // the exit code and lines of zenity.answer.<run> (counting from 1), else zenity.answer.
    // Like the installed zenity 3.44, a file chooser refuses labels of ours (code 255) and
    // shows no extra button.
    const std::string d = dir_.string();
    std::ofstream zenity(dir_ / "bin" / "zenity");
    zenity << "#!/bin/sh\ncd \"" << d << "\"\n"
           << "printf '%s\\0' \"$@\" >> zenity.args\nprintf '\\n' >> zenity.args\n"
           << "n=$(($(cat zenity.count 2>/dev/null || echo 0) + 1))\necho $n > zenity.count\n"
           << "for a in \"$@\"; do [ \"$a\" = --file-selection ] && chooser=1; done\n"
           << "for a in \"$@\"; do\n  case \"$a\" in\n"
           << "    --ok-label=*|--cancel-label=*) [ -n \"$chooser\" ] || continue\n"
           << "      echo \"${a%%=*} is not supported for this dialog\" >&2; exit 255;;\n"
           << "    --extra-button=*) [ -n \"$chooser\" ] && echo \"(zenity:$$): Zenity-WARNING **: "
              "Cannot add extra labels to GtkFileChooserNative\" >&2;;\n"
           << "  esac\ndone\n"
           << "answer=zenity.answer.$n\n[ -f \"$answer\" ] || answer=zenity.answer\n"
           << "code=0\nif [ -f \"$answer\" ]; then\n"
           << "  code=$(head -n 1 \"$answer\")\n  tail -n +2 \"$answer\"\nfi\nexit $code\n";
    zenity.close();
    fs::permissions(dir_ / "bin" / "zenity", fs::perms::owner_all);
  }
  void TearDown() override {
    program_.reset();
    std::error_code ignored;
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_, ignored);
  }

  std::vector<std::string> environment(const std::map<std::string, std::string>& extra,
                                       bool withZenity = true) const {
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      const auto equals = text.find('=');
      if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
    }
    values["XDG_CONFIG_HOME"] = (dir_ / "config").string();
    values["HOME"] = (dir_ / "home").string();
    values["VESK_TEST_FRAME_FILE"] = (dir_ / "frames.count").string();
    if (withZenity) values["PATH"] = (dir_ / "bin").string() + ":" + values["PATH"];
    for (const auto& [name, value] : extra) {
      if (value.empty()) values.erase(name);
      else values[name] = value;
    }
    std::vector<std::string> list;
    for (const auto& [name, value] : values) list.push_back(name + "=" + value);
    return list;
  }

  void start(const std::vector<std::string>& arguments = {},
             const std::map<std::string, std::string>& extra = {}, bool withZenity = true) {
    // Until this run moves it aside, the log there is the last run's.
    struct stat info {};
    staleLog_.reset();
    if (::stat(logPath().c_str(), &info) == 0) staleLog_ = info.st_ino;
    fs::remove(dir_ / "frames.count");  // the new run counts from 0
    std::vector<std::string> argv{buildDir() + "/bin/Quillane"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    program_ = std::make_unique<Process>(argv, environment(extra, withZenity), dir_ / "out.txt");
  }

  fs::path logPath() const { return dir_ / "config" / "Quillane" / "logs" / "Quillane.log"; }
  // The running program's log; empty while only the last run's is there.
  std::string logText() const {
    if (staleLog_) {
      struct stat info {};
      if (::stat(logPath().c_str(), &info) != 0 || info.st_ino == *staleLog_) return {};
      staleLog_.reset();
    }
    return readFile(logPath());
  }
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (logText().find(text) != std::string::npos) return true;
      if (program_ && !program_->running()) return logText().find(text) != std::string::npos;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Waits for Ready, then for a few frames to reach the screen.
  void startAndSettle(const std::vector<std::string>& arguments = {},
                      const std::map<std::string, std::string>& extra = {}) {
    start(arguments, extra);
    ASSERT_TRUE(waitForLog("Ready")) << readFile(dir_ / "out.txt");
    settle();
  }
  // Frames presented so far by the running program.
  long long framesDrawn() const { return std::atoll(readFile(dir_ / "frames.count").c_str()); }
  // Waits until the program has presented that many more frames, so what was clicked or typed
  // has been seen and drawn; however slow the machine. Gives up when the program ends.
  void settle(int frames = 30) const {
    const long long target = framesDrawn() + frames;
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (framesDrawn() < target && std::chrono::steady_clock::now() < end &&
           (!program_ || program_->running()))
      std::this_thread::sleep_for(20ms);
  }
  // Opens the project from the command line and waits until it is open and drawn.
  void startProject(const Project& project) {
    start({project.folder});
    ASSERT_TRUE(waitForLog("Opened project " + project.name)) << logText();
    settle(60);  // its files are read on a worker: a few more frames until they are shown
  }

  std::string windowId() const {
    std::string id = tool({"xdotool", "search", "--name", "^Quillane$"});
    return id.substr(0, id.find('\n'));
  }
  Geometry geometry() const {
    const std::string text = tool({"xdotool", "getwindowgeometry", "--shell", windowId()});
    Geometry g;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const auto equals = line.find('=');
      if (equals == std::string::npos) continue;
      const int value = std::atoi(line.c_str() + equals + 1);
      const std::string key = line.substr(0, equals);
      if (key == "X") g.x = value;
      if (key == "Y") g.y = value;
      if (key == "WIDTH") g.width = value;
      if (key == "HEIGHT") g.height = value;
    }
    return g;
  }
  void keys(const std::vector<std::string>& names) {
    const Geometry g = geometry();  // with no window manager, focus follows the pointer
    tool({"xdotool", "mousemove", std::to_string(g.x + g.width / 2), std::to_string(g.y + 20)});
    tool({"xdotool", "windowfocus", "--sync", windowId()});
    // Held for a tenth of a second, as a person presses a key.
    for (const std::string& name : names) {
      tool({"xdotool", "keydown", name});
      std::this_thread::sleep_for(100ms);
      tool({"xdotool", "keyup", name});
      std::this_thread::sleep_for(150ms);
    }
  }
  void click(int x, int y) {
    tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
    settle(3);  // the pointer is over the target in a drawn frame before it presses
    tool({"xdotool", "click", "1"});
  }
  // A left drag from (x, y) by (dx, dy) in four moves.
  void drag(int x, int y, int dx, int dy) {
    tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
    settle(3);
    tool({"xdotool", "mousedown", "1"});
    for (int step = 1; step <= 4; ++step) {
      std::this_thread::sleep_for(80ms);
      tool({"xdotool", "mousemove", std::to_string(x + dx * step / 4), std::to_string(y + dy * step / 4)});
    }
    tool({"xdotool", "mouseup", "1"});
  }
  // Screenshots until one passes the check; the passing one, or none after the timeout.
  std::optional<Shot> shotWhen(const std::function<bool(const Shot&)>& check,
                               std::chrono::seconds timeout = 30s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      Shot shot(dir_ / "shot.png");
      if (shot.valid() && check(shot)) return shot;
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }
  // The process that shows the window, as the window says (empty once it has gone).
  static std::string windowOwner(const std::string& id) {
    const std::string pid = tool({"xdotool", "getwindowpid", id});
    return pid.substr(0, pid.find('\n'));
  }
  // Another program's window (the installed zenity's), shown, its name matching the pattern and
  // not shown by the process given: its id once it is there, or empty after the timeout. (Window
  // ids come back in the next program that connects, so the process tells one zenity's window
  // from the next.)
  std::string waitForWindow(const std::string& pattern, const std::string& notOf = {},
                            std::chrono::seconds timeout = 120s) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      std::istringstream ids(tool({"xdotool", "search", "--onlyvisible", "--name", pattern}));
      for (std::string id; std::getline(ids, id);) {
        const std::string owner = id.empty() ? "" : windowOwner(id);
        if (!owner.empty() && owner != notOf) return id;  // empty: it went while we looked
      }
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }
  // As a person answers that window: the pointer over it, the keyboard to it, the text typed,
  // then the keys pressed.
  void answerWindow(const std::string& id, const std::string& text,
                    const std::vector<std::string>& keyNames) const {
    tool({"xdotool", "mousemove", "--window", id, "10", "10"});
    tool({"xdotool", "windowfocus", "--sync", id});
    if (!text.empty()) tool({"xdotool", "type", "--delay", "30", text});
    for (const std::string& name : keyNames) tool({"xdotool", "key", name});
  }
  // Closes the window as a terminal would (SIGTERM); the program's exit code.
  int close() {
    program_->signal(SIGTERM);
    const std::optional<int> status = program_->wait(30s);
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
  }
  // The stand-in zenity's runs, each a list of arguments.
  std::vector<std::vector<std::string>> zenityRuns() const {
    std::vector<std::vector<std::string>> runs;
    std::vector<std::string> current;
    std::string word;
    const std::string text = readFile(dir_ / "zenity.args");
    for (char c : text) {
      if (c == '\0') {
        current.push_back(word);
        word.clear();
      } else if (c == '\n' && word.empty()) {
        runs.push_back(current);
        current.clear();
      } else {
        word.push_back(c);
      }
    }
    return runs;
  }
  // run 0: every run without an answer of its own.
  void answerZenity(int code, const std::string& line, int run = 0) {
    const std::string name = run ? "zenity.answer." + std::to_string(run) : "zenity.answer";
    std::ofstream(dir_ / name) << code << "\n" << line << "\n";
  }
  // A saved project of one video, named name, in name_quillane.
  Project makeProject(const std::string& name) const {
    Project project;
    project.name = name;
    project.folder = (dir_ / (name + "_quillane")).string();
    project.inputs.push_back({(dir_ / (name + ".mp4")).string(), InputKind::Video});
    fs::create_directories(project.folder);
    project.save();
    return project;
  }
  // A COLMAP dataset in dir_/bench: 8 views rendered from the splats, which it returns.
  SyntheticDataset writeBench(int width = 64, int height = 48, int splats = 500,
                              int sparsePoints = 200) const {
    SyntheticDatasetOptions options;
    options.views = 8, options.width = width, options.height = height, options.splats = splats;
    options.sparsePoints = sparsePoints;
    SyntheticDataset dataset = makeSyntheticDataset(options);
    writeSyntheticDataset(dataset, (dir_ / "bench").string(), options.sparsePoints);
    return dataset;
  }
  nlohmann::json settings() const {
    return nlohmann::json::parse(readFile(dir_ / "config" / "Quillane" / "settings.json"));
  }

  fs::path dir_;
  std::unique_ptr<Process> program_;
  mutable std::optional<ino_t> staleLog_;  // the inode of the last run's log
};

// A small splat scene: a coloured slab of 3000 splats around the origin.
inline void writeSlab(const fs::path& path) {
  gs::SplatParams p;
  p.shDegree = 0;
  const int n = 3000;
  p.resize(n);
  std::uint64_t z = 5;
  auto draw = [&z] {
    z = z * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>(z >> 40) / 8388608.0f - 1;  // in [-1, 1)
  };
  for (int i = 0; i < n; ++i) {
    const float x = draw(), y = draw() * 0.5f, w = draw();
    p.means()[3 * i] = x;
    p.means()[3 * i + 1] = y;
    p.means()[3 * i + 2] = w;
    for (int k = 0; k < 3; ++k) p.scales()[3 * i + k] = std::log(0.04f);
    p.quats()[4 * i] = 1;
    p.opacity()[i] = 3;
    p.shDc()[3 * i] = 2 * x;
    p.shDc()[3 * i + 1] = 1.2f;
    p.shDc()[3 * i + 2] = -2 * w;
  }
  gs::writeSplatPly(path.string(), p, "");
}

// A camera solve in text form: 12 cameras on a circle of radius 4 around the origin at y = 0,
// each looking at it, and 500 points in the unit cube.
inline void writeCircleModel(const fs::path& folder) {
  fs::create_directories(folder);
  std::ofstream(folder / "cameras.txt") << "1 PINHOLE 640 480 500 500 320 240\n";
  std::ofstream images(folder / "images.txt");
  for (int i = 0; i < 12; ++i) {
    const double a = i * 2 * 3.14159265358979 / 12;
    const double c[3] = {4 * std::cos(a), 0, 4 * std::sin(a)};
    const double f[3] = {-c[0] / 4, 0, -c[2] / 4}, d[3] = {0, 1, 0};
    const double r[3] = {d[1] * f[2] - d[2] * f[1], d[2] * f[0] - d[0] * f[2],
                         d[0] * f[1] - d[1] * f[0]};
    const double R[3][3] = {{r[0], r[1], r[2]}, {d[0], d[1], d[2]}, {f[0], f[1], f[2]}};
    // The rotation's quaternion (its trace is positive for none of these, so by the largest
    // diagonal element).
    double qw, qx, qy, qz;
    const double tr = R[0][0] + R[1][1] + R[2][2];
    if (tr > 0) {
      const double s = std::sqrt(tr + 1) * 2;
      qw = s / 4, qx = (R[2][1] - R[1][2]) / s, qy = (R[0][2] - R[2][0]) / s, qz = (R[1][0] - R[0][1]) / s;
    } else if (R[0][0] > R[1][1] && R[0][0] > R[2][2]) {
      const double s = std::sqrt(1 + R[0][0] - R[1][1] - R[2][2]) * 2;
      qw = (R[2][1] - R[1][2]) / s, qx = s / 4, qy = (R[0][1] + R[1][0]) / s, qz = (R[0][2] + R[2][0]) / s;
    } else if (R[1][1] > R[2][2]) {
      const double s = std::sqrt(1 + R[1][1] - R[0][0] - R[2][2]) * 2;
      qw = (R[0][2] - R[2][0]) / s, qx = (R[0][1] + R[1][0]) / s, qy = s / 4, qz = (R[1][2] + R[2][1]) / s;
    } else {
      const double s = std::sqrt(1 + R[2][2] - R[0][0] - R[1][1]) * 2;
      qw = (R[1][0] - R[0][1]) / s, qx = (R[0][2] + R[2][0]) / s, qy = (R[1][2] + R[2][1]) / s, qz = s / 4;
    }
    double t[3];
    for (int k = 0; k < 3; ++k) t[k] = -(R[k][0] * c[0] + R[k][1] * c[1] + R[k][2] * c[2]);
    char name[32];
    std::snprintf(name, sizeof name, "frame_%02d.jpg", i);
    images << i + 1 << " " << qw << " " << qx << " " << qy << " " << qz << " " << t[0] << " "
           << t[1] << " " << t[2] << " 1 " << name << "\n\n";
  }
  std::ofstream points(folder / "points3D.txt");
  std::uint64_t z = 9;
  for (int i = 0; i < 500; ++i) {
    double v[3];
    for (double& x : v) {
      z = z * 6364136223846793005ull + 1442695040888963407ull;
      x = static_cast<double>(z >> 40) / 8388608.0 - 1;
    }
    points << i + 1 << " " << v[0] << " " << v[1] << " " << v[2] << " 200 120 40 0.5\n";
  }
}

// Pixels of the box that differ between two shots by more than 40 in some channel.
inline int changed(const Shot& a, const Shot& b, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const Rgb p = a.at(x, y), q = b.at(x, y);
      n += std::abs(p.r - q.r) > 40 || std::abs(p.g - q.g) > 40 || std::abs(p.b - q.b) > 40;
    }
  return n;
}

// Frames f1 … fN.jpg of one colour each in the project's frames folder: red first, blue last,
// grey between.
inline void writeFrames(const Project& project, int count) {
  const fs::path folder = fs::path(project.folder) / "frames";
  fs::create_directories(folder);
  for (int i = 1; i <= count; ++i) {
    const Rgb c = i == 1 ? Rgb{220, 30, 30} : i == count ? Rgb{30, 30, 220} : Rgb{128, 128, 128};
    gs::RGB8Image image{96, 64, {}};
    for (int p = 0; p < 96 * 64; ++p) {
      image.pixels.push_back(static_cast<std::uint8_t>(c.r));
      image.pixels.push_back(static_cast<std::uint8_t>(c.g));
      image.pixels.push_back(static_cast<std::uint8_t>(c.b));
    }
    ASSERT_TRUE(gs::writeJpeg((folder / ("f" + std::to_string(i) + ".jpg")).string(), image, 95));
  }
}

inline bool reddish(Rgb p) { return p.r > 180 && p.g < 80 && p.b < 80; }
inline bool blueish(Rgb p) { return p.b > 180 && p.r < 80 && p.g < 80; }
inline bool greyish(Rgb p) { return std::abs(p.r - 128) < 12 && std::abs(p.g - 128) < 12 && std::abs(p.b - 128) < 12; }

// The box of the pixels that pass, within the region; empty (x1 < x0) when none does.
struct Box {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  int width() const { return x1 - x0 + 1; }
  int height() const { return y1 - y0 + 1; }
};
inline Box boxOf(const Shot& shot, int x0, int y0, int x1, int y1, const std::function<bool(Rgb)>& test) {
  Box b;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if (test(shot.at(x, y))) {
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x);
        b.y1 = std::max(b.y1, y);
      }
  return b;
}

// A camera solve in the project's COLMAP folder that saw frames f1 … f<seen>.jpg (its database)
// and placed f1 … f<placedCount>.jpg (the kept model).
inline void writePartialSolve(const Project& project, int seen, int placedCount) {
  const std::string database = databasePath(project);
  fs::create_directories(fs::path(database).parent_path());
  tool({"colmap", "database_creator", "--database_path", database});
  std::string sql = "INSERT INTO cameras VALUES(1, 1, 96, 64, x'', 0);";
  for (int i = 1; i <= seen; ++i)
    sql += "INSERT INTO images(image_id, name, camera_id) VALUES(" + std::to_string(i) + ", 'f" +
           std::to_string(i) + ".jpg', 1);";
  tool({"sqlite3", database, sql});
  const fs::path solved = fs::path(sparseDir(project)) / "0";
  fs::create_directories(solved);
  std::vector<model::Image> placed;
  std::ofstream text(solved / "images.txt");
  for (int i = 1; i <= placedCount; ++i) {
    model::Image image;
    image.id = static_cast<std::uint32_t>(i);
    image.name = "f" + std::to_string(i) + ".jpg";
    image.cameraId = 1;
    placed.push_back(image);
    text << i << " 1 0 0 0 0 0 0 1 " << image.name << "\n\n";
  }
  text.close();
  model::writeImages((solved / "images.bin").string(), placed);
  std::ofstream(solved / "cameras.txt") << "1 PINHOLE 96 64 50 50 48 32\n";
}

}  // namespace vesk::window_test
