#include "scan/tar_gz.h"
#include "fuzz/fuzz_support.h"

#include "fuzz/fuzz_file.h"
#include "selfcheck/scanner_capture_fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path destination = vesk::fuzz::scratch() / "unpacked";
  try {
    // Every name the archive offers is taken, so its files are written (and removed again).
    vesk::TarGz::extract(fuzzInputFile(data, size, ".tgz"), destination.string(), [](const std::string&) { return true; });
  } catch (const vesk::FJDCapture::Failure&) {
  }
  std::error_code ignored;
  std::filesystem::remove_all(destination, ignored);
  vesk::TarGz::inflate(std::vector<std::uint8_t>(data, data + size), [](const std::uint8_t*, std::size_t) { return true; });
  return 0;
}

// The image writer's deflate, built into the library with stb_image_write; its header leaves it out.
extern "C" unsigned char* stbi_zlib_compress(unsigned char* data, int length, int* outLength, int quality);

namespace {

// One ustar entry: its 512-byte header, then its bytes padded to a whole block.
void appendEntry(std::string& tar, const std::string& name, const std::string& bytes, char type = '0') {
  char header[512] = {};
  std::snprintf(header, 100, "%s", name.c_str());
  std::snprintf(header + 100, 8, "%07o", 0644);
  std::snprintf(header + 108, 8, "%07o", 0);
  std::snprintf(header + 116, 8, "%07o", 0);
  std::snprintf(header + 124, 12, "%011o", static_cast<unsigned>(bytes.size()));
  std::snprintf(header + 136, 12, "%011o", 0);
  header[156] = type;
  std::memcpy(header + 257, "ustar", 6);
  std::memcpy(header + 263, "00", 2);
  std::memset(header + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  std::snprintf(header + 148, 8, "%06o", sum);
  tar.append(header, 512);
  tar += bytes;
  tar.append((512 - bytes.size() % 512) % 512, '\0');
}

std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

// A gzip member of the bytes: stored blocks, or the image writer's deflate (its zlib wrapper cut).
std::string gzip(const std::string& bytes, bool compress) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  if (compress) {
    int length = 0;
    unsigned char* z = stbi_zlib_compress(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                                          static_cast<int>(bytes.size()), &length, 8);
    out.append(reinterpret_cast<const char*>(z) + 2, static_cast<std::size_t>(length - 6));
    std::free(z);
  } else {
    for (std::size_t at = 0;;) {
      const std::size_t n = std::min<std::size_t>(bytes.size() - at, 65535);
      const bool last = at + n == bytes.size();
      out += static_cast<char>(last ? 1 : 0);
      out += static_cast<char>(n & 0xFF);
      out += static_cast<char>(n >> 8);
      out += static_cast<char>(~n & 0xFF);
      out += static_cast<char>((~n >> 8) & 0xFF);
      out.append(bytes, at, n);
      at += n;
      if (last) break;
    }
  }
  const std::uint32_t crc = crc32(bytes), size = static_cast<std::uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((crc >> (8 * i)) & 0xFF);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((size >> (8 * i)) & 0xFF);
  return out;
}

// Captures as a scanner packs them (points, data file and the trajectory's own LAS in a folder),
// stored and compressed, and one with a pax long name, a link and a hidden file.
void writeSeeds(const std::filesystem::path& folder) {
  vesk::fuzz::writeFile(folder / "magic.tgz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20));
  std::string capture;
  appendEntry(capture, "Scan1/", "", '5');
  appendEntry(capture, "Scan1/Scan1.las", vesk::makeTestLas({{10, 20, 0, 1, 2, 3}, {11, 21, 1, 4, 5, 6}}, 2, 3));
  appendEntry(capture, "Scan1/Scan1.fjdata", vesk::makeTestFjdData(1, 100, {{0, 0, 0, 0}, {1, 1, 0, 0}}, "VID_1.insv"));
  appendEntry(capture, "Scan1/Scan1.trajectory.las", vesk::makeTestLas({{10, 20, 0}}, 2, 0));
  capture.append(1024, '\0');
  vesk::fuzz::writeFile(folder / "stored.las.tgz", gzip(capture, false));
  vesk::fuzz::writeFile(folder / "deflated.las.tgz", gzip(capture, true));

  std::string odd;
  const std::string longName = std::string(120, 'n') + ".las";
  const std::string record = "path=" + longName + "\n";
  const std::string pax = std::to_string(record.size() + 4) + " " + record;
  appendEntry(odd, "PaxHeader", pax, 'x');
  appendEntry(odd, "ignored", "points");
  appendEntry(odd, "link.las", "", '2');
  appendEntry(odd, "._Scan1.las", "mac");
  appendEntry(odd, "../up.las", "up");
  odd.append(1024, '\0');
  vesk::fuzz::writeFile(folder / "names.tgz", gzip(odd, true));
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)
