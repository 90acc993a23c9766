/*
 * Checks both directions of the work with zenity: a dialog request becomes a list of arguments,
 * and the exit code and output lines become an answer, a cancel or an error. FakeZenity takes the
 * place of the program, so a test sets its outcome, calls a dialog and then looks at the recorded
 * arguments. The last test swaps the dialogs of the whole process for a Stub and then brings the
 * usual ones back.
 */
#include "platform/zenity_dialogs.h"

#include "platform/error.h"
#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <system_error>

namespace vesk {
namespace {

// Stands in for zenity: records the arguments and answers as told.
struct FakeZenity {
  // Exit code and output lines of the pretended run. A negative code stands for the signal that
  // ended it, as -11 below.
  ZenityOutcome answer;
  bool missing = false;
  // Holds the latest call only, as each call overwrites the one before.
  std::vector<std::string> arguments;
  // The returned object keeps a pointer to this fake, so the fake must outlive it. Both answer and
  // missing are read when a dialog runs, which lets a test change them between calls.
  ZenityDialogs dialogs() {
    return ZenityDialogs([this](const std::vector<std::string>& a) {
      arguments = a;
      if (missing) throw std::system_error(ENOENT, std::generic_category(), "program");
      return answer;
    });
  }
};

TEST(ZenityDialogs, MessagesShowTextAsGiven) {
  FakeZenity zenity{{0, {}}};
  zenity.dialogs().message(DialogKind::error, "Quillane", "<b>50%</b> & more");
  // Without --no-markup zenity would read <b> as formatting and stumble over the bare ampersand.
  EXPECT_EQ(zenity.arguments, (std::vector<std::string>{"--error", "--no-markup", "--title=Quillane",
                                                         "--text=<b>50%</b> & more"}));
  zenity.dialogs().message(DialogKind::warning, "T", "x");
  EXPECT_EQ(zenity.arguments[0], "--warning");

  zenity.missing = true;  // no zenity: the text still reaches the person, on standard error
  ::testing::internal::CaptureStderr();
  zenity.dialogs().message(DialogKind::information, "Quillane", "Saved.");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Quillane: Saved.\n");
}

TEST(ZenityDialogs, FileDialogsBuildArgumentsAndReadTheAnswer) {
  // GTK may print notes of its own before the answer, so the path has to be picked out of several
  // lines, with its space kept.
  FakeZenity zenity{{0, {"Gtk-Message: 12:00:00: GtkDialog mapped without a transient parent.",
                         "/home/ana/clip one.mp4"}}};
  const std::vector<FileFilter> videos = {{"Videos", {"*.mp4", "*.mov"}}};
  // The start folder gains a slash at its end, so zenity opens /home/ana itself instead of
  // selecting "ana" inside /home.
  EXPECT_EQ(zenity.dialogs().openFile("Open media", "/home/ana", videos), "/home/ana/clip one.mp4");
  EXPECT_EQ(zenity.arguments,
            (std::vector<std::string>{"--file-selection", "--title=Open media",
                                      "--filename=/home/ana/", "--file-filter=Videos | *.mp4 *.mov"}));

  // A folder that already ends in a slash gets no second one.
  zenity.dialogs().openFolder("Project", "/p/");
  EXPECT_EQ(zenity.arguments, (std::vector<std::string>{"--file-selection", "--directory",
                                                         "--title=Project", "--filename=/p/"}));
  // A save path names a file and goes through unchanged. An empty filter list adds no argument.
  zenity.dialogs().saveFile("Export", "/p/scene.ply", {});
  EXPECT_EQ(zenity.arguments,
            (std::vector<std::string>{"--file-selection", "--save", "--confirm-overwrite",
                                      "--title=Export", "--filename=/p/scene.ply"}));

  // Exit code 1 alone does not tell a cancel from a failure. With no output it is a cancel and
  // gives nullopt; with a complaint about the display, as in the next case, it throws.
  zenity.answer = {1, {}};  // cancelled
  EXPECT_EQ(zenity.dialogs().openFile("Open", "", {}), std::nullopt);
  zenity.answer = {1, {"(zenity:1): Gtk-WARNING **: cannot open display: :0"}};
  EXPECT_THROW(zenity.dialogs().openFolder("Open", ""), Error);
  // A message can fall back to standard error, but a chooser has no answer to give without zenity,
  // so it throws.
  zenity.missing = true;
  EXPECT_THROW(zenity.dialogs().saveFile("Save", "", {}), Error);
}

TEST(ZenityDialogs, AQuestionAnswersWithTheButtonPressed) {
  FakeZenity zenity{{0, {}}};
  const std::vector<std::string> buttons = {"Open File", "Use This Folder"};
  // The first button is zenity's OK, so exit code 0 means index 0. Later ones become extra
  // buttons, and a Cancel is added that is not in the list.
  EXPECT_EQ(zenity.dialogs().ask("New", "Which?", buttons), 0u);
  EXPECT_EQ(zenity.arguments,
            (std::vector<std::string>{"--question", "--no-markup", "--title=New", "--text=Which?",
                                      "--ok-label=Open File", "--cancel-label=Cancel",
                                      "--extra-button=Use This Folder"}));
  struct Case {
    ZenityOutcome outcome;
    std::optional<std::size_t> pressed;
  };
  // An extra button ends with code 1 just as Cancel does, and only the printed label tells them
  // apart. "Use This Folder" is matched against the buttons and gives index 1, even with a warning
  // line after it.
  for (const Case& c : {Case{{1, {"Use This Folder"}}, 1u},
                        Case{{1, {"Use This Folder", "(zenity:9): dconf-WARNING **: x"}}, 1u},
                        Case{{1, {}}, std::nullopt},   // Cancel, Escape or closed
                        Case{{5, {}}, std::nullopt}}) {  // timed out
    SCOPED_TRACE(c.outcome.exitCode);
    zenity.answer = c.outcome;
    EXPECT_EQ(zenity.dialogs().ask("New", "Which?", buttons), c.pressed);
  }
}

// The installed zenity (3.44) ends with code 255 and a line of its own for an option a dialog
// does not take; the window shows that, rather than taking it for a cancel.
TEST(ZenityDialogs, AZenityThatFailsSaysWhy) {
  struct Case {
    ZenityOutcome outcome;
    const char* text;
  };
  // The dconf warning is left out of what zenity is said to have told. A full stop is added only
  // where the line lacks one: the first text gains it, the second has its own.
  for (const Case& c :
       {Case{{255, {"--ok-label is not supported for this dialog"}},
             "The file dialog could not be shown: zenity ended with code 255 and said: --ok-label "
             "is not supported for this dialog."},
        Case{{255, {"(zenity:7): dconf-WARNING **: 11:41:52.189: failed to commit changes",
                    "This option is not available. Please see --help for all possible usages."}},
             "The file dialog could not be shown: zenity ended with code 255 and said: This "
             "option is not available. Please see --help for all possible usages."},
        Case{{-11, {}}, "The file dialog could not be shown: zenity was stopped by signal 11 and "
                        "said nothing."}}) {
    SCOPED_TRACE(c.text);
    FakeZenity zenity{c.outcome};
    // The question goes through the same check as the three file choosers and fails with the same
    // words.
    const std::vector<std::function<void()>> choosers = {
        [&] { zenity.dialogs().openFile("Open", "", {}); },
        [&] { zenity.dialogs().openFolder("Open", ""); },
        [&] { zenity.dialogs().saveFile("Save", "", {}); },
        [&] { zenity.dialogs().ask("New", "Which?", {"Open File", "Use This Folder"}); }};
    for (const auto& chooser : choosers) EXPECT_EQ(thrownText(chooser), c.text);
  }
}

// Tests of the interface replace the dialogs with their own.
struct Stub : Dialogs {
  std::string last;
  void message(DialogKind, const std::string&, const std::string& text) override { last = text; }
  std::optional<std::string> openFile(const std::string&, const std::string&,
                                      const std::vector<FileFilter>&) override {
    return "/stub";
  }
  std::optional<std::string> openFolder(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  std::optional<std::size_t> ask(const std::string&, const std::string&,
                                 const std::vector<std::string>&) override {
    return std::nullopt;
  }
  std::optional<std::string> saveFile(const std::string&, const std::string&,
                                      const std::vector<FileFilter>&) override {
    return std::nullopt;
  }
};

TEST(SystemDialogs, CanBeReplaced) {
  Stub stub;
  // The stub is a local, so the pointer has to be reset to null before this test ends, or later
  // users of systemDialogs() would reach a dead object.
  setSystemDialogs(&stub);
  systemDialogs().message(DialogKind::error, "Quillane", "hello");
  EXPECT_EQ(systemDialogs().openFile("", "", {}), "/stub");
  setSystemDialogs(nullptr);
  EXPECT_EQ(stub.last, "hello");
  EXPECT_NE(dynamic_cast<ZenityDialogs*>(&systemDialogs()), nullptr);
}

}  // namespace
}  // namespace vesk
