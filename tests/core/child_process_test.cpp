/*
 * Runs real shell scripts through runProcess() and checks the lines, exit code, error and
 * cancelled flag it reports, and which processes are still alive afterwards. The fixture's
 * script() writes the programs into a folder made for each test. liveMembers() and alive() read
 * process states from /proc, and eventually() polls them because a kill takes effect later.
 * environmentBlock() and commandLine() are tested directly, without starting a process.
 */
#include "core/child_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vesk {
namespace {

namespace fs = std::filesystem;

class ChildProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "child-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string script(const std::string& name, const std::string& body, bool executable = true) {
    const fs::path path = dir_ / name;
    // The stream is a temporary that closes at the end of this statement. The script is therefore
    // complete before it runs, and Linux refuses to execute a file that is still open for writing.
    // With executable set to false the file exists but cannot be started.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
    return path.string();
  }

  fs::path dir_;
};

// Processes of a group that have not ended (zombies count as ended).
std::vector<pid_t> liveMembers(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {  // a process that ends while its file is read makes the stream throw
      std::ifstream in(entry.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    // The second field is the command name in parentheses, which may itself hold blanks or a ')'.
    // Parsing therefore starts after the last ')': in "12 (a) b) S 1 12", close + 2 lands on the
    // 'S', followed by the parent and the group.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    long parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') members.push_back(std::stoi(name));
  }
  return members;
}

bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // If the process is gone the file cannot be read, stat stays empty and rfind gives npos, so the
  // pid counts as ended. A zombie counts as ended too.
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

// SIGKILL lands asynchronously; give the kernel a moment before judging.
template <typename Done>
bool eventually(Done done) {
  // The sleeps add up to about ten seconds at most, and the first success returns at once. The
  // call after the loop judges the state after the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST_F(ChildProcess, SplitsOutputIntoLines) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> lines;
  };
  std::vector<std::string> many;
  for (int i = 1; i <= 45; ++i) many.push_back(std::to_string(i));
  // The doubled backslashes reach the script as \r and \n, which the shell's printf turns into
  // control characters. A carriage return alone ends a line just as a newline does, empty lines
  // are dropped, and the final "c" is delivered although no newline follows it. In "input is
  // empty", read must hit the end of input at once instead of waiting for the test program's own
  // input.
  const std::vector<Case> cases = {
      {"crlf", "printf 'a\\r\\nb\\n\\nc'", {"a", "b", "c"}},
      {"progress", "printf '10%%\\r20%%\\r30%%\\n'", {"10%", "20%", "30%"}},
      {"stderr merged", "echo out; echo err >&2", {"out", "err"}},
      {"silent", "exit 0", {}},
      {"input is empty", "if read x; then echo data; else echo eof; fi", {"eof"}},
      {"many", "i=1; while [ $i -le 45 ]; do echo $i; i=$((i+1)); done", many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> delivered;
    const ProcessResult result =
        runProcess(script("out.sh", c.body), {},
                   [&](const std::string& line) { delivered.push_back(line); });
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(delivered, c.lines);
    // lastLines holds at most the last 40 lines. Of the 45 in "many" it must start at "6", while
    // the callback still receives all of them.
    const std::size_t kept = std::min<std::size_t>(c.lines.size(), 40);
    EXPECT_EQ(result.lastLines, std::vector<std::string>(c.lines.end() - kept, c.lines.end()));
  }
}

TEST_F(ChildProcess, ArgumentsArriveUnchangedWithoutAShell) {
  // A shell would split, expand or drop these values. The script prints each one in brackets, so
  // the empty argument shows up as "[]" and not as an empty line, which would be discarded.
  const std::vector<std::string> arguments = {
      "/my files/a.mp4", "folder with blank\\", "say \"hi\"", "", "$HOME", "a;rm -rf x", "*"};
  std::vector<std::string> received;
  const ProcessResult result =
      runProcess(script("args.sh", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done"), arguments,
                 [&](const std::string& line) { received.push_back(line); });
  std::vector<std::string> expected;
  for (const std::string& a : arguments) expected.push_back("[" + a + "]");
  EXPECT_EQ(received, expected);
  EXPECT_EQ(result.exitCode, 0);
}

TEST_F(ChildProcess, ReportsExitCodesAndStartFailures) {
  struct Case {
    const char* name;
    std::string program;
    ProcessOptions options;
    bool started;
    std::int32_t exitCode;
    std::string error;
  };
  // The script used with this folder can run, so the failure has to come from entering the folder.
  ProcessOptions missingFolder;
  missingFolder.workingDirectory = (dir_ / "nowhere").string();
  // A child ended by a signal reports the negated signal number, so SIGSEGV (11) becomes -11,
  // while "exit 3" stays 3. A program that never started gives -1 and the system's reason. The
  // crashing script sends the signal to $$, which is the shell itself.
  const std::vector<Case> cases = {
      {"fails", script("fail.sh", "exit 3"), {}, true, 3, ""},
      {"crashes", script("crash.sh", "kill -SEGV $$"), {}, true, -SIGSEGV, ""},
      {"missing", (dir_ / "absent").string(), {}, false, -1, "No such file or directory"},
      {"missing on PATH", "vesk-no-such-tool", {}, false, -1, "No such file or directory"},
      {"not executable", script("plain.sh", "exit 0", false), {}, false, -1, "Permission denied"},
      {"bad folder", script("ok.sh", "exit 0"), missingFolder, false, -1,
       "could not enter the working folder " + missingFolder.workingDirectory +
           ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = runProcess(c.program, {}, nullptr, c.options);
    EXPECT_EQ(result.started, c.started);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.error, c.error);
    EXPECT_FALSE(result.cancelled);
  }
}

TEST_F(ChildProcess, RunsInTheWorkingFolderWithTheGivenEnvironment) {
  ProcessOptions options;
  options.workingDirectory = dir_.string();
  options.environment = {{"VESK_TEST_VALUE", "two words"}, {"LC_ALL", "C"}};
  options.extraPath = {"/opt/first", "/opt/second"};
  std::vector<std::string> lines;
  runProcess(script("env.sh", "pwd; echo \"$VESK_TEST_VALUE\"; echo \"$PATH\"; echo \"$HOME\""),
             {}, [&](const std::string& line) { lines.push_back(line); }, options);
  ASSERT_EQ(lines.size(), 4u);
  // Both sides are made canonical because the temporary folder may be reached through a link that
  // pwd prints differently.
  EXPECT_EQ(fs::canonical(lines[0]), fs::canonical(dir_));
  EXPECT_EQ(lines[1], "two words");
  EXPECT_EQ(lines[2], "/opt/first:/opt/second:" + std::string(std::getenv("PATH")));
  // HOME is not among the options, so seeing the parent's value shows that the given variables are
  // added to the inherited ones and do not replace them.
  EXPECT_EQ(lines[3], std::getenv("HOME") ? std::getenv("HOME") : "");
}

TEST(EnvironmentBlock, PutsFoldersInFrontOfPath) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::vector<std::string> extraPath;
    std::string path;
  };
  // An empty part of PATH stands for the current folder, so "/a" in front of an empty PATH must
  // give "/a" without a colon. Names are case-sensitive: "path" remains a variable of its own and
  // does not receive the extra folders.
  for (const Case& c : {Case{"over options", {{"PATH", "/bin"}}, {"/a", "/b"}, "PATH=/a:/b:/bin"},
                        Case{"empty PATH adds no current folder", {{"PATH", ""}}, {"/a"}, "PATH=/a"},
                        Case{"no extra", {{"PATH", "/x"}}, {}, "PATH=/x"},
                        Case{"lower-case path is another variable", {{"PATH", "/x"}, {"path", "/y"}},
                             {"/a"}, "PATH=/a:/x"}}) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.environment = c.environment;
    options.extraPath = c.extraPath;
    const std::vector<std::string> block = environmentBlock(options);
    EXPECT_TRUE(std::is_sorted(block.begin(), block.end()));
    // A PATH from the options has to take the place of the inherited one, so exactly one entry may
    // remain.
    EXPECT_EQ(std::count_if(block.begin(), block.end(),
                            [](const std::string& e) { return e.rfind("PATH=", 0) == 0; }),
              1);
    EXPECT_NE(std::find(block.begin(), block.end(), c.path), block.end());
  }
}

