/*
 * Hands the finished bytes to replaceFile, together with the temporary suffix and failure texts
 * that mesh writing uses.
 */
#include "mesh/mesh_file_writing.h"

#include "core/file_replace.h"

namespace vesk::gs {

void writeMeshFile(const std::string& path, std::string_view bytes) {
  FileReplace how;
  how.suffix = ".partial";
  how.openFailed = "cannot write {path}";
  how.writeFailed = "cannot write {path}";
  how.renameFailed = "cannot write {path}: {reason}";
  replaceFile(path, bytes, how);
}

}  // namespace vesk::gs
