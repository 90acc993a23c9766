/*
 * Holds two pictures as byte arrays compiled into the program and finds one by its exact name.
 */
#include "app/embedded_images.h"

#include <cstring>

namespace vesk {
namespace {

const unsigned char kAppMark[] = {
#include "app/AppMark.png.inc"
};
const unsigned char kHomeBackground[] = {
#include "app/HomeBackground.jpg.inc"
};

}  // namespace

// sizeof gives the byte count only where the arrays themselves are visible, so the table stays
// beside them.
const EmbeddedImage kEmbeddedImages[] = {
    {"AppMark.png", kAppMark, sizeof kAppMark},
    {"HomeBackground.jpg", kHomeBackground, sizeof kHomeBackground},
    {nullptr, nullptr, 0},
};

const EmbeddedImage* findEmbeddedImage(const char* name) {
  if (!name) return nullptr;
  for (const EmbeddedImage* row = kEmbeddedImages; row->name; ++row)
    if (std::strcmp(row->name, name) == 0) return row;
  return nullptr;
}

}  // namespace vesk