TEST_F(ChildProcess, CancelEndsTheWholeGroup) {
  std::atomic<bool> cancel{false};
  ProcessOptions options;
  options.cancel = &cancel;
  pid_t group = 0;
  std::map<std::string, std::uint64_t> memory;
  // The shell prints its own pid, which serves as the group number because the child is expected
  // to lead a group of its own. Cancelling from inside the callback leaves a child that prints
  // nothing more, so the run must notice the flag without waiting for output.
  const ProcessResult result = runProcess(
      script("sleeper.sh", "sleep 1000 & echo $$; sleep 1000"), {},
      [&](const std::string& line) {
        group = std::stoi(line);
        memory = childProcessMemoryUse();  // the child is registered while it runs
        cancel = true;
      },
      options);
  EXPECT_TRUE(result.started);
  EXPECT_TRUE(result.cancelled);
  // A cancelled run reports 1, not the negated number of the signal that ended it.
  EXPECT_EQ(result.exitCode, 1);
  // The child is listed under its file name without the extension, so "sleeper.sh" appears as
  // "sleeper".
  EXPECT_EQ(memory.count("sleeper"), 1u);
  ASSERT_GT(group, 0);
  // The background sleep belongs to the group too, so an empty group shows that more than the
  // shell was ended.
  EXPECT_TRUE(eventually([&] { return liveMembers(group).empty(); }));
  EXPECT_EQ(childProcessMemoryUse().count("sleeper"), 0u);
}

TEST_F(ChildProcess, EndsAGrandchildLeftRunning) {
  // The grandchild keeps the output pipe open: the run must still return when the child exits.
  pid_t grandchild = 0;
  // $! is the pid of the background sleep, which alive() checks below. The child's own code 4 must
  // come through although the sleep is ended as well.
  const ProcessResult result =
      runProcess(script("leaver.sh", "sleep 1000 & echo $!; exit 4"), {},
                 [&](const std::string& line) { grandchild = std::stoi(line); });
  EXPECT_EQ(result.exitCode, 4);
  EXPECT_FALSE(result.cancelled);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
}

