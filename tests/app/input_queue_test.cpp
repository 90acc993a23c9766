#include "app/input_queue.h"

#include "tests/ui/headless_imgui.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <cctype>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>

namespace vesk {
namespace {

TEST(KeyPresses, AHeldKeyRepeatsOnlyWhereAsked) {
  constexpr int kE = 69, kLeft = 263;
  const std::vector<KeyPress> held{{kE, 0, true}, {kLeft, 0, true}};  // repeats of held keys
  const std::vector<KeyPress> pressed{{kE, 0, false}};
  struct Case {
    const std::vector<KeyPress>* presses;
    int key;
    bool withRepeats, expected;
  };
  for (const Case& c : {Case{&held, kE, false, false}, Case{&held, kLeft, true, true},
                        Case{&pressed, kE, false, true}, Case{&pressed, kLeft, true, false}}) {
    SCOPED_TRACE(testing::Message() << c.key << " repeats " << c.withRepeats);
    EXPECT_EQ(keyPressedIn(*c.presses, c.key, c.withRepeats), c.expected);
  }
}

constexpr int kPress = 1, kRelease = 0, kRepeat = 2;
constexpr int kEnter = 257, kBackspace = 259, kA = 65, kB = 66, kCtrl = 341, kS = 83;

// A click, then the pointer gone on before the next frame, as a hand does: the press and the
// release each reach a frame at the place of the click, and only then the move.
TEST(InputQueue, AClickBetweenTwoFramesIsSeenWhereItHappened) {
  InputQueue input;
  input.pointerMoved(10, 20);
  input.button(0, true);
  input.button(0, false);
  for (int i = 1; i <= 50; ++i) input.pointerMoved(10 + i * 6.0f, 20);
  struct Seen {
    float x;
    bool down;
  };
  std::vector<Seen> frames;
  while (input.pending()) {
    const FrameInput frame = input.nextFrame();
    ASSERT_TRUE(frame.pointer);
    frames.push_back({frame.pointer->x, input.buttonDown(0)});
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].x, 10);
  EXPECT_TRUE(frames[0].down);
  EXPECT_EQ(frames[1].x, 10);
  EXPECT_FALSE(frames[1].down);
  EXPECT_EQ(frames[2].x, 310);
  EXPECT_FALSE(frames[2].down);
  EXPECT_EQ(input.nextFrame().pointer->x, 310);  // a frame with nothing new sees the same
}

// A key pressed and released between two frames is down in one frame and up in the next; keys
// that do not change twice share a frame, and a held key's repeats do not hold up the queue.
TEST(InputQueue, AQuickKeyIsDownForOneFrame) {
  InputQueue input;
  input.key(kEnter, kPress, 0);
  input.key(kEnter, kRelease, 0);
  FrameInput frame = input.nextFrame();
  EXPECT_TRUE(input.keyDown(kEnter));
  ASSERT_EQ(frame.presses.size(), 1u);
  EXPECT_EQ(frame.presses[0].key, kEnter);
  frame = input.nextFrame();
  EXPECT_FALSE(input.keyDown(kEnter));
  EXPECT_TRUE(frame.presses.empty());
  EXPECT_FALSE(input.pending());

  input.key(kCtrl, kPress, 0);
  input.key(kS, kPress, 2);
  input.key(kS, kRepeat, 2);
  input.key(kS, kRepeat, 2);
  frame = input.nextFrame();
  EXPECT_TRUE(input.keyDown(kCtrl) && input.keyDown(kS));
  ASSERT_EQ(frame.presses.size(), 4u);
  EXPECT_TRUE(keyPressedIn(frame.presses, kS, false));
  EXPECT_EQ(frame.presses[1].mods, 2);
  EXPECT_FALSE(input.pending());
}

// Typed fast between slow frames, "a", then Backspace with "b" pressed before Backspace is let
// go, still gives "b" to a text field, which in each frame takes the frame's text first and its
// keys after.
TEST(InputQueue, TextAndEditingKeysKeepTheirOrder) {
  InputQueue input;
  input.key(kA, kPress, 0);
  input.character('a');
  input.key(kA, kRelease, 0);
  input.key(kBackspace, kPress, 0);
  input.key(kB, kPress, 0);
  input.character('b');
  input.key(kBackspace, kRelease, 0);
  input.key(kB, kRelease, 0);
  std::string field;
  for (int frames = 0; input.pending() && frames < 20; ++frames) {
    const FrameInput frame = input.nextFrame();
    for (unsigned c : frame.characters) field.push_back(static_cast<char>(c));
    if (keyPressedIn(frame.presses, kBackspace, true) && !field.empty()) field.pop_back();
  }
  EXPECT_EQ(field, "b");
}

// The pointer's path between two frames is one place, the wheel's turns add up, and a click
// after a turn of the wheel is taken with it.
TEST(InputQueue, MovesAndWheelTurnsBetweenFramesAreMerged) {
  InputQueue input;
  EXPECT_FALSE(input.nextFrame().pointer);  // nowhere until the window says
  for (int i = 0; i < 10000; ++i) input.pointerMoved(static_cast<float>(i), 5);
  input.wheel(0, 1);
  input.wheel(0, 2);
  input.button(1, true);
  FrameInput frame = input.nextFrame();
  EXPECT_EQ(frame.pointer->x, 9999);
  EXPECT_EQ(frame.wheelY, 3);
  EXPECT_TRUE(input.buttonDown(1));
  EXPECT_FALSE(input.pending());
  input.pointerLeft();
  frame = input.nextFrame();
  EXPECT_FALSE(frame.pointer->inside);
}

// A Dear ImGui text field fed by the queue as the window feeds it, with the GLFW back end's key
// map, focused before the keys come.
class TypedField {
 public:
  explicit TypedField(std::string text) : text_(std::move(text)) {
    const std::pair<ImGuiKey, int> keyMap[] = {
        {ImGuiKey_Tab, GLFW_KEY_TAB},           {ImGuiKey_LeftArrow, GLFW_KEY_LEFT},
        {ImGuiKey_RightArrow, GLFW_KEY_RIGHT},  {ImGuiKey_UpArrow, GLFW_KEY_UP},
        {ImGuiKey_DownArrow, GLFW_KEY_DOWN},    {ImGuiKey_PageUp, GLFW_KEY_PAGE_UP},
        {ImGuiKey_PageDown, GLFW_KEY_PAGE_DOWN}, {ImGuiKey_Home, GLFW_KEY_HOME},
        {ImGuiKey_End, GLFW_KEY_END},           {ImGuiKey_Insert, GLFW_KEY_INSERT},
        {ImGuiKey_Delete, GLFW_KEY_DELETE},     {ImGuiKey_Backspace, GLFW_KEY_BACKSPACE},
        {ImGuiKey_Space, GLFW_KEY_SPACE},       {ImGuiKey_Enter, GLFW_KEY_ENTER},
        {ImGuiKey_Escape, GLFW_KEY_ESCAPE},     {ImGuiKey_KeyPadEnter, GLFW_KEY_KP_ENTER},
        {ImGuiKey_A, GLFW_KEY_A},               {ImGuiKey_C, GLFW_KEY_C},
        {ImGuiKey_V, GLFW_KEY_V},               {ImGuiKey_X, GLFW_KEY_X},
        {ImGuiKey_Y, GLFW_KEY_Y},               {ImGuiKey_Z, GLFW_KEY_Z}};
    for (const auto& [imguiKey, glfwKey] : keyMap) ImGui::GetIO().KeyMap[imguiKey] = glfwKey;
    for (int i = 0; i < 3; ++i) frame();  // focused, then active
  }
  // Keys sent in one go, as GLFW reports them: "+k" down, "-k" up, "k" both, for "ctrl",
  // "shift", a letter or "/". A key types its character as it goes down, unless Ctrl is held.
  void keys(const std::string& steps) {
    std::istringstream words(steps);
    for (std::string word; words >> word;) {
      const bool down = word[0] != '-', up = word[0] != '+';
      const std::string name = std::isalpha(word[0]) || word[0] == '/' ? word : word.substr(1);
      const int key = name == "ctrl"    ? GLFW_KEY_LEFT_CONTROL
                      : name == "shift" ? GLFW_KEY_LEFT_SHIFT
                                        : std::toupper(name[0]);  // GLFW's code is the capital
      const int mods = (held_.count(GLFW_KEY_LEFT_SHIFT) ? GLFW_MOD_SHIFT : 0) |
                       (held_.count(GLFW_KEY_LEFT_CONTROL) ? GLFW_MOD_CONTROL : 0);
      if (down) {
        input_.key(key, GLFW_PRESS, mods);
        if (name.size() == 1 && !(mods & GLFW_MOD_CONTROL))
          input_.character(mods & GLFW_MOD_SHIFT ? key : std::tolower(key));
        held_.insert(key);
      }
      if (up) {
        input_.key(key, GLFW_RELEASE, mods);
        held_.erase(key);
      }
    }
  }
  // The field once every frame the keys need has been drawn.
  const std::string& text() {
    while (input_.pending()) frame();
    return text_;
  }

