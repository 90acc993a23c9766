#include "app/input_queue.h"

#include <bitset>

namespace vesk {

namespace {

constexpr std::size_t kMaxEvents = 4096;  // far beyond what a hand makes between two frames

}  // namespace

bool keyPressedIn(const std::vector<KeyPress>& presses, int key, bool withRepeats) {
  for (const KeyPress& press : presses)
    if (press.key == key && (withRepeats || !press.repeat)) return true;
  return false;
}

void InputQueue::push(const Event& event) {
  // Moves between two other events only need their last place, and wheel turns add up.
  if (!events_.empty() && events_.back().kind == event.kind) {
    Event& last = events_.back();
    if (event.kind == Kind::Move) {
      last = event;
      return;
    }
    if (event.kind == Kind::Wheel) {
      last.x += event.x;
      last.y += event.y;
      return;
    }
  }
  if (events_.size() < kMaxEvents) events_.push_back(event);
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
  // key that typed nothing (Backspace, an arrow) in the same frame.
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
        lastWasPress = e.action != 0;
        break;
      case Kind::Character:
        break;
    }
    events_.pop_front();
  }
  frame.pointer = pointer_;
  return frame;
}

}  // namespace vesk
