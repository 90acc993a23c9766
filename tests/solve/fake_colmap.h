#pragma once

// A stand-in `colmap` program for the runner's tests: a shell script that records each call's
// arguments and environment, answers "-h" from help texts, and runs a per-command snippet that a
// test writes (print lines, exit with a code, kill itself, write files).

#include "core/tool_discovery.h"
#include "tests/support/colmap_cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vesk::colmaptest {

// A few real lines of COLMAP 3.8's "-h" listings.
inline const char* kHelpHeader =
    "COLMAP 3.8 (Commit Unknown on Unknown without CUDA)\n"
    "\n"
    "Options can either be specified via command-line or by defining\n"
    "them in a .ini project file passed to `--project_path`.\n"
    "\n"
    "  -h [ --help ] \n"
    "  --random_seed arg (=0)\n"
    "  --project_path arg\n"
    "  --database_path arg\n";

// Shell lines for a behaviour: set $in and $out from "--input_path" and "--output_path".
inline const char* kPathArguments =
    "in=; out=; prev=\n"
    "for a in \"$@\"; do\n"
    "  case \"$prev\" in --input_path) in=$a;; --output_path) out=$a;; esac; prev=$a\n"
    "done";

// COLMAP 3.8's mapper options that the solve asks about.
inline const char* kMapperHelp =
    "  --Mapper.ba_refine_focal_length arg (=1)\n"
    "  --Mapper.ba_global_images_ratio arg (=1.1000000000000001)\n"
    "  --Mapper.ba_global_points_ratio arg (=1.1000000000000001)\n"
    "  --Mapper.snapshot_path arg\n"
    "  --Mapper.snapshot_images_freq arg (=0)\n";

class FakeColmap {
 public:
  explicit FakeColmap(const std::string& tag = "fake-colmap") : scratch_(tag) {
    namespace fs = std::filesystem;
    for (const char* folder : {"install/bin", "install/lib", "calls", "help", "do"}) {
      fs::create_directories(root() / folder);
    }
    const std::string dir = root().string();
    std::ofstream(executable())
        << "#!/bin/sh\n"
        << "dir='" << dir << "'\n"
        << "n=$(cat \"$dir/count\" 2>/dev/null || echo 0)\n"
        << "echo $((n+1)) > \"$dir/count\"\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$dir/calls/$n.args\"\n"
        << "env > \"$dir/calls/$n.env\"\n"
        << "if [ \"$2\" = \"-h\" ]; then\n"
        << "  if [ -f \"$dir/help/$1\" ]; then cat \"$dir/help/$1\"; exit 0; fi\n"
        << "  echo \"ERROR: Command \\`$1\\` not recognized. To list the available commands, run "
           "\\`colmap help\\`.\"\n"
        << "  exit 1\n"
        << "fi\n"
        << "if [ -f \"$dir/do/$1\" ]; then . \"$dir/do/$1\"; fi\n"
        << "exit 0\n";
    fs::permissions(executable(), fs::perms(0755));
    const std::string extractor = std::string(kHelpHeader) +
                                  "  --image_path arg\n"
                                  "  --SiftExtraction.use_gpu arg (=1)\n"
                                  "  --SiftExtraction.max_image_size arg (=3200)\n"
                                  "  --SiftExtraction.max_num_features arg (=8192)\n";
    const std::string matcher = std::string(kHelpHeader) +
                                "  --SiftMatching.num_threads arg (=-1)\n"
                                "  --SiftMatching.use_gpu arg (=1)\n";
    help("feature_extractor", extractor);
    help("mapper", std::string(kHelpHeader) + "  --image_path arg\n" + kMapperHelp);
    for (const char* command : {"exhaustive_matcher", "sequential_matcher", "vocab_tree_matcher",
                                "matches_importer"}) {
      help(command, matcher);
    }
  }

  std::filesystem::path root() const { return scratch_.path(); }
  std::string executable() const { return (root() / "install" / "bin" / "colmap").string(); }
  // As tool discovery would describe this installation.
  ToolLocation location(const std::string& source = "settings") const {
    return {executable(),
            {(root() / "install" / "lib").string(), (root() / "install" / "bin").string()},
            source};
  }

  void help(const std::string& command, const std::string& text) {
    std::ofstream(root() / "help" / command) << text;
  }
  // Shell lines run for the command; "$@" holds its arguments.
  void behave(const std::string& command, const std::string& shell) {
    std::ofstream(root() / "do" / command) << shell << "\n";
  }

  // Every call's arguments in order, "-h" probes included.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> all;
    for (int i = 0;; ++i) {
      std::ifstream in(root() / "calls" / (std::to_string(i) + ".args"));
      if (!in) break;
      std::vector<std::string> args;
      for (std::string line; std::getline(in, line);) args.push_back(line);
      all.push_back(args);
    }
    return all;
  }
  // The calls that were not "-h" probes.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> kept;
    for (const auto& call : calls()) {
      if (!(call.size() == 2 && call[1] == "-h")) kept.push_back(call);
    }
    return kept;
  }
  int probes() const { return static_cast<int>(calls().size() - runs().size()); }
  // The environment of call i (counting probes).
  std::map<std::string, std::string> environmentOf(std::size_t call) const {
    std::map<std::string, std::string> variables;
    std::ifstream in(root() / "calls" / (std::to_string(call) + ".env"));
    for (std::string line; std::getline(in, line);) {
      const std::size_t equals = line.find('=');
      if (equals != std::string::npos) variables[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return variables;
  }
  std::map<std::string, std::string> environmentOfLastCall() const {
    return environmentOf(calls().size() - 1);
  }

 private:
  ScratchFolder scratch_;
};

}  // namespace vesk::colmaptest
