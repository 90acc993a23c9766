#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

// The text header of a PLY file, shared by the splat and the look readers.
namespace vesk::gs {

struct PlyProperty {
  std::string name;
  std::string type;          // as written in the header
  std::uint64_t offset = 0;  // bytes into the vertex record
  std::uint64_t size = 0;    // bytes; 0 for an unknown type name
};

struct PlyHeader {
  std::string format;  // the word after "format"
  std::uint64_t vertexCount = 0;
  std::vector<PlyProperty> properties;  // of the vertex element, in header order
  std::uint64_t stride = 0;             // sum of the vertex properties' sizes
  bool vertexFirst = true;              // no other element was declared before "vertex"
};

// Reads header lines from in, leaving it at the first data byte; path only names the file.
PlyHeader parsePlyHeader(std::istream& in, const std::string& path);

// The next line without its "\r" of a CRLF file; false at the end.
bool readPlyLine(std::istream& in, std::string& line);
// The words of a line, split at white space.
std::vector<std::string> splitWords(const std::string& line);

// The first line parse accepts among the header lines before "end_header" (at most 400 lines,
// so a file without a header is not read through).
template <typename Parse>
auto findHeaderLine(std::istream& in, Parse parse) -> decltype(parse(std::string())) {
  std::string line;
  for (int tried = 0; tried < 400 && readPlyLine(in, line); ++tried) {
    if (line == "end_header") break;
    if (auto found = parse(line)) return found;
  }
  return std::nullopt;
}

}  // namespace vesk::gs
