#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Every string the system keeps is UTF-8; these are the only crossings between those strings
// and file-system paths, plus a few text helpers shared by every subsystem. All are pure.
namespace vesk {

// The program's arguments as UTF-8: argv bytes, with any sequence that is not valid UTF-8
// replaced by U+FFFD so later code never sees broken text. The first element is the program.
std::vector<std::string> utf8Argv(int argc, char** argv);

// Throws std::system_error (illegal byte sequence) on text that is not valid UTF-8.
std::filesystem::path pathFromUtf8(std::string_view utf8);
// Throws the same when the path's bytes are not valid UTF-8.
std::string utf8FromPath(const std::filesystem::path& path);

// What follows the last '\' or '/' after a drive root ("C:"); empty for "dir/" or "C:".
std::string fileNameOf(std::string_view path);

// Cuts at the last '.', unless a '/' follows it (the dot belongs to a folder name).
std::string stripExtension(std::string_view text);

// "%.0f MB" below 1 GiB, "%.1f GB" from 1 GiB up.
std::string formatByteSize(std::uint64_t bytes);

// The value with that many decimals; at most 31 characters.
std::string fixedDecimals(double value, int decimals);

// Digit runs compare by value, letters without case; ties fall back to byte order.
bool naturalLess(std::string_view a, std::string_view b);

// Deletes a file or an empty folder; every failure is ignored.
void removeFile(std::string_view utf8Path);

// True when the text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view text);

}  // namespace vesk
