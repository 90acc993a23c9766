/*
 * Prepares a splat training run on the GPU and supplies the step-dependent schedules for image
 * level, SH degree, view order and background colour. The constructor normalises its own copy of
 * the options first, since the memory check, buffer sizes and guidance packing all read them. The
 * memory check then yields how many splats fit, which sets the cap before the initial splats are
 * made. Packing guidance can switch depth or normal guidance off, so it runs before the renderer's
 * flags are set and its buffers reserved. Splats are uploaded only after that, followed by the
 * per-view state and the 3D filter.
 */
#include "gs/train/trainer.h"

#include "platform/error.h"
#include "gs/train/appearance.h"
#include "gs/train/dataset_chunks.h"
#include "gs/train/filter_3d.h"
#include "gs/train/initial_splats.h"
#include "gs/train/split_mix.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace vesk::gs {
namespace {

constexpr std::uint64_t kFixedBytes = 402653184;     // 384 MiB beside the run's own buffers
constexpr std::uint64_t kLargestGroupBytes = 180;    // one splat of "sh_rest"
constexpr std::uint64_t kChunkBytes = 134217728;     // guidance chunks stay within 128 MiB
constexpr std::uint64_t kToneGridHostBytes = 294912; // grids and both moments, a view
constexpr std::uint64_t kPoseRecordBytes = 80;
constexpr std::uint64_t kSkyBytes = 192;

// Two 16-bit samples share a word and an odd last one still takes a whole word: 5 samples need 3
// words.
std::uint64_t depthWords(const Gray16Image& depth) {
  return (static_cast<std::uint64_t>(depth.samples.size()) + 1) / 2;
}
std::uint64_t normalWords(const RGBA8Image& normals) { return normals.pixels.size() / 4; }
// Four mask bytes share a word, rounded up: 5 pixels need 2 words.
std::uint64_t maskWords(const Gray8Image& mask) { return (mask.pixels.size() + 3) / 4; }

// The renderer's refusal of images whose 15-float-a-pixel buffers would not bind.
std::string oversizeImageSentence(std::uint64_t pixels, std::uint64_t limit) {
  // 60 is 15 floats of 4 bytes. A limit of 134217728 bytes therefore prints as 128 MB and about
  // 2.2 megapixels.
  char text[400];
  std::snprintf(text, sizeof text,
                "Training images of %.1f megapixels need %llu MB buffers; this GPU's driver binds at most "
                "%llu MB, about %.1f megapixels. Lower the training resolution, or a newer graphics driver "
                "may raise that (Intel's older ones stop at 128 MB).",
                static_cast<double>(pixels) / 1e6, static_cast<unsigned long long>((60 * pixels) >> 20),
                static_cast<unsigned long long>(limit >> 20), static_cast<double>(limit) / 60.0 / 1e6);
  return text;
}

}  // namespace

std::int32_t trainingLevel(std::int32_t step, std::int32_t numDownscales, std::int32_t schedule,
                           std::optional<std::int32_t> levelCap) {
  if (numDownscales <= 0) return 0;
  // With 2 downscales and a schedule of 3000, steps 0 to 2999 give level 2, 3000 to 5999 level 1,
  // and later ones 0. A schedule below 1 counts as 1, which avoids a division by zero.
  std::int32_t level = std::max(0, numDownscales - step / std::max(1, schedule));
  if (levelCap) level = std::min(level, *levelCap);
  return level;
}

std::int32_t activeShDegree(std::int32_t step, std::int32_t shDegree, std::int32_t interval,
                            std::optional<std::int32_t> floor) {
  std::int32_t degree = shDegree;
  // With an interval of 1000 and shDegree 3, step 2500 gives degree 2 and step 3000 onwards gives
  // 3. The floor is applied last, so it also wins over shDegree.
  if (interval > 0) degree = std::min(step / interval, shDegree);
  if (floor) degree = std::max(degree, *floor);
  return degree;
}

