/*
 * Reads the text header of a PLY stream and works out the layout of one vertex record from it.
 * parsePlyHeader goes line by line, remembers which element it is in, and adds up property sizes
 * for the vertex element only. On success the stream stands just after the end_header line, where
 * the data begins; a malformed header throws.
 */
#include "files/ply_header.h"

#include "platform/error.h"

#include <charconv>
#include <istream>
#include <map>
#include <sstream>

namespace vesk::gs {
namespace {

std::uint64_t plyTypeSize(const std::string& type) {
  static const std::map<std::string, std::uint64_t> sizes{
      {"char", 1},  {"uchar", 1},  {"int8", 1},  {"uint8", 1},   {"short", 2},   {"ushort", 2},
      {"int16", 2}, {"uint16", 2}, {"int", 4},   {"uint", 4},    {"float", 4},   {"int32", 4},
      {"uint32", 4}, {"float32", 4}, {"double", 8}, {"float64", 8}};
  const auto found = sizes.find(type);
  // An unknown type has size 0, so it adds nothing to the stride.
  return found == sizes.end() ? 0 : found->second;
}

}  // namespace

bool readPlyLine(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  // Accepts headers with Windows line ends. A blank line still returns true; false means the
  // stream gave no more lines.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

PlyHeader parsePlyHeader(std::istream& in, const std::string& path) {
  std::string line;
  if (!std::getline(in, line) || line.size() <= 2 || line.compare(0, 3, "ply") != 0)
    throw Error(path + " is not a PLY file");
  PlyHeader header;
  std::string current;
  bool anyElement = false;
  while (readPlyLine(in, line)) {
    const std::vector<std::string> words = splitWords(line);
    if (words.empty()) continue;
    // A missing word reads as empty, so a short line never indexes past the end.
    auto word = [&words](std::size_t i) { return i < words.size() ? words[i] : std::string(); };
    if (words[0] == "format") {
      header.format = word(1);
    } else if (words[0] == "element") {
      current = word(1);
      if (current == "vertex") {
        const std::string countText = word(2);
        std::uint64_t count = 0;
        // The whole word must be a number: "12x", "-1" and a missing count all throw.
        const auto [end, error] = std::from_chars(countText.data(), countText.data() + countText.size(), count);
        if (countText.empty() || error != std::errc() || end != countText.data() + countText.size())
          throw Error(path + " has a bad vertex count '" + countText + "'");
        header.vertexCount = count;
        // True only if no element line came before this one; otherwise another element's data
        // precedes the vertices.
        header.vertexFirst = !anyElement;
      }
      anyElement = true;
    } else if (words[0] == "property" && current == "vertex") {
      PlyProperty property;
      property.type = word(1);
      if (property.type == "list") throw Error("Unsupported list property on vertices in " + path);
      property.name = word(2);
      // The running sum before this property is its offset: three floats and a uchar get 0, 4, 8
      // and 12, and the stride ends at 13.
      property.offset = header.stride;
      property.size = plyTypeSize(property.type);
      header.stride += property.size;
      header.properties.push_back(property);
    } else if (words[0] == "end_header") {
      return header;
    }
  }
  throw Error(path + " has no end_header");
}

}  // namespace vesk::gs
