/*
 * Feeds raw bytes to the XML parser, the entity decoder and the unsigned number parser. The three
 * calls are independent: a document that does not parse still reaches the other two, and lookups
 * happen only on a parsed root. Results are dropped, so a run fails only by crashing or by an
 * escaping exception.
 */
#include "core/xml_node.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The view covers exactly size bytes with no terminating zero, so the parsers must stop at its
  // length.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto root = vesk::parseXml(text)) {
    root->number("imageWidth");
    root->attribute("type");
  }
  vesk::decodeEntities(text);
  vesk::parseUnsigned64(text);
  return 0;
}

namespace {

// Indexes of the shapes scanners write: declarations, comments, CDATA, both quotes, entities
// and character numbers, empty and unclosed elements.
void writeSeeds(const std::filesystem::path& folder) {
  vesk::fuzz::writeFile(folder / "magic.xml", std::string("<?xml version=\"1.0\"?><e57Root type=\"Structure\"><data3D type=\"Vector\"/></e57Root>"));
  // Beyond well-formed markup this holds numbers with a leading space, a plus sign or trailing
  // text, an unknown entity, a lone ampersand, and elements left open at the end.
  vesk::fuzz::writeFile(
      folder / "index.xml",
      std::string("<?xml version='1.0' encoding='UTF-8'?>\n<!DOCTYPE e57>\n<!-- written by a scanner -->\n"
                  "<e57Root type=\"Structure\" xmlns:nor=\"http://www.libe57.org/E57_NOR_surface_normals.txt\">"
                  "<images2D type='Vector'><vectorChild type='Structure'><name type='String'><![CDATA[pano <1>]]></name>"
                  "<sphericalRepresentation><jpegImage fileOffset=\" 48\" length='+62844'/><imageWidth> 2048"
                  "</imageWidth><pixelHeight>1.5e-3x</pixelHeight></sphericalRepresentation></vectorChild></images2D>"
                  "<data3D><vectorChild><name>a &amp; b &#x41;&#233;&#x1F600;&nope; &</name><points type=\"Compressed"
                  "Vector\" fileOffset=\"63152\" recordCount=\"500\"><prototype><nor:normalX type=\"Float\" "
                  "precision=\"single\"/></prototype></points></vectorChild></data3D><open>text"));
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)
