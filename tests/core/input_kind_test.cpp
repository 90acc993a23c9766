/*
 * Checks the texts that name an input kind, in both directions, and the recognition of image files
 * by extension.
 */
#include "core/input_kind.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(InputKind, IdentifiersAndTheirParsing) {
  struct Case { const char* text; bool ok; InputKind kind; };
  for (const Case& c : {Case{"images", true, InputKind::Images}, Case{"video", true, InputKind::Video},
                        Case{"360", true, InputKind::Video360}, Case{"video360", true, InputKind::Video360},
                        Case{"fisheye", true, InputKind::DualFisheye}, Case{"photos360", true, InputKind::Photos360},
                        Case{"scan", true, InputKind::Scan}, Case{"Video", false, InputKind::Scan},
                        Case{"", false, InputKind::Scan}}) {
    SCOPED_TRACE(c.text);
    // A refused text must hand back Scan, the value set here, so a parser that stored some other
    // kind before failing would be caught.
    InputKind kind = InputKind::Scan;
    EXPECT_EQ(parseInputKind(c.text, kind), c.ok);
    EXPECT_EQ(kind, c.kind);
  }
  // Each of the six values must survive the trip to its identifier and back.
  for (int value = 0; value <= 5; ++value) {
    InputKind back = InputKind::Images;
    EXPECT_TRUE(parseInputKind(inputKindId(static_cast<InputKind>(value)), back));
    EXPECT_EQ(static_cast<int>(back), value);
  }
  // A value outside the enum still gets a usable identifier.
  EXPECT_EQ(inputKindId(static_cast<InputKind>(42)), "images");
}

TEST(InputKind, ImageFilesByTheirExtension) {
  struct Case { const char* path; bool image; };
  // Only the last extension of the last path component counts, in any case: dir.png/clip.mp4 is
  // judged by .mp4, and .png alone is a name without an extension.
  for (const Case& c : {Case{"a.jpg", true}, Case{"/d/B.JPEG", true}, Case{"x.HeIf", true}, Case{"dir.png/clip.mp4", false},
                        Case{"a.tiff", true}, Case{"noext", false}, Case{".png", false}, Case{"a.jpg.txt", false},
                        Case{"C:\\shots\\a.webp", true}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isImageFile(c.path), c.image);
  }
}

}  // namespace
}  // namespace vesk
