#include "files/jpeg_decoder.h"

#include "files/image_guard.h"

#include <cstdio>  // jpeglib.h uses FILE and size_t without including their headers

#include <jpeglib.h>

#include <csetjmp>

#ifndef JCS_ALPHA_EXTENSIONS
#error "The JPEG decoder needs libjpeg-turbo's jpeglib.h (JCS_EXT_RGBA)."
#endif

namespace vesk::gs {
namespace {

// A progressive JPEG may repeat cheap scans over the whole picture: more scans than any encoder
// writes would only burn minutes.
constexpr int kMostScans = 500;

// One decode's libjpeg state. Its errors jump back to the step that was running, so a damaged
// file ends the decode instead of the program (libjpeg's own handler calls exit()).
struct JpegSource {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  jpeg_progress_mgr progress{};
  std::jmp_buf failed{};

  JpegSource();
  ~JpegSource() { jpeg_destroy_decompress(&info); }  // safe before and after creation
  JpegSource(const JpegSource&) = delete;
  JpegSource& operator=(const JpegSource&) = delete;
};

void jumpBack(j_common_ptr common) { std::longjmp(static_cast<JpegSource*>(common->client_data)->failed, 1); }

void ignoreMessage(j_common_ptr, int) {}  // warnings keep the rows; no library text is shown
void ignoreOutput(j_common_ptr) {}

void limitScans(j_common_ptr common) {
  if (reinterpret_cast<j_decompress_ptr>(common)->input_scan_number > kMostScans) jumpBack(common);
}

JpegSource::JpegSource() {
  info.err = jpeg_std_error(&errors);
  errors.error_exit = jumpBack;
  errors.emit_message = ignoreMessage;
  errors.output_message = ignoreOutput;
  info.client_data = this;  // creation keeps it, with the error manager
  progress.progress_monitor = limitScans;
}

// The steps below hold no object with a destructor, so a jump out of libjpeg skips none.

bool readHeader(JpegSource& source, const std::uint8_t* bytes, std::size_t length) {
  if (setjmp(source.failed)) return false;
  jpeg_create_decompress(&source.info);
  source.info.progress = &source.progress;
  jpeg_mem_src(&source.info, bytes, static_cast<unsigned long>(length));
  jpeg_read_header(&source.info, TRUE);
  return source.info.image_width > 0 && source.info.image_height > 0;
}

// Not finished: what follows the last row (a damaged trailer) cannot lose the picture.
bool readRows(JpegSource& source, J_COLOR_SPACE space, int components, std::uint8_t* pixels) {
  if (setjmp(source.failed)) return false;
  jpeg_decompress_struct& info = source.info;
  info.out_color_space = space;
  jpeg_start_decompress(&info);
  if (info.output_width != info.image_width || info.output_height != info.image_height ||
      info.output_components != components)
    return false;
  const std::size_t rowBytes = static_cast<std::size_t>(info.output_width) * static_cast<std::size_t>(components);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels + rowBytes * info.output_scanline;
    jpeg_read_scanlines(&info, &row, 1);
  }
  return true;
}

std::uint8_t scaled(unsigned value, unsigned by) { return static_cast<std::uint8_t>((value * by + 127) / 255); }

}  // namespace

bool decodeJpeg(const std::uint8_t* bytes, std::size_t length, int components, int& width,
                int& height, std::vector<std::uint8_t>& pixels) {
  if (!bytes || length == 0 || (components != 1 && components != 3 && components != 4)) return false;
  JpegSource source;
  if (!readHeader(source, bytes, length)) return false;
  const std::size_t count =
      static_cast<std::size_t>(source.info.image_width) * static_cast<std::size_t>(source.info.image_height);
  if (count > kMaxImagePixels) return false;  // the frame libjpeg read is the one the guard measured
  const J_COLOR_SPACE stored = source.info.jpeg_color_space;
  if (stored != JCS_CMYK && stored != JCS_YCCK) {
    static constexpr J_COLOR_SPACE kSpaces[5] = {JCS_UNKNOWN, JCS_GRAYSCALE, JCS_UNKNOWN, JCS_RGB, JCS_EXT_RGBA};
    std::vector<std::uint8_t> decoded(count * static_cast<std::size_t>(components));
    if (!readRows(source, kSpaces[components], components, decoded.data())) return false;
    pixels = std::move(decoded);
  } else {
    // Ink as Adobe stores it (inverted): each colour times black gives the light left.
    std::vector<std::uint8_t> cmyk(count * 4);
    if (!readRows(source, JCS_CMYK, 4, cmyk.data())) return false;
    pixels.assign(count * static_cast<std::size_t>(components), 255);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* ink = cmyk.data() + 4 * i;
      const std::uint8_t r = scaled(ink[0], ink[3]), g = scaled(ink[1], ink[3]), b = scaled(ink[2], ink[3]);
      std::uint8_t* out = pixels.data() + static_cast<std::size_t>(components) * i;
      if (components == 1) {
        out[0] = static_cast<std::uint8_t>((r * 77 + g * 150 + b * 29) >> 8);
      } else {
        out[0] = r;
        out[1] = g;
        out[2] = b;
      }
    }
  }
  width = static_cast<int>(source.info.image_width);
  height = static_cast<int>(source.info.image_height);
  return true;
}

}  // namespace vesk::gs
