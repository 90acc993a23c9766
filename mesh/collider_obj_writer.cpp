/*
 * Builds the whole OBJ text in memory, comment lines first, then the vertices, then the faces, and
 * passes it to writeMeshFile in one call. Vertices must go out in array order, since faces refer
 * to them by position.
 */
#include "mesh/collider_obj_writer.h"

#include "mesh/mesh_file_writing.h"

#include <array>
#include <cstdio>

namespace vesk::gs {
namespace {

// %g through the C library follows LC_NUMERIC; the decimal point must be a full stop.
void appendNumber(std::string& text, double value) {
  std::array<char, 96> scratch{};
  std::snprintf(scratch.data(), scratch.size(), "%.6g", value);
  for (char* c = scratch.data(); *c; ++c)
    if (*c == ',') *c = '.';
  text += scratch.data();
}

}  // namespace

void writeColliderObj(const ColliderMesh& mesh, const std::string& path, const std::string& comment) {
  std::string text;
  text.reserve(36 * mesh.positions.size() + 24 * mesh.triangles.size() + 256);
  std::size_t start = 0;
  // A line feed at the end of the comment adds no empty line, because start then equals the size
  // and the loop ends.
  while (start < comment.size()) {
    const std::size_t end = comment.find('\n', start);
    const std::size_t stop = end == std::string::npos ? comment.size() : end;
    text += "# " + comment.substr(start, stop - start) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  text += "o collider\n";
  for (const auto& p : mesh.positions) {
    text += "v ";
    appendNumber(text, p[0]);
    text += ' ';
    appendNumber(text, p[1]);
    text += ' ';
    appendNumber(text, p[2]);
    text += '\n';
  }
  std::array<char, 96> scratch{};
  for (const auto& t : mesh.triangles) {
    // Triangles count from zero, so 0, 1, 2 becomes "f 1 2 3".
    std::snprintf(scratch.data(), scratch.size(), "f %u %u %u\n", t[0] + 1, t[1] + 1, t[2] + 1);
    text += scratch.data();
  }
  writeMeshFile(path, text);
}

}  // namespace vesk::gs