std::vector<std::uint64_t> shuffledViewOrder(std::uint64_t views, std::uint64_t& rng) {
  std::vector<std::uint64_t> order(views);
  for (std::uint64_t i = 0; i < views; ++i) order[i] = i;
  // Each position from the end swaps with one at or before it, taking views - 1 draws; 0 or 1
  // views take none. The draws advance the caller's rng, so the order depends on its state, which
  // the checkpoint stores.
  for (std::uint64_t i = views; i >= 2; --i) {
    const std::uint64_t j = nextRandom(rng) % i;
    std::swap(order[i - 1], order[j]);
  }
  return order;
}

std::array<float, 3> randomBackgroundColour(std::int32_t step, std::uint64_t seed) {
  // Depends on nothing but step and seed, so a resumed run gets the same colour at the same step
  // and the view shuffles are not disturbed.
  const std::uint64_t z0 =
      (static_cast<std::uint64_t>(static_cast<std::int64_t>(step)) * 0x2545F4914F6CDD1Dull) ^ seed ^
      0xB6C01D5EED000000ull;
  std::array<float, 3> colour{};
  for (int k = 1; k <= 3; ++k) {
    // The k-th output of a SplitMix64 sequence started at z0.
    std::uint64_t state = z0 + static_cast<std::uint64_t>(k - 1) * 0x9E3779B97F4A7C15ull;
    const std::uint64_t bits = nextRandom(state);
    // The top 24 bits scaled by 2^-24 fit a float exactly and stay below 1: 2^23 becomes 0.5.
    colour[k - 1] = std::max(0.0001f, static_cast<float>(static_cast<double>(bits >> 40) * 0x1.0p-24));
  }
  return colour;
}

