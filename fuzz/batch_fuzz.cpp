// batch.json: reading a batch, and writing back what was read.
#include "fuzz/fuzz_support.h"
#include "pipeline/batch_queue.h"

#include <stdexcept>

namespace {

// Both items take the same trip as a real batch: the queue writes them itself, so the seed follows
// whatever layout write gives. The first item starts from sources and a selection, the second from
// colmapImport with no sources.
void writeSeeds(const std::filesystem::path& folder) {
  vesk::BatchQueue queue;
  queue.folder = (vesk::fuzz::scratch() / "seed").string();
  vesk::BatchQueue::Item clip;
  clip.sources = {{"/media/clip.mp4", vesk::InputKind::Video}, {"/media/scan.e57", vesk::InputKind::Scan}};
  clip.selection = "/media";
  clip.state = vesk::BatchItemState::Finished;
  clip.note = "120000 splats - PSNR 27.50 dB";
  clip.projectRoot = "/out/clip_quillane";
  vesk::BatchQueue::Item model;
  model.colmapImport = "/data/solved";
  model.state = vesk::BatchItemState::Failed;
  model.note = "No images in /data/solved.";
  queue.items = {clip, model};
  queue.write();
  // copy_file throws when the target already exists, so the seed folder must not hold a batch.json
  // beforehand.
  std::filesystem::copy_file(std::filesystem::path(queue.folder) / "batch.json", folder / "batch.json");
  // Leaves fields out on purpose: a source with no kind, one with no path, and an item with
  // nothing at all.
  vesk::fuzz::writeFile(folder / "sparse.json", R"({"items": [{"sources": [{"path": "/a"}, {"kind": "scan"}]}, {}]})");
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = vesk::fuzz::inputFile(data, size, "batch.json");
  vesk::BatchQueue queue;
  try {
    queue.read(path);
  } catch (const std::runtime_error&) {  // a sentence naming the file
    return 0;
  }
  // Written back into the scratch folder, whatever destination the file named.
  queue.folder = (vesk::fuzz::scratch() / "out").string();
  // Outside the try, so a queue that read accepted but write cannot store ends the run as a
  // finding.
  queue.write();
  return 0;
}
