#include "app/input_queue.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <bitset>

namespace vesk {

namespace {

constexpr std::size_t kMaxEvents = 4096;  // far beyond what a hand makes between two frames

// Shift, Ctrl, Alt and Super, left and right.
bool isModifier(int key) { return key >= GLFW_KEY_LEFT_SHIFT && key <= GLFW_KEY_RIGHT_SUPER; }

// Held at the end of a frame, Ctrl makes Dear ImGui's text fields drop all of the frame's text
// (it reads Ctrl+letter as a shortcut), and Super does on a Mac.
bool dropsText(int key) {
  return key == GLFW_KEY_LEFT_CONTROL || key == GLFW_KEY_RIGHT_CONTROL ||
         key == GLFW_KEY_LEFT_SUPER || key == GLFW_KEY_RIGHT_SUPER;
}

}  // namespace

bool keyPressedIn(const std::vector<KeyPress>& presses, int key, bool withRepeats) {
  for (const KeyPress& press : presses)
    if (press.key == key && (withRepeats || !press.repeat)) return true;
  return false;
}

void InputQueue::push(const Event& event) {
  // A run of moves and wheel turns goes to one frame whole (only its start can end a frame), so
  // it needs only its last place and its turns added up: one of each, in either order.
  const auto inRun = [](const Event& e) { return e.kind == Kind::Move || e.kind == Kind::Wheel; };
  if (inRun(event)) {
    for (auto last = events_.rbegin(); last != events_.rend() && inRun(*last); ++last) {
      if (last->kind != event.kind) continue;
      if (event.kind == Kind::Move) {
        *last = event;
      } else {
        last->x += event.x;
        last->y += event.y;
      }
      return;
    }
  }
  // Once a stall has filled the queue, only presses, releases and the pointer leaving go in, so
  // no button, key or hover stays on; moves, turns, repeats and text are dropped.
  const bool kept = event.kind == Kind::Button || event.kind == Kind::Leave ||
                    (event.kind == Kind::Key && event.action != 2);
  if (events_.size() < kMaxEvents || kept) events_.push_back(event);
}

void InputQueue::pointerMoved(float x, float y) { push({Kind::Move, 0, 0, 0, x, y}); }

void InputQueue::pointerLeft() { push({Kind::Leave}); }

void InputQueue::button(int button, bool down) {
  if (button >= 0 && button < kButtons) push({Kind::Button, button, down ? 1 : 0});
}

void InputQueue::key(int key, int action, int mods) {
  if (key >= 0 && key < kKeys && action >= 0 && action <= 2) push({Kind::Key, key, action, mods});
}

void InputQueue::character(unsigned codepoint) {
  push({Kind::Character, static_cast<int>(codepoint)});
}

void InputQueue::wheel(float dx, float dy) { push({Kind::Wheel, 0, 0, 0, dx, dy}); }

bool InputQueue::buttonDown(int button) const {
  return button >= 0 && button < kButtons && buttons_[static_cast<std::size_t>(button)];
}

bool InputQueue::keyDown(int key) const {
  return key >= 0 && key < kKeys && keys_[static_cast<std::size_t>(key)];
}

FrameInput InputQueue::nextFrame() {
  FrameInput frame;
  std::bitset<kButtons> buttonsChanged;
  std::bitset<kKeys> keysChanged;
  // Dear ImGui's text fields take a frame's typed text before its keys: text may not follow a
  // key that typed nothing (Backspace, an arrow) in the same frame. A modifier is no such key:
  // text after it is read with it held, as it was typed.
  bool lastWasPress = false, untypedPress = false;
  while (!events_.empty()) {
    const Event& e = events_.front();
    if (e.kind == Kind::Character) {
      if (buttonsChanged.any() || untypedPress) break;
      frame.characters.push_back(static_cast<unsigned>(e.code));
      lastWasPress = false;
      events_.pop_front();
      continue;
    }
    if ((e.kind == Kind::Move || e.kind == Kind::Leave || e.kind == Kind::Wheel) &&
        buttonsChanged.any())
      break;
    if (e.kind == Kind::Button && buttonsChanged.test(static_cast<std::size_t>(e.code))) break;
    if (e.kind == Kind::Key && e.action != 2 && keysChanged.test(static_cast<std::size_t>(e.code)))
      break;
    // Held at the frame's end, Ctrl would drop the text before it. GLFW types nothing while Ctrl
    // is held, so the next frame loses nothing by taking the press.
    if (e.kind == Kind::Key && e.action == 1 && dropsText(e.code) && !frame.characters.empty())
      break;
    if (lastWasPress) untypedPress = true;
    lastWasPress = false;
    switch (e.kind) {
      case Kind::Move:
        pointer_ = PointerPosition{e.x, e.y, true};
        break;
      case Kind::Leave:
        if (pointer_) pointer_->inside = false;
        break;
      case Kind::Wheel:
        frame.wheelX += e.x;
        frame.wheelY += e.y;
        break;
      case Kind::Button:
        buttons_[static_cast<std::size_t>(e.code)] = e.action == 1;
        buttonsChanged.set(static_cast<std::size_t>(e.code));
        break;
      case Kind::Key:
        if (e.action != 0) frame.presses.push_back({e.code, e.mods, e.action == 2});
        if (e.action != 2) {
          keys_[static_cast<std::size_t>(e.code)] = e.action == 1;
          keysChanged.set(static_cast<std::size_t>(e.code));
        }
        lastWasPress = e.action != 0 && !isModifier(e.code);
        break;
      case Kind::Character:
        break;
    }
    events_.pop_front();
  }
  frame.pointer = pointer_;
  return frame;
}

void applyFrameInput(const FrameInput& frame, const InputQueue& input, ImGuiIO& io) {
  if (frame.pointer && frame.pointer->inside) io.MousePos = {frame.pointer->x, frame.pointer->y};
  for (int b = 0; b < IM_ARRAYSIZE(io.MouseDown); ++b) io.MouseDown[b] = input.buttonDown(b);
  for (int k = 0; k < IM_ARRAYSIZE(io.KeysDown); ++k) io.KeysDown[k] = input.keyDown(k);
  io.KeyCtrl = input.keyDown(GLFW_KEY_LEFT_CONTROL) || input.keyDown(GLFW_KEY_RIGHT_CONTROL);
  io.KeyShift = input.keyDown(GLFW_KEY_LEFT_SHIFT) || input.keyDown(GLFW_KEY_RIGHT_SHIFT);
  io.KeyAlt = input.keyDown(GLFW_KEY_LEFT_ALT) || input.keyDown(GLFW_KEY_RIGHT_ALT);
  io.KeySuper = input.keyDown(GLFW_KEY_LEFT_SUPER) || input.keyDown(GLFW_KEY_RIGHT_SUPER);
  for (unsigned c : frame.characters) io.AddInputCharacter(c);
  io.MouseWheel += frame.wheelY;
  io.MouseWheelH += frame.wheelX;
}

}  // namespace vesk