Trainer::Trainer(const VulkanContext& context, KernelRegistry& kernels, const Dataset& dataset,
                 const TrainerOptions& options, LogSink log)
    : context_(context),
      kernels_(kernels),
      dataset_(dataset),
      options_(options),
      log_(std::move(log)),
      recorder_(context, kernels),
      transfer_(context),
      renderer_(context, kernels, true) {
  rng_ = options_.seed;
  // An alias of the trainer's own copy, so every change below is seen by the later methods, while
  // the caller's options stay as they were.
  TrainerOptions& o = options_;
  const bool mcmc = o.technique == Technique::MCMC;
  o.iterations = std::max(1, o.iterations);
  o.shDegree = std::clamp(o.shDegree, 0, 3);
  o.refineEvery = std::max(1, o.refineEvery);
  // With pacedGrowth cleared, the pace below is 1 for MCMC.
  if (mcmc) o.fineGrowth = o.sharperGrowth = o.occlusionGrowth = o.pacedGrowth = false;
  if (o.localTone) o.exposureCompensation = false;  // the tone grid replaces it
  if (o.skyBackground) o.randomBackground = false;

  const std::int64_t views = static_cast<std::int64_t>(dataset_.training.size());
  const std::int32_t pace = o.pacedGrowth ? pacedGrowthSpacing(static_cast<std::uint64_t>(views)) : 1;
  refineInterval_ = o.refineEvery * pace;
  // The reset interval is a whole multiple of the refine interval, so resets coincide with
  // refinement steps. With refineEvery 100, opacityResetEvery 3000 and a pace of 2, refinement
  // comes every 200 steps and resets every 6000.
  opacityResetInterval_ = refineInterval_ * std::max(1, o.opacityResetEvery / o.refineEvery);
  // A value below 1 asks for a default. At pace 1, 30000 iterations give 22500 with fineGrowth and
  // 15000 without; 7000 give 5250 and 3500.
  if (o.refineStop < 1)
    o.refineStop = o.fineGrowth ? std::min(std::max(1, o.iterations * 3 / 4), 22500 * pace)
                                : std::min(std::max(1, o.iterations / 2), 15000 * pace);
  if (o.resolutionSchedule < 1) {
    o.resolutionSchedule = mcmc ? std::max(1, o.iterations / 3) : std::max(1, std::min(o.iterations / 3, 3000));
    // Growth ends early: Vanilla's at refineStop, MCMC's additions at mcmcGrowUntil. Reach full
    // size by the middle of that window, or growth in shorter runs (7000 steps: full size at
    // 4666, growth stops at 3500 or 4900) never sees the images' finest detail and the training
    // views stay soft.
    const std::int32_t growthEnd =
        mcmc ? static_cast<std::int32_t>(static_cast<float>(o.iterations) * o.mcmcGrowUntil) : o.refineStop;
    // For 7000 Vanilla steps with 2 downscales and growth ending at 3500, the schedule drops from
    // 2333 to 3500 / 4 = 875, so full size comes at step 1750, half of the growth window.
    if (o.numDownscales > 0)
      o.resolutionSchedule = std::max(1, std::min(o.resolutionSchedule, growthEnd / (2 * o.numDownscales)));
  }
  sceneScale_ = dataset_.extent * 1.1f;

  for (const auto& view : dataset_.training) {
    largestWidth_ = std::max(largestWidth_, view->camera.width);
    largestHeight_ = std::max(largestHeight_, view->camera.height);
  }

  // Needs the normalised options and the largest view size found above, and throws before any
  // large buffer exists.
  std::uint64_t fits = 0;
  checkMemoryBudget(fits);

  InitialSplatOptions initial;
  initial.scaleMultiplier = 1.0f;
  initial.sceneRadius = dataset_.extent;
  initial.sceneCentre = dataset_.centre;
  initial.fillSparse = true;
  initial.seed = o.seed;
  std::uint64_t reserveCount = 0;
  if (mcmc) {
    const std::uint64_t budget = o.splatBudget != 0 ? o.splatBudget : defaultSplatBudget(o.iterations);
    const std::uint64_t pixels = static_cast<std::uint64_t>(largestWidth_) * static_cast<std::uint64_t>(largestHeight_);
    // MCMC is given a definite budget, so one that does not fit is refused with an error; the
    // other branch just lowers its cap to what fits.
    if (fits < budget) {
      std::uint64_t used = 0, budgetBytes = 0;
      context_.memoryBudget(used, budgetBytes);
      std::uint64_t limit = context_.info().vramBytes;
      // Uses the same limit as checkMemoryBudget, so the message quotes the figure the decision
      // was based on. A budget of 0 leaves the VRAM size as the limit.
      if (budgetBytes != 0) limit = std::min(limit, budgetBytes + used);
      throw Error("A budget of " + std::to_string(budget) + " splats needs about " +
                  formatGigabytes(estimateGpuBytes(budget, pixels)) + " of GPU memory; this GPU has " +
                  formatGigabytes(limit) + ". The largest budget that fits is about " +
                  std::to_string(fits / 1000 * 1000) + ".");
    }
    splatCap_ = budget;
    // A budget smaller than the requested start begins at half, but not under 1000 unless the
    // budget itself is smaller: 5000 starts at 2500, 2001 at 1000, and 600 at 600.
    if (budget >= o.mcmcStartSplats) mcmcStart_ = o.mcmcStartSplats;
    else if (budget >= 2002) mcmcStart_ = budget / 2;
    else mcmcStart_ = std::min<std::uint64_t>(budget, 1000);
    // Splats are made and uploaded for the whole budget, though only the first mcmcStart_ of them
    // count as live at first.
    initial.count = budget;
    initial.randomSample = true;
    // The sigmoid of -2, about 0.119.
    initial.initialOpacity = static_cast<float>(1.0 / (1.0 + std::exp(2.0)));
    reserveCount = budget;
  } else {
    // A splatBudget of 0 means no limit from the user, so memory alone sets the cap.
    splatCap_ = o.splatBudget != 0 ? std::min(fits, o.splatBudget) : fits;
    initial.count = std::min<std::uint64_t>(std::max<std::uint64_t>(1, dataset_.pointCount()), splatCap_);
    initial.randomSample = false;
    initial.initialOpacity = o.initialOpacity;
  }
  const SplatParams splats = initialSplats(dataset_.pointPositions, dataset_.pointColours, initial);
  // Leaves room to grow without reallocating early: 50000 initial splats reserve 200000 and 300000
  // reserve 600000, but never more than the cap.
  if (!mcmc)
    reserveCount = std::min<std::uint64_t>(
        std::max<std::uint64_t>(200000, 2 * static_cast<std::uint64_t>(splats.count)), splatCap_);

  // Must come before the renderer flags below, because it clears depthGuidance or normalGuidance
  // when no map could be packed.
  packGuidance();

  model_.filter3dEnabled = o.antialiasing;
  renderer_.exposureRows = o.exposureCompensation;
  renderer_.depthGuidance = o.depthGuidance;
  renderer_.normalGuidance = o.normalGuidance;
  reserve(reserveCount);
  model_.upload(transfer_, splats, nullptr);
  // Lowers the live count after the upload; the remaining initial splats stay in the buffers
  // beyond it.
  if (mcmc) model_.count = std::min<std::uint64_t>(mcmcStart_, static_cast<std::uint64_t>(splats.count));

  makeViewState();
  updateFilter3D();

  if (log_) {
    log_(techniqueName(o.technique) + ": " + std::to_string(views) + " training views, " +
         std::to_string(dataset_.heldOut.size()) + " held out, " + std::to_string(dataset_.pointCount()) +
         " sparse points; starting with " + std::to_string(model_.count) + " splats" +
         (mcmc ? " (budget " : " (cap ") + std::to_string(splatCap_) + ")" + ". Device: " +
         context_.info().describe());
  }
}

