/*
 * Tests reading, writing, turning and refusing pictures, and the zlib helpers beside them. Inputs
 * come from the project's own writers, from blocks and chunks put together by hand, from ffmpeg
 * where it is installed, and from stored damaged files. The readers answer with an optional and
 * the writers with a bool, while imageRefusalText gives the reason as a sentence, empty when there
 * is nothing to object to. Tests that need files get a fresh folder from the ImageFiles fixture,
 * removed again at the end. Small pictures with known colours show a swapped channel, a wrong row
 * or a lost byte as a changed number.
 */
#include "files/image_io.h"

#include "tests/support/hostile.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace vesk::gs {
namespace {

namespace fs = std::filesystem;

class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep runs at the same time out of one another's folder.
    dir_ = fs::temp_directory_path() /
           ("vesk-image-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// The shell looks the tool up and its exit status is the answer; the output is thrown away.
bool haveTool(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// What ffprobe says of the file's first stream: "width,height,pix_fmt".
std::string probe(const std::string& file) {
  const std::string command = "ffprobe -v error -select_streams v:0 -show_entries "
                              "stream=width,height,pix_fmt -of csv=p=0 '" + file + "'";
  std::string out;
  // If the command cannot be started, the result stays empty and the comparison in the caller
  // fails.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

RGB8Image filled(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RGB8Image image{width, height, {}};
  for (int i = 0; i < width * height; ++i) image.pixels.insert(image.pixels.end(), {r, g, b});
  return image;
}

// 16 × 8, left half red, right half blue: sharp enough to survive JPEG.
RGB8Image halves() {
  RGB8Image image = filled(16, 8, 0, 0, 0);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) {
      // Rows follow one another without padding, three bytes a pixel: pixel (8, 1) starts at (16 +
      // 8) * 3 = 72.
      std::uint8_t* p = image.pixels.data() + (y * 16 + x) * 3;
      if (x < 8) p[0] = 255; else p[2] = 255;
    }
  return image;
}

// A JPEG with an EXIF block holding the given directory entries (tag, 16-bit value) put right
// after its start-of-image marker.
std::vector<std::uint8_t> withExif(const std::vector<std::uint8_t>& jpeg,
                                   std::vector<std::pair<std::uint16_t, std::uint16_t>> entries,
                                   bool bigEndian, std::uint32_t ifdOffset = 8) {
  std::vector<std::uint8_t> tiff;
  // Writes in the byte order under test: 0x0112 becomes 01 12 in big-endian and 12 01 in
  // little-endian order.
  auto u16 = [&](std::uint16_t v) {
    if (bigEndian) tiff.insert(tiff.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
    else tiff.insert(tiff.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
  };
  // Splits into two halves and lets u16 order the bytes within them, so both levels follow the
  // same byte order.
  auto u32 = [&](std::uint32_t v) {
    if (bigEndian) { u16(std::uint16_t(v >> 16)); u16(std::uint16_t(v)); }
    else { u16(std::uint16_t(v)); u16(std::uint16_t(v >> 16)); }
  };
  // The two letters tell a reader which byte order the rest of the block uses.
  tiff.insert(tiff.end(), bigEndian ? std::initializer_list<std::uint8_t>{'M', 'M'}
                                    : std::initializer_list<std::uint8_t>{'I', 'I'});
  u16(42);
  // The directory normally starts at 8, right after the 2 + 2 + 4 bytes of this header. A larger
  // value points elsewhere without moving the directory itself.
  u32(ifdOffset);
  u16(static_cast<std::uint16_t>(entries.size()));
  // An entry takes 12 bytes: tag, type, count and a 4-byte value field. A 16-bit value sits in the
  // first two bytes of that field in either byte order, so the zeros come after it.
  for (const auto& [tag, value] : entries) {
    u16(tag);
    u16(3);  // SHORT
    u32(1);
    u16(value);
    u16(0);
  }
  // An offset of zero ends the chain: there is no second directory.
  u32(0);
  // The segment length counts its own two bytes and the six of the Exif label, but not the marker.
  // With one entry the TIFF part has 8 + 2 + 12 + 4 = 26 bytes, so the length is 34.
  const std::size_t length = 2 + 6 + tiff.size();
  // The first two bytes are the start-of-image marker, which must stay in front; jpeg must hold at
  // least those.
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), {0xFF, 0xE1, std::uint8_t(length >> 8), std::uint8_t(length)});
  out.insert(out.end(), {'E', 'x', 'i', 'f', 0, 0});
  out.insert(out.end(), tiff.begin(), tiff.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

void writeBytes(const std::string& file, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(ImageFiles, ExifOrientationOfHandBuiltBlocks) {
  const std::vector<std::uint8_t> jpeg = encodeJpeg(halves(), 90);
  ASSERT_FALSE(jpeg.empty());
  std::vector<std::uint8_t> png;
  ASSERT_TRUE(writePng(path("plain.png"), halves()));
  png = readFileBytes(path("plain.png"));
  // An XMP APP1 first: passed over, the EXIF one after it is read.
  std::vector<std::uint8_t> xmpFirst = withExif(jpeg, {{0x0112, 8}}, false);
  const std::string xmp = "http://ns.adobe.com/xap/1.0/";
  // The length covers its own two bytes, the 28 of the text and the closing zero, 31 in all. It
  // fits in one byte, so the high byte can be a plain 0.
  std::vector<std::uint8_t> xmpSegment{0xFF, 0xE1, 0, std::uint8_t(xmp.size() + 3)};
  xmpSegment.insert(xmpSegment.end(), xmp.begin(), xmp.end());
  xmpSegment.push_back(0);
  // Position 2 lies just behind the start marker, which puts this segment ahead of the EXIF one.
  xmpFirst.insert(xmpFirst.begin() + 2, xmpSegment.begin(), xmpSegment.end());
  std::vector<std::uint8_t> cut = withExif(jpeg, {{0x0112, 6}}, false);
  // The EXIF segment would end at 2 + 2 + 34 = 38, so 20 bytes leave it unfinished.
  cut.resize(20);  // the EXIF segment runs past the end

  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    int orientation;
  };
  // Only a value from 1 to 8 in tag 0x0112 counts; the rest falls back to 1, upright. The 6 stored
  // under 0x010F must not be taken for an orientation, and the offset 4000000000 is beyond a
  // signed 32-bit number, so careless arithmetic would show.
  const Case cases[] = {
      {"little-endian 6", withExif(jpeg, {{0x0112, 6}}, false), 6},
      {"big-endian 6", withExif(jpeg, {{0x0112, 6}}, true), 6},
      {"after another tag", withExif(jpeg, {{0x010F, 2}, {0x0112, 3}}, true), 3},
      {"value 0", withExif(jpeg, {{0x0112, 0}}, false), 1},
      {"value 9", withExif(jpeg, {{0x0112, 9}}, false), 1},
      {"no orientation tag", withExif(jpeg, {{0x010F, 6}}, false), 1},
      {"directory outside the block", withExif(jpeg, {{0x0112, 6}}, false, 4000000000u), 1},
      {"XMP block first", xmpFirst, 8},
      {"segment past the end", cut, 1},
      {"no EXIF", jpeg, 1},
      {"PNG", png, 1},
      {"too short", {0xFF, 0xD8}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exifOrientation(c.bytes), c.orientation);
  }
}

TEST_F(ImageFiles, RotatedJpegReadsUprightWithSidesSwapped) {
  // Orientation 6 asks for a quarter turn clockwise on display, so the stored 16 x 8 becomes 8 x
  // 16.
  writeBytes(path("turned.jpg"), withExif(encodeJpeg(halves(), 100), {{0x0112, 6}}, false));

  const std::optional<RGB8Image> upright = readImage(path("turned.jpg"), true);
  ASSERT_TRUE(upright);
  ASSERT_EQ(upright->width, 8);
  ASSERT_EQ(upright->height, 16);
  // Turned clockwise: the former left (red) half is now on top.
  EXPECT_GT(upright->pixels[0], 200);
  EXPECT_LT(upright->pixels[2], 60);
  // First pixel of the last of 16 rows, now 8 pixels wide; it comes from the former right half,
  // which is blue.
  const std::uint8_t* bottom = upright->pixels.data() + (15 * 8) * 3;
  EXPECT_LT(bottom[0], 60);
  EXPECT_GT(bottom[2], 200);

  // With false the picture is returned as stored, red half on the left, and its sides are not
  // swapped.
  const std::optional<RGB8Image> stored = readImage(path("turned.jpg"), false);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->width, 16);
  EXPECT_EQ(stored->height, 8);

  int width = 0, height = 0;
  // imageSize has to agree with the turned picture, or a caller that plans by it would get the
  // sides the wrong way round.
  ASSERT_TRUE(imageSize(path("turned.jpg"), width, height));
  EXPECT_EQ(width, 8);
  EXPECT_EQ(height, 16);
  if (haveTool("ffprobe")) {
    // ffprobe gives the stored size, which shows that the file itself still lies on its side.
    EXPECT_EQ(probe(path("turned.jpg")), "16,8,yuvj444p");
  }
}

TEST(ApplyOrientation, MovesEveryPixelAsTheValueSays) {
  // 3 × 2 source, red channel numbering the pixels: row 0 is 1 2 3, row 1 is 11 12 13.
  RGB8Image source{3, 2, {}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      source.pixels.insert(source.pixels.end(), {std::uint8_t(10 * y + x + 1), 0, 7});
  struct Case {
    int orientation;
    int width;
    std::vector<int> reds;
  };
  // For 6, the source's first column read upwards, 11 then 1, becomes the first row: a quarter
  // turn clockwise. Values 5 to 8 swap the sides, so the width is 2; 0 and 9 lie outside the range
  // and change nothing.
  const Case cases[] = {
      {1, 3, {1, 2, 3, 11, 12, 13}},  {2, 3, {3, 2, 1, 13, 12, 11}},
      {3, 3, {13, 12, 11, 3, 2, 1}},  {4, 3, {11, 12, 13, 1, 2, 3}},
      {5, 2, {1, 11, 2, 12, 3, 13}},  {6, 2, {11, 1, 12, 2, 13, 3}},
      {7, 2, {13, 3, 12, 2, 11, 1}},  {8, 2, {3, 13, 2, 12, 1, 11}},
      {0, 3, {1, 2, 3, 11, 12, 13}},  {9, 3, {1, 2, 3, 11, 12, 13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    const RGB8Image out = applyOrientation(source, c.orientation);
    EXPECT_EQ(out.width, c.width);
    // Six pixels in total, so a width of 2 means a height of 3.
    EXPECT_EQ(out.height, 6 / c.width);
    ASSERT_EQ(out.pixels.size(), 18u);
    std::vector<int> reds;
    for (std::size_t i = 0; i < 6; ++i) {
      reds.push_back(out.pixels[3 * i]);
      // Blue is 7 throughout the source, so another value here means that a pixel's channels were
      // torn apart.
      EXPECT_EQ(out.pixels[3 * i + 2], 7);
    }
    EXPECT_EQ(reds, c.reds);
  }
}

TEST_F(ImageFiles, DecodesWhatFfmpegWrites) {
  if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  struct Case {
    std::string file, pixelFormat;
    int tolerance;
  };
  // The margin is 0 for lossless 8-bit files, 2 for the way through 16 bits and 4 for JPEG.
  for (const Case& c : {Case{"rgb.png", "rgb24", 0}, Case{"rgba.png", "rgba", 0},
                        Case{"deep.png", "rgb48be", 2}, Case{"plain.bmp", "bgr24", 0},
                        Case{"photo.jpg", "yuvj444p", 4}}) {
    SCOPED_TRACE(c.file);
    // Paints one flat colour with an alpha of 128. Blended over black, red would come out near 51
    // * 128 / 255 = 26, so reading 51 proves that alpha was left out.
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i color=s=8x4 -vf format=rgba,geq=r=51:g=102:b=153:a=128 "
        "-frames:v 1 -q:v 1 -pix_fmt " + c.pixelFormat + " '" + path(c.file) + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::optional<RGB8Image> image = readImage(path(c.file), true);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 8);
    EXPECT_EQ(image->height, 4);
    ASSERT_EQ(image->pixels.size(), 8u * 4u * 3u);
    // Alpha is dropped, not composited; 16-bit samples narrowed.
    EXPECT_NEAR(image->pixels[0], 51, c.tolerance);
    EXPECT_NEAR(image->pixels[1], 102, c.tolerance);
    EXPECT_NEAR(image->pixels[2], 153, c.tolerance);
  }
  // Reads files the loop left in the folder, so it has to come after it. Alpha survives in this
  // reader, and a file without alpha reads as fully opaque.
  const std::optional<RGBA8Image> rgba = readRGBA8(path("rgba.png"));
  ASSERT_TRUE(rgba);
  EXPECT_EQ(rgba->pixels[3], 128);
  const std::optional<RGBA8Image> opaque = readRGBA8(path("rgb.png"));
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->pixels[3], 255);
  const std::optional<Gray16Image> wide = readGray16(path("rgb.png"));
  ASSERT_TRUE(wide);
  // One grey sample a pixel, 8 * 4 = 32, even though the file holds three 8-bit channels.
  EXPECT_EQ(wide->samples.size(), 32u);
}

TEST_F(ImageFiles, WrittenFilesReadBackAndFfprobeAgrees) {
  const bool ffprobe = haveTool("ffprobe");
  RGB8Image rgb = filled(5, 3, 10, 20, 30);
  // Raises the red of pixel 7, which is column 2 of row 1, so that a shifted row or a swapped
  // channel cannot go unseen in an otherwise flat picture.
  rgb.pixels[3 * 7] = 250;
  ASSERT_TRUE(writePng(path("rgb.png"), rgb));
  const std::optional<RGB8Image> rgbBack = readImage(path("rgb.png"), true);
  ASSERT_TRUE(rgbBack);
  EXPECT_EQ(rgbBack->pixels, rgb.pixels);

  std::vector<std::uint8_t> rgba(5 * 3 * 4, 90);
  // A fully transparent pixel whose colour is 90: the colour must come back too, not be cleared
  // because it cannot be seen.
  rgba[3] = 0;
  ASSERT_TRUE(writePngRgba(path("rgba.png"), 5, 3, rgba.data()));
  const std::optional<RGBA8Image> rgbaBack = readRGBA8(path("rgba.png"));
  ASSERT_TRUE(rgbaBack);
  EXPECT_EQ(rgbaBack->pixels, rgba);

  Gray8Image gray{5, 3, std::vector<std::uint8_t>(15, 0)};
  // Fifteen different greys, the last 14 * 17 = 238, which still fits in a byte.
  for (int i = 0; i < 15; ++i) gray.pixels[i] = std::uint8_t(i * 17);
  ASSERT_TRUE(writePngGray8(path("gray.png"), gray));
  const std::optional<Gray8Image> grayBack = readGray8(path("gray.png"));
  ASSERT_TRUE(grayBack);
  EXPECT_EQ(grayBack->pixels, gray.pixels);

  Gray16Image deep{5, 3, std::vector<std::uint16_t>(15, 0)};
  // 4369 is 0x1111, so i = 1 gives 0x1112: high and low byte differ, and a swap of the two or a
  // fall to 8 bits would be noticed. The largest value, 14 * 4369 = 61166, fits in 16 bits.
  for (int i = 0; i < 15; ++i) deep.samples[i] = std::uint16_t(i * 4369 + (i & 1));
  ASSERT_TRUE(writePng16(path("deep.png"), deep));
  const std::optional<Gray16Image> deepBack = readGray16(path("deep.png"));
  ASSERT_TRUE(deepBack);
  EXPECT_EQ(deepBack->samples, deep.samples);

  ASSERT_TRUE(writeJpeg(path("photo.jpg"), halves(), 80));
  const std::optional<RGB8Image> photo = readImage(path("photo.jpg"), true);
  ASSERT_TRUE(photo);
  EXPECT_EQ(photo->width, 16);

  // Stands after the round trips, so these are checked even without ffprobe; only the second
  // opinion is skipped.
  if (!ffprobe) GTEST_SKIP() << "ffprobe is not installed";
  EXPECT_EQ(probe(path("rgb.png")), "5,3,rgb24");
  EXPECT_EQ(probe(path("rgba.png")), "5,3,rgba");
  EXPECT_EQ(probe(path("gray.png")), "5,3,gray");
  EXPECT_EQ(probe(path("deep.png")), "5,3,gray16be");
  // Quality 80 stores colour at half resolution in both directions, where the turned picture
  // written at quality 100 kept it whole.
  EXPECT_EQ(probe(path("photo.jpg")), "16,8,yuvj420p");
}

TEST_F(ImageFiles, Png16LayoutAndChecksums) {
  ASSERT_TRUE(writePng16(path("one.png"), Gray16Image{1, 1, {0x0102}}));
  const std::vector<std::uint8_t> file = readFileBytes(path("one.png"));
  // The 8-byte signature, then the length 13 and type of the header chunk, a width and height of
  // 1, a depth of 16 bits and colour type 0 for grey: 29 bytes.
  const std::vector<std::uint8_t> head{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A,
                                       0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                       0, 0, 0, 1, 0, 0, 0, 1, 16, 0, 0, 0, 0};
  // Makes sure that two more chunks of at least 12 bytes fit behind the header before the fixed
  // positions below are read.
  ASSERT_GT(file.size(), head.size() + 12 + 12);
  EXPECT_EQ(std::vector<std::uint8_t>(file.begin(), file.begin() + head.size()), head);
  // The IEND chunk with its well-known CRC ends the file.
  const std::vector<std::uint8_t> end{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  EXPECT_EQ(std::vector<std::uint8_t>(file.end() - 12, file.end()), end);
  // The IDAT chunk holds the one filtered row, 00 01 02.
  const std::size_t idat = 8 + 25;
  // PNG stores numbers with the high byte first.
  const std::uint32_t length = (file[idat] << 24) | (file[idat + 1] << 16) |
                               (file[idat + 2] << 8) | file[idat + 3];
  ASSERT_EQ(std::string(file.begin() + idat + 4, file.begin() + idat + 8), "IDAT");
  // A chunk has 12 bytes around its data: length, type and checksum. Without this check a wrong
  // length would lead the decompressor past the end of the file.
  ASSERT_LE(idat + 12 + length, file.size());
  // The leading 0 says that the row is unfiltered; the sample 0x0102 follows high byte first.
  EXPECT_EQ(zlibDecompress(file.data() + idat + 8, static_cast<int>(length)),
            (std::vector<std::uint8_t>{0, 1, 2}));
}

TEST_F(ImageFiles, WritersRefuseWhatTheyCannotWrite) {
  // 4 x 4 needs 16 samples and 15 are given, so writing by the stated size would read past the
  // vector.
  EXPECT_FALSE(writePngGray8(path("short.png"), Gray8Image{4, 4, std::vector<std::uint8_t>(15)}));
  EXPECT_FALSE(writePng16(path("short16.png"), Gray16Image{4, 4, std::vector<std::uint16_t>(15)}));
  EXPECT_FALSE(writePng(path("empty.png"), RGB8Image{}));
  // A refusal leaves no empty or half-written file behind.
  EXPECT_FALSE(fs::exists(path("short.png")));
  EXPECT_FALSE(fs::exists(path("short16.png")));
  EXPECT_FALSE(fs::exists(path("empty.png")));
  // The writers do not create a missing folder; they report false.
  const std::string noFolder = path("missing/out");
  EXPECT_FALSE(writePng(noFolder + ".png", filled(2, 2, 1, 2, 3)));
  EXPECT_FALSE(writeJpeg(noFolder + ".jpg", filled(2, 2, 1, 2, 3), 90));
  EXPECT_FALSE(writePng16(noFolder + "16.png", Gray16Image{1, 1, {7}}));
  EXPECT_TRUE(encodeJpeg(RGB8Image{}, 90).empty());
}

TEST_F(ImageFiles, JpegQualityIsClampedAndFileMatchesMemory) {
  const RGB8Image image = halves();
  EXPECT_EQ(encodeJpeg(image, 0), encodeJpeg(image, 1));
  EXPECT_EQ(encodeJpeg(image, 150), encodeJpeg(image, 100));
  // Proves that quality has an effect, without which the two equalities above would say nothing.
  EXPECT_NE(encodeJpeg(image, 1), encodeJpeg(image, 100));
  // -5 is raised to 1 on the way to a file as well, and the file holds the same bytes as the
  // encoding in memory.
  ASSERT_TRUE(writeJpeg(path("q.jpg"), image, -5));
  EXPECT_EQ(readFileBytes(path("q.jpg")), encodeJpeg(image, 1));
}

TEST_F(ImageFiles, UnreadableInputsGiveNothing) {
  writeBytes(path("empty.png"), {});
  writeBytes(path("junk.png"), {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  // A missing file, an empty one and one of no known format look the same to the caller: no
  // picture, and no exception.
  for (const std::string& file : {path("absent.png"), path("empty.png"), path("junk.png")}) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(readImage(file, true));
    EXPECT_FALSE(readGray8(file));
    EXPECT_FALSE(readRGBA8(file));
    EXPECT_FALSE(readGray16(file));
    int width = -1, height = -1;
    EXPECT_FALSE(imageSize(file, width, height));
  }
  EXPECT_TRUE(readFileBytes(path("absent.png")).empty());
  // An empty file and a missing one give the same empty result, so this function cannot tell them
  // apart.
  EXPECT_TRUE(readFileBytes(path("empty.png")).empty());
  EXPECT_EQ(readFileBytes(path("junk.png")).size(), 12u);
  EXPECT_FALSE(decodeImage(nullptr, 0));
  // A JPEG cut short inside its data decodes as nothing or as the right size, never past it.
  std::vector<std::uint8_t> jpeg = encodeJpeg(halves(), 90);
  jpeg.resize(jpeg.size() / 3);
  const std::optional<RGB8Image> cut = decodeImage(jpeg.data(), static_cast<int>(jpeg.size()));
  // Either outcome is accepted; what matters is that a picture returned has room for its full 16 x
  // 8 pixels.
  if (cut) {
    EXPECT_EQ(cut->pixels.size(), 16u * 8u * 3u);
  }
}

TEST_F(ImageFiles, HostilePicturesAreRefusedFromTheirHeader) {
  struct Case {
    const char* fixture;
    const char* sentence;
  };
  // The sentences begin with the file's own name. The huge frame would be 46000 * 46000 = 2116
  // megapixels, over ten times the limit.
  for (const Case& c : {
           Case{"image-jpeg-dht", "image-jpeg-dht is a JPEG whose header runs past the end of the file."},
           Case{"crafted-jpeg-dht-4080", "crafted-jpeg-dht-4080 is a JPEG with damaged Huffman tables."},
           // stb skips bytes that are no marker and goes on reading tables past them
           Case{"fuzz-jpeg-dht-after-junk",
                "fuzz-jpeg-dht-after-junk is a JPEG whose header runs past the end of the file."},
           Case{"image-png-idat-oom", "image-png-idat-oom is a PNG whose chunk runs past the end of the file."},
           // cut after the IDAT's length and type: stb set aside the 1.5 GB the length asks for
           Case{"fuzz-png-idat-cut-1500mb",
                "fuzz-png-idat-cut-1500mb is a PNG whose chunk runs past the end of the file."},
           Case{"crafted-jpeg-huge-frame-grey",
                "crafted-jpeg-huge-frame-grey is 46000 x 46000 pixels, more than the 200 megapixels a "
                "picture may have."},
           Case{"image-tga-oom", "image-tga-oom is not a PNG, JPEG or BMP picture."},
           // stb would decode these scans with whatever the undefined table's memory held
           Case{"image-jpeg-undefined-huffman-table",
                "image-jpeg-undefined-huffman-table is a JPEG whose picture data uses a Huffman "
                "table it does not define."},
           Case{"image-jpeg-undefined-huffman-table-2",
                "image-jpeg-undefined-huffman-table-2 is a JPEG whose picture data uses a Huffman "
                "table it does not define."}}) {
    SCOPED_TRACE(c.fixture);
    const std::string file = testsupport::hostileFixture(c.fixture);
    // The clock covers the refusal and the four calls after it. Filling in the huge sizes some of
    // these files claim could take far longer than a second, so the limit shows that they are
    // turned down early.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(imageRefusalText(file), c.sentence);
    // The readers have to apply the same refusal themselves; a caller need not ask for the
    // sentence first.
    EXPECT_FALSE(readImage(file, true));
    EXPECT_FALSE(readGray8(file));
    EXPECT_FALSE(readGray16(file));
    int width = 0, height = 0;
    EXPECT_FALSE(imageSize(file, width, height));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  // A missing file is told apart from a damaged one here, where the readers give the same empty
  // answer for both.
  EXPECT_EQ(imageRefusalText(path("missing.png")), "missing.png cannot be read.");

  // 110 bytes claiming 45864 x 4272: under the pixel limit, but far too short to hold the blocks,
  // which stb would fill out to 196 megapixels. Its size can still be told.
  const std::string cut = testsupport::hostileFixture("fuzz-jpeg-cut-196mp");
  // One clock for the next four files together.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(imageRefusalText(cut), "fuzz-jpeg-cut-196mp is a JPEG whose picture data is too short for its size.");
  EXPECT_FALSE(readImage(cut, true));
  // 63 bytes of a 24-bit BMP claiming 458752 x 140: stb would fill 192 MB of rows with zeros.
  const std::string bmp = testsupport::hostileFixture("fuzz-bmp-cut-64mp");
  EXPECT_EQ(imageRefusalText(bmp), "fuzz-bmp-cut-64mp is a BMP whose picture data is too short for its size.");
  EXPECT_FALSE(readGray8(bmp));
  // 29 bytes claiming 10240 x 4608, ending inside the bit count: nothing to read the rows' size from.
  const std::string early = testsupport::hostileFixture("fuzz-bmp-cut-before-bits-47mp");
  EXPECT_EQ(imageRefusalText(early),
            "fuzz-bmp-cut-before-bits-47mp is a BMP whose picture data is too short for its size.");
  EXPECT_FALSE(readImage(early, false));
  // 68 bytes claiming 655411 x 68 at 784 bits a pixel, which stb reads as 32 from nothing.
  const std::string wide = testsupport::hostileFixture("fuzz-bmp-784-bits");
  EXPECT_EQ(imageRefusalText(wide), "fuzz-bmp-784-bits is a BMP of 784 bits a pixel, which cannot be read.");
  EXPECT_FALSE(readImage(wide, false));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(ImageFiles, DamagedPictureDataDecodesToItsSizeOrIsRefused) {
  // Sound 7 x 5 headers over entropy-coded data that ran stb's bit count below zero (a 32-bit
  // shift); the shorter one also names a quantisation table it never defines.
  struct Case {
    const char* fixture;
    const char* sentence;  // empty: decodes
  };
  for (const Case& c : {Case{"image-jpeg-grow-buffer-shift-32", ""},
                        Case{"image-jpeg-grow-buffer-shift-32-min",
                             "image-jpeg-grow-buffer-shift-32-min is a damaged JPEG that cannot be decoded."}}) {
    SCOPED_TRACE(c.fixture);
    const std::string file = testsupport::hostileFixture(c.fixture);
    EXPECT_EQ(imageRefusalText(file), c.sentence);
    // An empty sentence in the table stands for a file that decodes, so text and readers must
    // agree on which of the two files is usable.
    const bool decodes = *c.sentence == '\0';
    const std::optional<RGB8Image> rgb = readImage(file, true);
    // An assertion rather than an expectation, because the block below reads through the optional.
    ASSERT_EQ(rgb.has_value(), decodes);
    const std::optional<Gray8Image> grey = readGray8(file);
    const std::optional<Gray16Image> deep = readGray16(file);
    ASSERT_EQ(grey.has_value(), decodes);
    ASSERT_EQ(deep.has_value(), decodes);
    if (decodes) {
      // Packs both sides into one number: 7 * 10 + 5.
      EXPECT_EQ(rgb->width * 10 + rgb->height, 75);
      EXPECT_EQ(rgb->pixels.size(), 7u * 5u * 3u);
      EXPECT_EQ(grey->pixels.size(), 7u * 5u);
      EXPECT_EQ(deep->samples.size(), 7u * 5u);
    }
    int width = 0, height = 0;  // told from the header either way
    // The size is available even for the file whose picture is refused, so a known size does not
    // promise that the picture can be read.
    EXPECT_TRUE(imageSize(file, width, height));
    EXPECT_EQ(width * 10 + height, 75);
  }
}

// An empty picture-data chunk is legal PNG; stb copied a first one from a buffer it had not made
// yet (UBSan stops there). Left out, the picture reads the same.
TEST_F(ImageFiles, EmptyPngDataChunksReadAsTheyWereNotThere) {
  const auto withEmptyData = [](const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t data = bytes.find("IDAT");
    // A failed assertion leaves only this lambda, which must return nothing for the macro to
    // compile. The test goes on and then fails on the file that was not written.
    ASSERT_NE(data, std::string::npos);
    // A whole chunk of 12 bytes: length 0, the type and the checksum of the type alone. The
    // explicit size is needed because the text starts with zero bytes, where a plain string would
    // end.
    const std::string empty("\0\0\0\0IDAT\xAE\x42\x60\x82", 12);
    // The chunk begins at its length field, 4 bytes before the type that was found.
    bytes.insert(data - 4, empty + empty);  // two before the first chunk of data
    // Searched for only now, since the insertion above moved the end chunk. The new chunk follows
    // the last picture data, so the data chunks still stand in one run, as PNG demands.
    bytes.insert(bytes.rfind("IEND") - 4, empty);
    std::ofstream(to, std::ios::binary) << bytes;
  };
  ASSERT_TRUE(writePng(path("halves.png"), halves()));
  withEmptyData(path("halves.png"), path("halves-empty.png"));
  const std::optional<RGB8Image> plain = readImage(path("halves.png"), false);
  const std::optional<RGB8Image> padded = readImage(path("halves-empty.png"), false);
  // Both must exist before their pixels are compared.
  ASSERT_TRUE(plain && padded);
  EXPECT_EQ(padded->pixels, plain->pixels);
  // The same again through the 16-bit reader, with values from 0 to 65535, so that a loss of the
  // low bytes would show.
  Gray16Image ramp{4, 2, {0, 1000, 20000, 65535, 7, 300, 40000, 65000}};
  ASSERT_TRUE(writePng16(path("ramp.png"), ramp));
  withEmptyData(path("ramp.png"), path("ramp-empty.png"));
  const std::optional<Gray16Image> deep = readGray16(path("ramp-empty.png"));
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->samples, ramp.samples);
  // Found by fuzzing: 7 x 5 headers whose only data chunks are empty (the second one cut short
  // before its CRC), refused without a fault.
  for (const char* fixture : {"fuzz-png-empty-first-idat", "fuzz-png-empty-idat-cut"}) {
    SCOPED_TRACE(fixture);
    EXPECT_FALSE(readImage(testsupport::hostileFixture(fixture), false));
    EXPECT_FALSE(readGray16(testsupport::hostileFixture(fixture)));
  }
}

TEST_F(ImageFiles, JpegColourLayoutsReadAsRgbGreyAndRgba) {
  ASSERT_TRUE(writeJpeg(path("halves.jpg"), halves(), 95));
  // ImageMagick's CMYK from the same halves, stored inverted as YCCK with Adobe's marker.
  const std::string cmyk = std::string(VESK_TEST_DATA_DIR) + "/pictures/cmyk-16x8.jpg";
  for (const std::string& file : {path("halves.jpg"), cmyk}) {
    SCOPED_TRACE(file);
    const std::optional<RGB8Image> rgb = readImage(file, true);
    ASSERT_TRUE(rgb);
    ASSERT_EQ(rgb->pixels.size(), 16u * 8u * 3u);
    // Row 4, columns 2 and 13: well away from the edge at column 8, where JPEG smears red and blue
    // into one another.
    const std::uint8_t* left = rgb->pixels.data() + (4 * 16 + 2) * 3;
    const std::uint8_t* right = rgb->pixels.data() + (4 * 16 + 13) * 3;
    EXPECT_GT(left[0], 200);
    EXPECT_LT(left[2], 60);
    EXPECT_LT(right[0], 60);
    EXPECT_GT(right[2], 200);
    const std::optional<Gray8Image> grey = readGray8(file);
    ASSERT_TRUE(grey);
    ASSERT_EQ(grey->pixels.size(), 16u * 8u);
    // 0.299 * 255 is about 76. The margin of 12 leaves room for JPEG loss and the way through
    // CMYK.
    EXPECT_NEAR(grey->pixels[4 * 16 + 2], 76, 12);  // red's luma
    const std::optional<RGBA8Image> rgba = readRGBA8(file);
    ASSERT_TRUE(rgba);
    ASSERT_EQ(rgba->pixels.size(), 16u * 8u * 4u);
    // JPEG has no alpha, so the reader must fill in full opacity.
    EXPECT_EQ(rgba->pixels[3], 255);
  }
}

// The counterpart of the refusal tests: the checks on headers, tables and lengths must not turn
// away sound files.
TEST_F(ImageFiles, WrittenPicturesAreNotRefused) {
  RGB8Image image;
  image.width = 5;
  image.height = 3;
  image.pixels.assign(5 * 3 * 3, 90);
  ASSERT_TRUE(writeJpeg(path("a.jpg"), image, 90));
  ASSERT_TRUE(writePng(path("a.png"), image));
  // Rows of 15 bytes padded to 16: the shortest file that holds them is not refused.
  ASSERT_TRUE(stbi_write_bmp(path("a.bmp").c_str(), 5, 3, 3, image.pixels.data()));
  // ImageMagick's progressive JPEG: its refinement and AC scans name no DC table.
  const std::string progressive = std::string(VESK_TEST_DATA_DIR) + "/pictures/progressive-64x48.jpg";
  for (const std::string& name : {path("a.jpg"), path("a.png"), path("a.bmp"), progressive}) {
    SCOPED_TRACE(name);
    // An empty text means that nothing speaks against the file; the reader must then accept it
    // too.
    EXPECT_EQ(imageRefusalText(name), "");
    EXPECT_TRUE(readImage(name, true));
  }
}

TEST_F(ImageFiles, APngMustHoldItsPictureInItsData) {
  // 14000 x 14000 pixels, under the pixel limit, declared by 60 bytes: stb would set aside 588 MB.
  const auto chunk = [](const char* type, const std::string& data) {
    std::string out;
    // Writes the length with its high byte first, as PNG wants: 13 becomes 00 00 00 0d.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(data.size() >> shift));
    return out + type + data + std::string(4, '\0');  // stb does not check the CRC
  };
  // 0x36b0 is 14000, for the width and again for the height, followed by 8 bits a channel and
  // colour type 2 for RGB. The explicit 13 keeps the zero bytes in the string.
  const std::string header("\x00\x00\x36\xb0\x00\x00\x36\xb0\x08\x02\x00\x00\x00", 13);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) +
                          chunk("IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)) + chunk("IEND", "");
  std::ofstream(path("big.png"), std::ios::binary) << png;
  // Deflate shrinks by about 1032 to 1 at the very best. The rows here need 14000 * 42001 =
  // 588014000 bytes, so at least some 570000 bytes of data; the 9 present cannot hold them.
  EXPECT_EQ(imageRefusalText(path("big.png")), "big.png is a PNG whose picture data is too short for its size.");
  EXPECT_FALSE(readImage(path("big.png"), false));

  // A plain picture compresses far, and still fits deflate's best ratio.
  RGB8Image plain;
  plain.width = 1000;
  plain.height = 1000;
  // 3 MB of one value comes close to the most that deflate can save. It guards the other side of
  // the limit: a bound set too tightly would refuse this honest file.
  plain.pixels.assign(1000 * 1000 * 3, 77);
  ASSERT_TRUE(writePng(path("plain.png"), plain));
  EXPECT_EQ(imageRefusalText(path("plain.png")), "");
  EXPECT_TRUE(readImage(path("plain.png"), false));
}

TEST(Zlib, RoundTripAndRefusal) {
  std::vector<std::uint8_t> data(5000);
  // The values repeat after 13 bytes, so the data must shrink, yet they vary enough for a lost or
  // moved byte to be seen.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t((i * 7) % 13);
  const std::vector<std::uint8_t> z = zlibCompress(data.data(), static_cast<int>(data.size()));
  ASSERT_FALSE(z.empty());
  EXPECT_LT(z.size(), data.size());
  EXPECT_EQ(zlibDecompress(z.data(), static_cast<int>(z.size())), data);
  // Larger than the first 16 KiB output buffer, so it must grow.
  std::vector<std::uint8_t> big(100000, 42);
  const std::vector<std::uint8_t> zBig = zlibCompress(big.data(), static_cast<int>(big.size()));
  // A buffer that did not grow would stop at 16384 of the 100000 bytes.
  EXPECT_EQ(zlibDecompress(zBig.data(), static_cast<int>(zBig.size())), big);
  const std::uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Bytes that are no zlib stream give an empty result.
  EXPECT_TRUE(zlibDecompress(junk, sizeof junk).empty());
  // Half a stream gives nothing at all, not the part that could be unpacked, so a caller never
  // mistakes cut data for whole data.
  EXPECT_TRUE(zlibDecompress(z.data(), static_cast<int>(z.size() / 2)).empty());
}

}  // namespace
}  // namespace vesk::gs
