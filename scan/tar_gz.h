#pragma once

#include "core/fjd_capture.h"

#include <functional>
#include <string>
#include <vector>

// Unpacking a scanner's .las.tgz: our own gzip and inflate decoder feeding a ustar reader, in one
// streaming pass through fixed buffers (1 MiB in, a 4 MiB + 32 KiB window out).
namespace vesk::TarGz {

// Writes the regular files whose file names the filter accepts flat into the destination
// (created when missing) and returns their paths in archive order. Hidden names, names with
// ':', absolute names and names with ".." are never written. Throws FJDCapture::Failure
// "<archive> could not be unpacked: <reason>." and removes what it wrote. Entries that together
// declare far more than any capture inflates to, or a file larger than the free space, are
// refused before they are written; so is an archive whose bytes after its end take it past that,
// or that goes on for more than 8 MB after its end (tar pads only to its record, 10 KiB as a rule).
std::vector<std::string> extract(const std::string& archivePath, const std::string& destination,
                                 const std::function<bool(const std::string&)>& filter);

// The raw deflate stream decoder behind extract, for checks and fuzzing: inflates `input` and
// hands the output to `sink` in pieces; false when the stream is damaged or ends early.
bool inflate(const std::vector<std::uint8_t>& input,
             const std::function<bool(const std::uint8_t*, std::size_t)>& sink);

}  // namespace vesk::TarGz
