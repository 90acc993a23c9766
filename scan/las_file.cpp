#include "scan/las_file.h"

#include "core/text.h"

namespace vesk {

LASFile::LASFile(const std::string& utf8Path) : path_(utf8Path) {
  throw Failure(fileNameOf(utf8Path) +
                " could not be read: reading LAS scans is not available yet in this build.");
}

}  // namespace vesk
