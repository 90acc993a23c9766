#pragma once

#include <vector>

namespace vesk {

// A key press from the window's key callback; repeat when the key was held down.
struct KeyPress {
  int key = 0, mods = 0;
  bool repeat = false;
};

// Whether the key was pressed; a held key's repeats count only where asked (moving through a
// list), so a held key does not flip a setting at the repeat rate.
bool keyPressedIn(const std::vector<KeyPress>& presses, int key, bool withRepeats);

}  // namespace vesk
