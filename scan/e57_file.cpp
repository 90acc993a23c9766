#include "scan/e57_file.h"

namespace vesk {

// The E57 reader is not built yet, so no file can be read: every file counts as having none.
std::uint64_t countE57Panoramas(const std::string&) { return 0; }

}  // namespace vesk
