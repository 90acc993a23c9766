// Nimbrel phone captures: capture.json, and poses.json beside a capture.json that is fine.
#include "core/nimbrel_capture.h"
#include "fuzz/fuzz_support.h"

namespace {

// This text is both a seed and the fixed capture.json that sits beside each fuzzed poses.json. Its
// notes list mixes a string with the number 3, so the reader also meets an entry of the wrong
// type.
constexpr const char* kCapture =
    R"({"format": "nimbrel.capture", "kind": "photos", "mode": "walk", "posed": true, "depthFrameCount": 2,)"
    R"( "recommendation": {"iterations": 7000, "technique": "mcmc", "focus": "medium", "depthGuidance": true,)"
    R"( "solve": "colmap", "notes": ["Tracking slipped twice.", 3]}})";

// Both frames share one pose of sixteen numbers. The file names a.jpg and b.jpg match the paths
// the lister in the fuzz entry returns, so this seed can pair poses with images.
std::string poses() {
  std::string columns = "[1,0,0,0, 0,1,0,0, 0,0,1,0, 0.5,1.5,-2,1]";
  return R"([{"name": "a.jpg", "pose": {"columns": )" + columns + R"(}}, {"name": "b.jpg", "pose": {"columns": )" +
         columns + "}}]";
}

void writeSeeds(const std::filesystem::path& folder) {
  vesk::fuzz::writeFile(folder / "capture.json", kCapture);
  vesk::fuzz::writeFile(folder / "poses.json", poses());
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path read = vesk::fuzz::scratch() / "read";
  std::filesystem::create_directories(read);
  vesk::fuzz::writeFile(read / "capture.json", data, size);
  if (const auto info = vesk::NimbrelCapture::read(read.string())) (void)info->slipNote();

  const std::filesystem::path posed = vesk::fuzz::scratch() / "posed";
  std::filesystem::create_directories(posed);
  // The good capture.json is written on every run, so the input decides only what poses.json
  // holds.
  vesk::fuzz::writeFile(posed / "capture.json", kCapture);
  vesk::fuzz::writeFile(posed / "poses.json", data, size);
  const auto ups = vesk::NimbrelCapture::frameUps(
      {posed.string()}, [](const std::string&) { return std::vector<std::string>{"/x/a.jpg", "/x/b.jpg"}; });
  std::vector<std::pair<std::string, std::array<double, 9>>> frames;
  // Frames are built from the names frameUps returned, each with an identity matrix, so every
  // frame has its up vector and an empty result gives sceneUp two empty arguments.
  for (const auto& [name, up] : ups) frames.push_back({name, {1, 0, 0, 0, 1, 0, 0, 0, 1}});
  (void)vesk::NimbrelCapture::sceneUp(frames, ups);
  return 0;
}
