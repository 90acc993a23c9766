/*
 * Checks where the search for COLMAP, ffmpeg and the vocabulary tree looks and which place wins.
 * Each fixture test builds small tool trees in a fresh temporary folder, points the search places
 * and mostly PATH at it, and compares what is found. PATH belongs to the whole process, so the
 * fixture saves it before a test and puts it back afterwards. The last test looks for the tools
 * installed on the machine itself.
 */
#include "core/tool_discovery.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace vesk {
namespace {

namespace fs = std::filesystem;

class ToolDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, which then holds
    // the name of the created folder.
    std::string pattern = (fs::path(::testing::TempDir()) / "tools-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    if (const char* path = std::getenv("PATH")) savedPath_ = path;
    // The program folder lies one level below dir_, so that a place beside it, such as
    // dir_/colmap, is still inside the test folder.
    places_.programFolder = (dir_ / "install").string();
    places_.installRoots = {(dir_ / "opt").string()};
    fs::create_directories(places_.programFolder);
  }
  void TearDown() override {
    if (savedPath_) ::setenv("PATH", savedPath_->c_str(), 1);
    fs::remove_all(dir_);
  }

  // A file under the test folder; executable unless said otherwise.
  std::string file(const std::string& relative, bool executable = true) {
    const fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    // Without an execute bit the file exists but is no program, which lets a test place a copy
    // that the search must pass over.
    fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
    return path.string();
  }
  std::string folder(const std::string& relative) {
    fs::create_directories(dir_ / relative);
    return (dir_ / relative).string();
  }
  std::string at(const std::string& relative) const { return (dir_ / relative).string(); }
  void setPath(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }

  fs::path dir_;
  ToolSearchPlaces places_;
  // Stays empty when PATH was not set at all, which is different from a PATH holding empty text.
  std::optional<std::string> savedPath_;
};

