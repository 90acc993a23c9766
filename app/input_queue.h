#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

struct ImGuiIO;

namespace vesk {

// A key press from the window's key callback; repeat when the key was held down.
struct KeyPress {
  int key = 0, mods = 0;
  bool repeat = false;
};

// Whether the key was pressed; a held key's repeats count only where asked (moving through a
// list), so a held key does not flip a setting at the repeat rate.
bool keyPressedIn(const std::vector<KeyPress>& presses, int key, bool withRepeats);

struct PointerPosition {
  float x = 0, y = 0;
  bool inside = true;  // false once the pointer has left the window
};

// What one frame of the interface sees of the input: the pointer, buttons and keys as they were
// at the last event the frame takes, and what happened up to that event.
struct FrameInput {
  std::optional<PointerPosition> pointer;  // nothing until the window has heard where it is
  std::vector<KeyPress> presses;
  std::vector<unsigned> characters;  // typed text, in order
  float wheelX = 0, wheelY = 0;
};

// The window's input, kept in order until a frame has seen it. This Dear ImGui reads the
// pointer and the keys once a frame, so a click whose pointer moved on before the next frame was
// seen somewhere else, and a key pressed and released between two frames not at all. A frame
// takes events up to the first one it could not tell apart from an earlier one (a second change
// of a button or key it saw change, or a pointer move after a button changed) or that would
// spoil its text (text after a key that typed nothing, which a text field reads first; a Ctrl
// press, which drops it). So every press and release reaches a frame, where it happened, however
// long a frame takes; a stall that fills the queue costs pointer moves, wheel turns, repeats and
// text, never a press or release. Main thread only.
class InputQueue {
 public:
  static constexpr int kButtons = 8;  // GLFW's mouse buttons
  static constexpr int kKeys = 512;   // Dear ImGui's key table; GLFW's codes are below it

  void pointerMoved(float x, float y);
  void pointerLeft();
  void button(int button, bool down);
  // A GLFW key action: 0 release, 1 press, 2 repeat.
  void key(int key, int action, int mods);
  void character(unsigned codepoint);
  void wheel(float dx, float dy);

  // Takes the next frame's events; the state below is then as that frame sees it.
  FrameInput nextFrame();
  // Events wait for a later frame: the loop should draw again without waiting for input.
  bool pending() const { return !events_.empty(); }

  bool buttonDown(int button) const;
  bool keyDown(int key) const;

 private:
  enum class Kind { Move, Leave, Button, Key, Character, Wheel };
  struct Event {
    Kind kind = Kind::Move;
    int code = 0;    // button, key or character
    int action = 0;  // button: 1 down; key: GLFW's action
    int mods = 0;
    float x = 0, y = 0;  // pointer, or wheel offsets
  };
  void push(const Event& event);

  std::deque<Event> events_;
  std::optional<PointerPosition> pointer_;
  std::array<bool, kButtons> buttons_{};
  std::array<bool, kKeys> keys_{};
};

// Hands Dear ImGui a frame's text and wheel, and the pointer, buttons and keys as that frame
// sees them; after the back end's new frame, which read them as they are now.
void applyFrameInput(const FrameInput& frame, const InputQueue& input, ImGuiIO& io);

}  // namespace vesk
