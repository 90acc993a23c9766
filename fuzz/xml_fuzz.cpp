#include "core/xml_node.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk::parseXml(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

namespace {

// A file with the format's magic and nothing after it: the corpus grows from there.
void writeSeeds(const std::filesystem::path& folder) {
  vesk::fuzz::writeFile(folder / "magic.xml", std::string("<?xml version=\"1.0\"?><e57Root type=\"Structure\"><data3D type=\"Vector\"/></e57Root>"));
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)
