#pragma once

#include <cstddef>

namespace vesk {

// One picture built into the program.
struct EmbeddedImage {
  const char* name;
  const unsigned char* bytes;
  std::size_t size;
};

// "AppMark.png" and "HomeBackground.jpg", ended by a row whose name is null.
extern const EmbeddedImage kEmbeddedImages[];

// The first row of that exact name; null when there is none.
const EmbeddedImage* findEmbeddedImage(const char* name);

}  // namespace vesk
