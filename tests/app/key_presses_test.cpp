/*
 * Checks that looking up a key in a list of presses ignores repeats unless the caller asks for
 * them.
 */
#include "app/key_presses.h"

#include <gtest/gtest.h>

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
  // The last case looks for kLeft where only kE was pressed: accepting repeats must not loosen the
  // match on the key.
  for (const Case& c : {Case{&held, kE, false, false}, Case{&held, kLeft, true, true},
                        Case{&pressed, kE, false, true}, Case{&pressed, kLeft, true, false}}) {
    SCOPED_TRACE(testing::Message() << c.key << " repeats " << c.withRepeats);
    EXPECT_EQ(keyPressedIn(*c.presses, c.key, c.withRepeats), c.expected);
  }
}

}  // namespace
}  // namespace vesk
