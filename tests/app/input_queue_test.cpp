#include "app/input_queue.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vesk