 private:
  void frame() {
    applyFrameInput(input_.nextFrame(), input_, ImGui::GetIO());
    ImGui::NewFrame();
    ImGui::Begin("Preferences");
    if (!focused_) ImGui::SetKeyboardFocusHere();
    focused_ = true;
    ImGui::InputText("ffmpeg", &text_);
    ImGui::End();
    ImGui::EndFrame();
  }

  ui::HeadlessImGui imgui_;
  InputQueue input_;
  std::set<int> held_;
  std::string text_;
  bool focused_ = false;
};

// All the keys arrive before a slow frame: a Ctrl pressed after a character may not take the
// character's frame, where the field would read the character as part of a shortcut and drop it;
// and a shortcut still acts.
TEST(InputQueue, TextTypedJustBeforeCtrlReachesTheField) {
  struct Case {
    const char *before, *keys, *after;
  };
  for (const Case& c : {Case{"", "+/ +ctrl -/ -ctrl x", "/x"},
                        Case{"", "+shift a -shift ctrl y", "Ay"},
                        Case{"", "+a +ctrl -a -ctrl", "a"},
                        Case{"old", "+ctrl a -ctrl n", "n"}}) {  // Ctrl+A selects all
    SCOPED_TRACE(c.keys);
    TypedField field(c.before);
    field.keys(c.keys);
    EXPECT_EQ(field.text(), c.after);
  }
}

// A capital's character is taken with the Shift and the key that typed it, in one frame: a
// modifier is not a key that typed nothing, after which text has to wait.
TEST(InputQueue, ACapitalIsTypedInTheFrameOfItsKey) {
  InputQueue input;
  input.key(GLFW_KEY_LEFT_SHIFT, kPress, 0);
  input.key(kA, kPress, GLFW_MOD_SHIFT);
  input.character('A');
  const FrameInput frame = input.nextFrame();
  EXPECT_EQ(frame.characters, std::vector<unsigned>{'A'});
  EXPECT_FALSE(input.pending());
}

// A long stall fills the queue. What fills it may be merged or dropped, but every press and
// release after it still reaches a frame, so no button or key stays down (a held Backspace
// would keep repeating), and a merged run of moves and wheel turns loses nothing.
TEST(InputQueue, AFullQueueKeepsEveryPressAndRelease) {
  constexpr int kFlood = 10000;
  struct Case {
    const char* flood;
    std::function<void(InputQueue&)> fill;
    float wheel;
    std::optional<float> x;
  };
  const Case cases[] = {
      {"the wheel turned as the pointer moves",
       [](InputQueue& q) {
         for (int i = 0; i < kFlood; ++i) {
           q.pointerMoved(static_cast<float>(i), 5);
           q.wheel(0, 1);
         }
       },
       kFlood, kFlood - 1},
      {"a held key's repeats",
       [](InputQueue& q) {
         for (int i = 0; i < kFlood; ++i) q.key(kBackspace, kRepeat, 0);
       },
       0, std::nullopt},
      {"text",
       [](InputQueue& q) {
         for (int i = 0; i < kFlood; ++i) q.character('a');
       },
       0, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flood);
    InputQueue input;
    input.button(0, true);
    input.key(kBackspace, kPress, 0);
    c.fill(input);
    input.key(kEnter, kPress, 0);
    input.key(kEnter, kRelease, 0);
    input.button(0, false);
    input.key(kBackspace, kRelease, 0);
    float wheel = 0;
    int enterFrames = 0;
    std::size_t taken = 0;  // presses and characters
    for (int frames = 0; input.pending() && frames < 100; ++frames) {
      const FrameInput frame = input.nextFrame();
      wheel += frame.wheelY;
      enterFrames += input.keyDown(kEnter);
      taken += frame.presses.size() + frame.characters.size();
    }
    EXPECT_FALSE(input.pending());
    EXPECT_FALSE(input.buttonDown(0));
    EXPECT_FALSE(input.keyDown(kBackspace));
    EXPECT_EQ(enterFrames, 1);
    EXPECT_EQ(wheel, c.wheel);
    if (c.x) {
      EXPECT_EQ(input.nextFrame().pointer->x, *c.x);
    }
    EXPECT_LT(taken, static_cast<std::size_t>(kFlood));  // the queue still has a bound
  }
}

}  // namespace
}  // namespace vesk
