#pragma once

// A project solved by the stand-in COLMAP: its mapper copies the models a test prepares, its
// image_deleter and image_undistorter copy the model they are given.

#include "solve/colmap_runner.h"

#include "core/log_store.h"
#include "core/project_paths.h"
#include "files/image_io.h"
#include "tests/solve/fake_colmap.h"
#include "tests/solve/model_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vesk::colmaptest {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

inline void writeFrame(const fs::path& path, int width, int height) {
  fs::create_directories(path.parent_path());
  gs::RGB8Image image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<std::size_t>(width * height * 3), 90);
  ASSERT_TRUE(gs::writePng(path.string(), image));
}

inline std::string frameName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "f%05d.png", i);
  return name;
}

inline std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline bool contains(const Args& args, const Args& run) {
  return std::search(args.begin(), args.end(), run.begin(), run.end()) != args.end();
}

class SolveFixture : public ::testing::Test {
 protected:
  SolveFixture() {
    project_.folder = (fake_.root() / "project").string();
    project_.sparse.matcher = Matcher::Exhaustive;
    fs::create_directories(framesDir(project_.folder));
    fake_.behave("mapper", std::string(colmaptest::kPathArguments) + "\ncp -r '" +
                               models().string() + "'/. \"$out/\"");
    fake_.behave("image_deleter", std::string(colmaptest::kPathArguments) +
                                      "\ncp \"$in\"/* \"$out/\"");
    fake_.behave("image_undistorter", std::string(colmaptest::kPathArguments) +
                                          "\nmkdir -p \"$out/sparse\"\ncp \"$in\"/* \"$out/sparse/\"");
  }
  fs::path models() const { return fake_.root() / "models"; }
  // Frames f00001.png ... and the model "0" of the mapper registering them all.
  void framesAndModel(int count) {
    for (int i = 1; i <= count; ++i) writeFrame(fs::path(framesDir(project_.folder)) / frameName(i), 8, 6);
    colmaptest::writeModel(models() / "0", {pinholeCamera(1)}, colmaptest::imagesOnALine(count));
  }
  ColmapRunner::Result solve(const ColmapRunner::ModelCallback& onModel = {}) {
    ColmapRunner runner(fake_.location(), &log_, &cancel_, nullptr);
    return runner.solveProject(project_, {}, onModel, false, nullptr);
  }
  std::string failure(const ToolLocation& colmap) {
    ColmapRunner runner(colmap, &log_, &cancel_, nullptr);
    try {
      runner.solveProject(project_, {}, {}, false, nullptr);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no failure";
  }
  Args run(const std::string& command) const {
    for (const Args& args : fake_.runs()) {
      if (args.front() == command) return args;
    }
    return {};
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> words;
    for (const Args& args : fake_.runs()) words.push_back(args.front());
    return words;
  }
  bool logHas(const std::string& text, std::int32_t level) const {
    for (const LogLine& line : log_.recentLines()) {
      if (line.text == text && line.level == level) return true;
    }
    return false;
  }

  FakeColmap fake_;
  Project project_;
  LogStore log_{500};
  std::atomic<bool> cancel_{false};
};

}  // namespace vesk::colmaptest