TEST_F(ToolDiscovery, ColmapFromTheUserPath) {
  file("user/bin/colmap");
  folder("user/lib");
  file("loose/bin/colmap");
  folder("loose/lib");
  // A chosen COLMAP.bat is answered with the colmap file beside it, so the .bat itself needs no
  // execute bit.
  file("script/COLMAP.bat", false);
  file("script/colmap");
  file("plain/bin/colmap", false);
  // With an empty PATH, a user path that leads nowhere has nothing to fall back on.
  setPath("");
  struct Case {
    std::string userPath;
    ToolLocation expected;
  };
  // The user path may name the install folder or the program. A folder gives lib, bin and itself
  // for PATH; a program inside bin gives lib and bin only. The last three cases find nothing and
  // must equal an untouched result.
  const Case cases[] = {
      {at("user"), {at("user/bin/colmap"), {at("user/lib"), at("user/bin"), at("user")}, "settings"}},
      {at("loose/bin/colmap"), {at("loose/bin/colmap"), {at("loose/lib"), at("loose/bin")}, "settings"}},
      {at("script/COLMAP.bat"), {at("script/colmap"), {at("script")}, "settings"}},
      {at("plain/bin/colmap"), {}},  // not executable
      {at("missing"), {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userPath);
    const ToolLocation found = findColmap(c.userPath, places_);
    EXPECT_EQ(found.executable, c.expected.executable);
    EXPECT_EQ(found.pathFolders, c.expected.pathFolders);
    EXPECT_EQ(found.source, c.expected.source);
  }
}

TEST_F(ToolDiscovery, ColmapSourcesInOrder) {
  // Each step adds a copy to a later place; the earliest place present must win.
  setPath(folder("empty"));
  EXPECT_EQ(findColmap(at("missing"), places_).executable, "");

  file("opt/Colmap-3.9/bin/colmap");  // only COLMAP* and colmap* count
  EXPECT_EQ(findColmap("", places_).executable, "");
  file("opt/COLMAP-3.9/bin/colmap");
  EXPECT_EQ(findColmap("", places_).source, "installed");
  EXPECT_EQ(findColmap("", places_).executable, at("opt/COLMAP-3.9/bin/colmap"));

  file("pathdir/colmap");
  // The folder holding the program is treated like a bin folder, so a lib beside it joins the
  // result, ahead of pathdir.
  folder("lib");
  // Neither the relative entry nor the empty one between the two colons may end the search before
  // pathdir is reached.
  setPath("relative/dir::" + at("pathdir"));
  ToolLocation onPath = findColmap("", places_);
  EXPECT_EQ(onPath.source, "PATH");
  EXPECT_EQ(onPath.executable, at("pathdir/colmap"));
  EXPECT_EQ(onPath.pathFolders, (std::vector<std::string>{at("lib"), at("pathdir")}));

  file("colmap/colmap");  // beside the program's folder
  EXPECT_EQ(findColmap("", places_).executable, at("colmap/colmap"));
  file("install/colmap/bin/colmap");
  EXPECT_EQ(findColmap("", places_).executable, at("install/colmap/bin/colmap"));
  // Below the program folder, tools/colmap goes before colmap, and both go before the copy beside
  // it. The user path used here finds nothing, so the search carries on to the bundled copy.
  file("install/tools/colmap/bin/colmap");
  const ToolLocation bundled = findColmap(at("missing"), places_);
  EXPECT_EQ(bundled.source, "bundled");
  EXPECT_EQ(bundled.executable, at("install/tools/colmap/bin/colmap"));

  // The same kind of user path now leads to a program and wins over every other copy.
  file("user/colmap");
  EXPECT_EQ(findColmap(at("user"), places_).source, "settings");
}

TEST_F(ToolDiscovery, FfmpegSourcesInOrder) {
  file("user/bin/ffmpeg");
  file("single/ffmpeg");
  file("install/tools/ffmpeg/ffmpeg");
  file("pathdir/ffmpeg");
  file("early/ffmpeg", false);  // not executable: PATH goes on to the next folder
  setPath(at("early") + ":" + at("pathdir"));
  struct Case {
    std::string userPath;
    std::string executable;
    std::string source;
  };
  // The folder pathdir is also on PATH, but as the user's choice it is reported as "settings".
  const Case cases[] = {
      {at("user"), at("user/bin/ffmpeg"), "settings"},
      {at("single/ffmpeg"), at("single/ffmpeg"), "settings"},
      {at("pathdir"), at("pathdir/ffmpeg"), "settings"},
      {at("nothing-here"), at("install/tools/ffmpeg/ffmpeg"), "bundled"},
      {"", at("install/tools/ffmpeg/ffmpeg"), "bundled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userPath);
    const ToolLocation found = findFfmpeg(c.userPath, places_);
    EXPECT_EQ(found.executable, c.executable);
    EXPECT_EQ(found.source, c.source);
    EXPECT_TRUE(found.pathFolders.empty());
  }
  // With the bundled copy gone the search reaches PATH, passes over early and takes pathdir; once
  // PATH holds early alone, nothing is left.
  fs::remove_all(dir_ / "install/tools");
  EXPECT_EQ(findFfmpeg("", places_).executable, at("pathdir/ffmpeg"));
  EXPECT_EQ(findFfmpeg("", places_).source, "PATH");
  setPath(at("early"));
  EXPECT_EQ(findFfmpeg("", places_).executable, "");
  EXPECT_EQ(findFfmpeg("", places_).source, "");
}

TEST_F(ToolDiscovery, PathSkipsRelativeFoldersAndNonFiles) {
  // Relative entries are resolved against the working folder. Moving into dir_ makes rel/tool
  // reachable, so the test would fail if such entries were followed.
  const std::string previous = fs::current_path();
  fs::current_path(dir_);
  file("rel/tool");
  folder("dirs/tool");  // a folder of that name is not a program
  file("abs/tool");
  setPath("rel:.::" + at("dirs") + ":" + at("abs"));
  EXPECT_EQ(findOnPath("tool"), at("abs/tool"));
  ::unsetenv("PATH");
  EXPECT_EQ(findOnPath("tool"), "");
  // Must happen before TearDown removes dir_, or the process would be left standing in a deleted
  // folder.
  fs::current_path(previous);
}

TEST_F(ToolDiscovery, VocabularyTree) {
  // The tree is data, so it is found without an execute bit.
  const std::string own = file("mine/tree.bin", false);
  EXPECT_EQ(vocabTreePath("", places_), "");
  EXPECT_EQ(vocabTreePath(own, places_), own);
  // The shipped tree steps in when the user's file is missing, but an existing file of the user's
  // still goes first.
  const std::string shipped = file("install/tools/colmap/vocab_tree.bin", false);
  EXPECT_EQ(vocabTreePath(at("missing.bin"), places_), shipped);
  EXPECT_EQ(vocabTreePath(own, places_), own);
}

TEST(DebianTools, AreFoundOnPath) {
  for (const char* tool : {"colmap", "ffmpeg"}) {
    SCOPED_TRACE(tool);
    if (!fs::exists(std::string("/usr/bin/") + tool)) GTEST_SKIP() << tool << " is not installed";
    const ToolLocation found = std::string(tool) == "colmap" ? findColmap("") : findFfmpeg("");
    EXPECT_EQ(found.source, "PATH");
    // Links are resolved on both sides, since PATH may reach the same program through another
    // folder, for example a /bin that links to /usr/bin.
    EXPECT_EQ(fs::canonical(found.executable), fs::canonical(std::string("/usr/bin/") + tool));
  }
}

}  // namespace
}  // namespace vesk