Trainer::~Trainer() {
  // An unfinished prefetch must end before the images it reads could go.
  if (prefetch_ && prefetch_->image.valid()) prefetch_->image.wait();
}

// Adds up everything whose size does not depend on the splat count, then divides what is left by
// the bytes per splat. The result is also held to what a single buffer can hold. The per-pixel and
// per-splat sums must follow the buffers made elsewhere, or runs are admitted that later fail to
// allocate.
void Trainer::checkMemoryBudget(std::uint64_t& splatsThatFit) {
  const TrainerOptions& o = options_;
  const DeviceInfo& info = context_.info();
  const std::uint64_t pixels = static_cast<std::uint64_t>(largestWidth_) * static_cast<std::uint64_t>(largestHeight_);
  std::uint64_t limit = info.vramBytes;
  std::uint64_t used = 0, budget = 0;
  context_.memoryBudget(used, budget);
  if (budget != 0) limit = std::min(limit, budget + used);

  const std::uint64_t views = dataset_.training.size();
  std::uint64_t guidance = 0;
  for (const auto& view : dataset_.training) {
    if (o.depthGuidance && view->depth) guidance += 4 * depthWords(*view->depth);
    if (o.normalGuidance && view->normals) guidance += view->normals->pixels.size() / 4 * 4;
  }
  // The grids and moments grow with the number of views; kToneGridBytes is added once for the
  // whole run.
  if (o.localTone) guidance += views * kToneGridHostBytes + kToneGridBytes;

  std::uint64_t perPixel = 276;
  if (o.depthGuidance) perPixel += 28;
  if (o.normalGuidance) perPixel += 28;
  if (o.exposureCompensation) perPixel += 24;
  if (o.skyBackground) perPixel += 13;
  if (o.localTone) perPixel += 12;
  const std::uint64_t imageBytes = guidance + pixels * perPixel + kFixedBytes;
  // Leaves 15 percent of the limit unplanned.
  const std::uint64_t usable = static_cast<std::uint64_t>(0.85 * static_cast<double>(limit));

  if (imageBytes >= usable) {
    if (imageBytes - guidance < usable)
      throw Error("Depth guidance's maps (" + formatGigabytes(guidance) + " for " + std::to_string(views) +
                  " images) do not fit in this GPU's " + formatGigabytes(limit) +
                  " beside the training images. Turn depth guidance off, or lower the training resolution.");
    throw Error("The training images (" + std::to_string(largestWidth_) + "x" + std::to_string(largestHeight_) +
                ") do not fit in this GPU's " + formatGigabytes(limit) + ". Lower the training resolution.");
  }
  // A range of 0 means no limit is known and skips the check. Memory may be plentiful and this
  // still fail, since it concerns one binding and not the total.
  if (info.maxStorageBufferRange != 0 && pixels * 60 > info.maxStorageBufferRange)
    throw Error(oversizeImageSentence(pixels, info.maxStorageBufferRange));

  std::uint64_t perSplat = ModelBuffers::bytesPerSplat(true) + 313;
  if (o.depthGuidance) perSplat += 24;
  if (o.normalGuidance) perSplat += 24;
  if (o.antialiasing) perSplat += 4;
  // Matches the single float per splat that reserve() allocates as absGrad_.
  if (o.sharperGrowth) perSplat += 4;
  // Cannot wrap, since imageBytes >= usable has already thrown.
  std::uint64_t fits = (usable - imageBytes) / perSplat;
  std::uint64_t binding = info.maxAllocationBytes;
  if (info.maxStorageBufferRange != 0) binding = std::min<std::uint64_t>(binding, info.maxStorageBufferRange);
  // The largest per-splat group must fit one allocation and one binding. With a 128 MiB limit that
  // is 134217728 / 180 = 745654 splats, however much memory is free.
  splatsThatFit = std::min(fits, binding / kLargestGroupBytes);
}

