#include "platform/zenity_dialogs.h"

#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace vesk {
namespace {

// Stands in for zenity: records the arguments and answers as told.
struct FakeZenity {
  ZenityOutcome answer;
  bool missing = false;
  std::vector<std::string> arguments;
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
  FakeZenity zenity{{0, {"Gtk-Message: 12:00:00: GtkDialog mapped without a transient parent.",
                         "/home/ana/clip one.mp4"}}};
  const std::vector<FileFilter> videos = {{"Videos", {"*.mp4", "*.mov"}}};
  EXPECT_EQ(zenity.dialogs().openFile("Open media", "/home/ana", videos), "/home/ana/clip one.mp4");
  EXPECT_EQ(zenity.arguments,
            (std::vector<std::string>{"--file-selection", "--title=Open media",
                                      "--filename=/home/ana/", "--file-filter=Videos | *.mp4 *.mov"}));

  zenity.dialogs().openFolder("Project", "/p/");
  EXPECT_EQ(zenity.arguments, (std::vector<std::string>{"--file-selection", "--directory",
                                                         "--title=Project", "--filename=/p/"}));
  zenity.dialogs().saveFile("Export", "/p/scene.ply", {});
  EXPECT_EQ(zenity.arguments,
            (std::vector<std::string>{"--file-selection", "--save", "--confirm-overwrite",
                                      "--title=Export", "--filename=/p/scene.ply"}));

  zenity.answer = {1, {}};  // cancelled
  EXPECT_EQ(zenity.dialogs().openFile("Open", "", {}), std::nullopt);
  zenity.answer = {1, {"(zenity:1): Gtk-WARNING **: cannot open display: :0"}};
  EXPECT_THROW(zenity.dialogs().openFolder("Open", ""), Error);
  zenity.missing = true;
  EXPECT_THROW(zenity.dialogs().saveFile("Save", "", {}), Error);
}

TEST(ZenityDialogs, OpenFileWithAnExtraButton) {
  FakeZenity zenity{{1, {"Use This Folder"}}};
  const auto pressed =
      zenity.dialogs().openFileWithButton("New", "/m", {}, "Open File", "Use This Folder");
  EXPECT_TRUE(pressed.buttonPressed);
  EXPECT_EQ(pressed.path, std::nullopt);
  EXPECT_EQ(zenity.arguments,
            (std::vector<std::string>{"--file-selection", "--title=New", "--ok-label=Open File",
                                      "--extra-button=Use This Folder", "--filename=/m/"}));
  zenity.answer = {0, {"/m/clip.mp4"}};
  const auto opened = zenity.dialogs().openFileWithButton("New", "", {}, "Open File", "Use");
  EXPECT_FALSE(opened.buttonPressed);
  EXPECT_EQ(opened.path, "/m/clip.mp4");
  zenity.answer = {1, {}};  // cancelled
  const auto cancelled = zenity.dialogs().openFileWithButton("New", "", {}, "Open File", "Use");
  EXPECT_FALSE(cancelled.buttonPressed);
  EXPECT_EQ(cancelled.path, std::nullopt);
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
  std::optional<std::string> saveFile(const std::string&, const std::string&,
                                      const std::vector<FileFilter>&) override {
    return std::nullopt;
  }
};

TEST(SystemDialogs, CanBeReplaced) {
  Stub stub;
  setSystemDialogs(&stub);
  systemDialogs().message(DialogKind::error, "Quillane", "hello");
  EXPECT_EQ(systemDialogs().openFile("", "", {}), "/stub");
  setSystemDialogs(nullptr);
  EXPECT_EQ(stub.last, "hello");
  EXPECT_NE(dynamic_cast<ZenityDialogs*>(&systemDialogs()), nullptr);
}

}  // namespace
}  // namespace vesk
