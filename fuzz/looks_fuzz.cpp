// Look files: look.json, the per-photo exposure corrections, and a PLY header's look comment.
#include "files/look_files.h"
#include "fuzz/fuzz_support.h"

namespace {

// One seed for each reader, all produced by the matching writers, so the corpus starts from text
// that each of them can parse.
void writeSeeds(const std::filesystem::path& folder) {
  using vesk::gs::SceneLook;
  vesk::writeLookJson((folder / "look.json").string(),
                      SceneLook::compose(SceneLook::exposure(1.0f), SceneLook::saturation(0.3f)));
  vesk::writeLooks((folder / "exposure.json").string(),
                   {{"a.jpg", SceneLook::whiteBalance(0.3f, -0.1f)}, {"b.jpg", SceneLook::contrast(0.2f)}});
  vesk::fuzz::writeFile(folder / "comment.txt", "comment " + vesk::gs::lookComments(SceneLook::exposure(2.0f)));
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = vesk::fuzz::inputFile(data, size, "look.json");
  // All three readers get the same bytes, so each also meets the other formats. Nothing is caught:
  // a refusal has to come back as a result, not as an exception.
  vesk::readLookJson(path);
  vesk::readLooks(path);
  vesk::gs::parseLookComments(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
