/*
 * Walks text byte by byte to keep UTF-8 well formed where strings meet the operating system, and
 * adds small formatting, naming and sorting helpers. One scanner, utf8SequenceLength, holds the
 * encoding rules for both policies: isValidUtf8 stops at the first 0 it returns, while
 * replaceInvalidUtf8 substitutes a character and goes on. Program arguments take the forgiving
 * policy; path conversions take the strict one and throw, since a replaced byte would name a
 * different file. No state is kept between calls.
 */
#include "core/text.h"

#include <cctype>
#include <cstdio>
#include <system_error>

namespace vesk {

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when there is none.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
  // The cast matters where plain char is signed: 0xE2 would otherwise be negative and fail the
  // range tests below.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII; as leads
  // they end in the final branch, like stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid. This test must come before the
  // reads of the following bytes.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

std::string replaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so scanning resumes at the very next one and a valid character
      // after a broken lead survives. The bytes E2 82 41 become two replacement characters and
      // then "A".
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

[[noreturn]] void throwIllegalSequence() {
  throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                          "The text is not valid UTF-8");
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::vector<std::string> utf8Argv(int argc, char** argv) {
  std::vector<std::string> args;
  if (argc <= 0 || argv == nullptr) return args;
  args.reserve(static_cast<std::size_t>(argc));
  // A null entry becomes an empty string, so indexes in the result match those of argv.
  for (int i = 0; i < argc; ++i)
    args.push_back(argv[i] ? replaceInvalidUtf8(argv[i]) : std::string());
  return args;
}

std::filesystem::path pathFromUtf8(std::string_view utf8) {
  if (!isValidUtf8(utf8)) throwIllegalSequence();
  return std::filesystem::path(std::string(utf8));
}

std::string utf8FromPath(const std::filesystem::path& path) {
  std::string text = path.string();
  if (!isValidUtf8(text)) throwIllegalSequence();
  return text;
}

std::string fileNameOf(std::string_view path) {
  // Skipping the drive prefix makes "C:photo.jpg" give "photo.jpg", although no slash separates
  // the two.
  std::size_t rootEnd = 0;
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
    rootEnd = 2;
  const std::string_view rest = path.substr(rootEnd);
  const std::size_t slash = rest.find_last_of("\\/");
  return std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
}

// Only the last extension goes: "scan.tar.gz" becomes "scan.tar". "run.v2/scan" stays whole
// because a '/' follows its last dot, and ".cache" becomes empty.
std::string stripExtension(std::string_view text) {
  const std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return std::string(text);
  if (text.find('/', dot) != std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, dot));
}

// The unit is picked before rounding, so one byte less than 1 GiB prints as "1024 MB" and exactly
// 1 GiB as "1.0 GB".
std::string formatByteSize(std::uint64_t bytes) {
  constexpr std::uint64_t kGiB = 1073741824ull;
  char buffer[32];
  if (bytes < kGiB)
    std::snprintf(buffer, sizeof buffer, "%.0f MB", static_cast<double>(bytes) / 1048576.0);
  else
    std::snprintf(buffer, sizeof buffer, "%.1f GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
  return buffer;
}

std::string fixedDecimals(double value, int decimals) {
  char buffer[32];  // longer texts are cut at 31 characters
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

bool naturalLess(std::string_view a, std::string_view b) {
  const auto at = [](std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t i = 0, k = 0;
  while (i < a.size() && k < b.size()) {
    if (std::isdigit(at(a, i)) && std::isdigit(at(b, k))) {
      // Both digit runs are measured to their ends, then leading zeros are skipped but for a last
      // digit, so "0" and "00" compare equal. Without zeros the longer run is the larger number:
      // in "img2" and "img010" the lengths are 1 and 2, so "img2" comes first. No number is built,
      // so long runs cannot overflow.
      std::size_t ea = i, eb = k;
      while (ea < a.size() && std::isdigit(at(a, ea))) ++ea;
      while (eb < b.size() && std::isdigit(at(b, eb))) ++eb;
      while (i + 1 < ea && a[i] == '0') ++i;
      while (k + 1 < eb && b[k] == '0') ++k;
      const std::size_t la = ea - i, lb = eb - k;
      if (la != lb) return la < lb;
      for (; i < ea; ++i, ++k)
        if (a[i] != b[k]) return a[i] < b[k];
      continue;
    }
    // Bytes of UTF-8 sequences compare as signed chars, so they come before every ASCII letter.
    const auto folded = [](unsigned char c) {
      return c >= 0x80 ? static_cast<int>(static_cast<signed char>(c)) : std::tolower(c);
    };
    const int ca = folded(at(a, i)), cb = folded(at(b, k));
    if (ca != cb) return ca < cb;
    ++i;
    ++k;
  }
  // One text has run out here, so the one with less left comes first. "a01" and "a1" both end
  // together and are told apart by the plain comparison, which puts "a01" first and keeps distinct
  // names from counting as equal.
  if (a.size() - i != b.size() - k) return a.size() - i < b.size() - k;
  return a < b;
}

void removeFile(std::string_view utf8Path) {
  // Two kinds of failure are absorbed: the error code takes those of the deletion, the catch takes
  // the exception pathFromUtf8 throws on invalid text.
  try {
    std::error_code ignored;
    std::filesystem::remove(pathFromUtf8(utf8Path), ignored);
  } catch (...) {
    // nothing is reported, not even a path that cannot be converted
  }
}

}  // namespace vesk
