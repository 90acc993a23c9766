#include "scan/xml_node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk::parseXml(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
