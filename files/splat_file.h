#pragma once

#include "files/ply_header.h"
#include "files/splat_params.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

// The splat PLY (the usual 3D Gaussian splatting vertex layout, 62 floats a splat) and the
// compact .splat file (32 bytes a splat, most important first). Plain coloured point PLYs read as
// splats too. Every failure throws vesk::Error with a sentence naming the file.
namespace vesk::gs {

// Writes to path + ".partial", then renames it onto path: a failed write leaves the old file.
void writeThroughPartialFile(const std::string& path, const std::function<void(std::ostream&)>& body);

// comment may hold "\ncomment " to give several comment lines; empty writes none.
void writeSplatPly(const std::string& path, const SplatParams& params, const std::string& comment);
void writeSplatFile(const std::string& path, const SplatParams& params);

// A splat PLY, or a point PLY whose points become small opaque splats of their colour.
SplatParams readSplatPly(const std::string& path);

// False only when the file cannot be opened; header faults throw.
bool readPlyHeader(const std::string& path, std::uint64_t& count, bool& isSplat);

// The 48 sky coefficients of the first sky comment line in the header, if any. Never throws.
std::optional<std::vector<float>> plyComment(const std::string& path);
// "comment sky sh3" and exactly 48 finite numbers, else nothing.
std::optional<std::vector<float>> parseSkyComment(const std::string& line);
// "sky sh3" and each value as " %.7g" (the text after "comment ").
std::string skyComment(const std::vector<float>& coefficients);

}  // namespace vesk::gs