// Sizes the model and renderer together, so both hold the same number of splats. The image size is
// that of the largest training view, at least 1x1, and partly covered tiles count as whole ones.
void Trainer::reserve(std::uint64_t splats) {
  model_.reserve(context_, splats, true);
  const std::uint32_t w = static_cast<std::uint32_t>(std::max(largestWidth_, 1));
  const std::uint32_t h = static_cast<std::uint32_t>(std::max(largestHeight_, 1));
  renderer_.reserve(splats, static_cast<std::uint64_t>(w) * h, (w + kRenderTileSize - 1) / kRenderTileSize,
                    (h + kRenderTileSize - 1) / kRenderTileSize);
  // A new buffer replaces the old one, so its accumulated values are not carried over.
  if (options_.sharperGrowth)
    absGrad_ = GpuBuffer(context_, std::max<std::uint64_t>(splats, 1) * 4, BufferKind::Device, "abs_grad");
  viewRenderer_.reset();
}

// Packs the per-view maps back to back into a few large buffers and records in a slot where each
// view's map starts. A chunk stays within the allocation limit, the binding limit and kChunkBytes.
void Trainer::packGuidance() {
  const DeviceInfo& info = context_.info();
  std::uint64_t limitBytes = std::min<std::uint64_t>(info.maxAllocationBytes, kChunkBytes);
  if (info.maxStorageBufferRange != 0) limitBytes = std::min<std::uint64_t>(limitBytes, info.maxStorageBufferRange);
  const std::uint64_t chunkWords = limitBytes / 4;
  const std::size_t views = dataset_.training.size();

  enum class Kind { Depth, Normals, Masks };
  const auto pack = [&](Kind kind, std::vector<GpuBuffer>& chunks, std::vector<GuidanceSlot>& slots,
                        const char* name) {
    slots.assign(views, GuidanceSlot{});
    std::vector<std::uint32_t> staged;
    for (std::size_t v = 0; v < views; ++v) {
      const TrainingView& view = *dataset_.training[v];
      std::uint64_t words = 0;
      if (kind == Kind::Depth && options_.depthGuidance && view.depth) words = depthWords(*view.depth);
      if (kind == Kind::Normals && options_.normalGuidance && view.normals) words = normalWords(*view.normals);
      if (kind == Kind::Masks && view.mask) words = maskWords(*view.mask);
      // A view without a map, or with one too large for a whole chunk, keeps chunk -1 and goes
      // without guidance.
      if (words == 0 || words > chunkWords) continue;
      // A map is never split over two chunks. With 33554432 words a chunk, 30000000 staged words
      // and a map of 4000000, the staged ones are uploaded first and the map opens the next chunk.
      if (!staged.empty() && staged.size() + words > chunkWords)
        uploadGuidanceChunk(context_, transfer_, staged, chunks, name);
      // Taken before the staging area grows: the chunk index is the one this data will get when
      // uploaded, and the offset is the map's first word.
      slots[v] = {static_cast<std::int32_t>(chunks.size()), static_cast<std::uint32_t>(staged.size())};
      const std::size_t base = staged.size();
      // The new words must be zero, because the samples are merged in with OR.
      staged.resize(base + words, 0u);
      if (kind == Kind::Depth) {
        const auto& samples = view.depth->samples;
        // Even samples go to the low half and odd ones to the high half: 0x1234 then 0xABCD become
        // 0xABCD1234.
        for (std::size_t k = 0; k < samples.size(); ++k)
          staged[base + k / 2] |= static_cast<std::uint32_t>(samples[k]) << (k % 2 == 0 ? 0 : 16);
      } else {
        const auto& bytes = kind == Kind::Normals ? view.normals->pixels : view.mask->pixels;
        // For normals the count comes from whole words, so stray bytes after the last full pixel
        // cannot write past the resized area.
        const std::size_t count = kind == Kind::Normals ? words * 4 : bytes.size();
        for (std::size_t k = 0; k < count; ++k)
          staged[base + k / 4] |= static_cast<std::uint32_t>(bytes[k]) << (8 * (k % 4));
      }
    }
    uploadGuidanceChunk(context_, transfer_, staged, chunks, name);
  };

  pack(Kind::Depth, depthChunks_, depthSlots_, "depth maps");
  // No chunk means no view had a usable map. Turning the option off here keeps the renderer and
  // later steps from expecting one.
  if (depthChunks_.empty()) {
    options_.depthGuidance = false;
    depthSlots_.clear();
  }
  pack(Kind::Normals, normalChunks_, normalSlots_, "normal maps");
  if (normalChunks_.empty()) {
    options_.normalGuidance = false;
    normalSlots_.clear();
  }
  pack(Kind::Masks, maskChunks_, maskSlots_, "masks");
  // Masks have no option to turn off, so an empty slot list alone says there are none.
  if (maskChunks_.empty()) maskSlots_.clear();
}

