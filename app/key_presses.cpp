/*
 * Scans the frame's presses for one key, leaving repeats out unless the caller asks.
 */
#include "app/key_presses.h"

namespace vesk {

bool keyPressedIn(const std::vector<KeyPress>& presses, int key, bool withRepeats) {
  for (const KeyPress& press : presses)
    if (press.key == key && (withRepeats || !press.repeat)) return true;
  return false;
}

}  // namespace vesk