TEST_F(ChildProcess, EndsADescendantThatLeftTheGroup) {
  // setsid puts the grandchild outside the group; the run still returns once the child is done.
  const ProcessResult result =
      runProcess(script("escaper.sh", "setsid sleep 3 & echo started"), {}, nullptr);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.lastLines, std::vector<std::string>{"started"});
}

// Three levels are involved: a forked copy of this test acts as the program, its runProcess()
// starts the shell, and the shell starts a sleep. The test signals only the program and then
// watches the other two.
TEST_F(ChildProcess, DiesWithTheProgramThatStartedIt) {
  struct Case {
    int signal;
    bool grandchildEnds;  // SIGKILL leaves no chance to end more than the child itself
  };
  for (const Case& c : {Case{SIGKILL, false}, Case{SIGTERM, true}, Case{SIGINT, true}}) {
    SCOPED_TRACE(c.signal);
    const std::string note = (dir_ / "pids").string();
    // A note left by the previous signal would satisfy the wait below at once and supply old pids.
    fs::remove(note);
    // The pids go to a ".part" file that is then renamed, so once the note exists it is complete.
    // The closing wait keeps the shell alive until it is killed.
    const std::string child = script(
        "orphan.sh", "sleep 1000 & echo $$ $! > " + note + ".part && mv " + note + ".part " +
                         note + "; wait");
    const pid_t program = ::fork();
    if (program == 0) {
      runProcess(child, {}, nullptr);
      // _Exit keeps the forked copy from returning into the test framework, where it would run
      // TearDown and remove the folder the parent still uses.
      std::_Exit(0);
    }
    ASSERT_GT(program, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(note); }));
    pid_t orphan = 0, grandchild = 0;
    std::ifstream(note) >> orphan >> grandchild;
    ASSERT_GT(orphan, 0);
    ASSERT_GT(grandchild, 0);
    ::kill(program, c.signal);
    ::waitpid(program, nullptr, 0);
    EXPECT_TRUE(eventually([&] { return !alive(orphan); }));
    if (c.grandchildEnds) {
      EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
    } else {
      ::kill(grandchild, SIGKILL);  // left over by design; not the test's to leave running
    }
  }
}

TEST_F(ChildProcess, ARelativeProgramIsFoundFromOurFolder) {
  script("rel.sh", "pwd");
  const fs::path previous = fs::current_path();
  // "./rel.sh" exists only in dir_, while the child is to run in "/". The program must therefore
  // be resolved against the caller's folder before the child changes to its own; looking it up
  // afterwards would search for "/rel.sh".
  fs::current_path(dir_);
  ProcessOptions options;
  options.workingDirectory = "/";
  std::vector<std::string> lines;
  const ProcessResult result =
      runProcess("./rel.sh", {}, [&](const std::string& line) { lines.push_back(line); }, options);
  // TearDown removes dir_, so it must no longer be the current folder by then.
  fs::current_path(previous);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(lines, std::vector<std::string>{"/"});
}

TEST_F(ChildProcess, ReturnsWhenChildrenAreReapedForUs) {
  const std::string program = script("quick.sh", "exit 0");
  // The "fast" style forks without starting the test program afresh, so the child can use the
  // script written above.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Ignoring SIGCHLD affects the whole process, so it is done in a forked child. With no zombie
  // left to collect, waitpid fails with ECHILD, and the run must still return. The child's exit
  // code passes the started flag to the parent.
  EXPECT_EXIT(
      {
        ::signal(SIGCHLD, SIG_IGN);  // the kernel reaps children at once
        std::_Exit(runProcess(program, {}, nullptr).started ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CommandLine, ShortensPathsInsideTheBase) {
  struct Case {
    std::string base;
    std::vector<std::string> arguments;
    std::string line;
  };
  // The base itself becomes ".", a path below it becomes relative, and an absolute path elsewhere
  // shrinks to its file name, quoted if it holds a blank. "rel/a" and "-opt=/p/proj/x" stay as
  // they are. In the second case ".." is resolved first, and "/p/projection" does not count as
  // inside "/p/proj" although the characters match. An empty base shortens nothing.
  for (const Case& c :
       {Case{"/p/proj",
             {"feature_extractor", "--database_path", "/p/proj/colmap/db.db", "/p/proj",
              "/other/x y.mp4", "rel/a", "-opt=/p/proj/x"},
             "colmap feature_extractor --database_path colmap/db.db . \"x y.mp4\" rel/a "
             "-opt=/p/proj/x"},
        Case{"/p/proj/", {"/p/proj/images/../a.jpg", "/p/projection/b.jpg"}, "colmap a.jpg b.jpg"},
        Case{"", {"/p/proj/a.jpg", "say \"hi\""}, "colmap /p/proj/a.jpg \"say \"hi\"\""}}) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(commandLine("colmap", c.arguments, c.base), c.line);
  }
}

}  // namespace
}  // namespace vesk