// Makes buffers just for the options that are on. The others stay empty, and the has...()
// accessors and the checkpoint read that emptiness as the feature being off.
void Trainer::makeViewState() {
  const std::size_t views = dataset_.training.size();
  // Keeps the tone and pose buffers from having zero size when there are no views.
  const std::size_t atLeastOne = std::max<std::size_t>(views, 1);
  if (options_.localTone) {
    const std::vector<float> grids = initialToneGrids(atLeastOne);
    const std::uint64_t bytes = static_cast<std::uint64_t>(grids.size()) * 4;
    toneGrids_ = GpuBuffer(context_, bytes, BufferKind::Device, "tone grids");
    transfer_.upload(toneGrids_, grids.data(), bytes);
    toneGridsM_ = GpuBuffer(context_, bytes, BufferKind::Device, "tone grids.m");
    toneGridsV_ = GpuBuffer(context_, bytes, BufferKind::Device, "tone grids.v");
    // Device memory starts undefined, so both moments are cleared explicitly.
    transfer_.fill(toneGridsM_, 0);
    transfer_.fill(toneGridsV_, 0);
    toneSteps_.assign(views, 0);
  }
  if (options_.skyBackground) {
    sky_ = GpuBuffer(context_, kSkyBytes, BufferKind::Device, "sky");
    skyM_ = GpuBuffer(context_, kSkyBytes, BufferKind::Device, "sky.m");
    skyV_ = GpuBuffer(context_, kSkyBytes, BufferKind::Device, "sky.v");
    for (GpuBuffer* b : {&sky_, &skyM_, &skyV_}) transfer_.fill(*b, 0);
  }
  if (options_.cameraRefinement) {
    poses_ = GpuBuffer(context_, atLeastOne * kPoseRecordBytes, BufferKind::Device, "poses");
    transfer_.fill(poses_, 0);
    poseRow_ = GpuBuffer(context_, kPoseRecordBytes, BufferKind::Readback, "pose_row");
    // The CPU copy of the pose changes, six floats a view, starting at zero like the GPU records.
    poseDeltas_.assign(views * 6, 0.0f);
  }
  if (options_.exposureCompensation) {
    const std::vector<float> records = initialExposureRecords(views);
    const std::uint64_t bytes = std::max<std::uint64_t>(records.size() * 4, 4);
    exposure_ = GpuBuffer(context_, bytes, BufferKind::Device, "exposure");
    // With no records the buffer keeps its 4-byte minimum and nothing is uploaded.
    if (!records.empty()) transfer_.upload(exposure_, records.data(), records.size() * 4);
  }
}

void Trainer::updateFilter3D() {
  // The gs:: is needed: an unqualified name would find this member, which takes no arguments.
  gs::updateFilter3D(context_, recorder_, transfer_, model_, dataset_.trainingCameras());
}

}  // namespace vesk::gs
