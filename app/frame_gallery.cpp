/*
 * Lists the pictures of a frames folder and serves them as thumbnails packed into shared GPU
 * pages, plus one larger preview. A scanner thread keeps the name list, two decoder threads turn
 * wanted keys into pixels, and beginFrame uploads finished ones on the interface thread. A
 * thumbnail moves from wanted_ through decoded_ to cache_, so callers ask again each frame until
 * it appears. mutex_ guards what the threads share, and epoch_ marks decodes begun before the
 * cache was cleared. beginFrame has to run before the frame's thumbnails are requested, since it
 * can give their cells to other pictures.
 */
#include "app/frame_gallery.h"

#include "app/frame_listing.h"
#include "core/text.h"
#include "gs/gpu/check_vk.h"
#include "gs/gpu/vulkan_context.h"
#include "platform/error.h"
#include "ui/gpu_wait.h"
#include "ui/interface_image.h"
#include "ui/interface_renderer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

namespace vesk {
namespace {

// A page holds (2048 / 256) squared = 64 cells, so four pages keep at most 256 thumbnails.
constexpr int kPageSide = 2048, kCell = 256, kMaxPages = 4, kPerFrame = 4;
// The staging buffer has one quarter for each of the four uploads of a frame. A full cell of 256 x
// 256 pixels at 4 bytes is 262144 bytes, exactly 0x40000.
constexpr VkDeviceSize kStagingBytes = 0x100000, kQuarter = 0x40000;
constexpr auto kPreviewWait = std::chrono::seconds(5);
const std::string kMaskSuffix = "\n#mask";

VkImageMemoryBarrier pageBarrier(VkImage image, VkImageLayout from, VkImageLayout to,
                                 VkAccessFlags src, VkAccessFlags dst) {
  VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.oldLayout = from;
  b.newLayout = to;
  b.srcAccessMask = src;
  b.dstAccessMask = dst;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  return b;
}

}  // namespace

// A destructor does not run for an object whose constructor throws, so the catch block has to
// release the handles. The threads start only once the GPU objects exist.
FrameGallery::FrameGallery(const gs::VulkanContext& context, ui::InterfaceRenderer& renderer)
    : context_(context), renderer_(renderer) {
  try {
    createObjects();
  } catch (...) {
    releaseObjects();  // what was made before the failure
    throw;
  }
  scanner_ = std::jthread([this] { scanLoop(); });
  for (int i = 0; i < 2; ++i) decoders_.emplace_back([this] { decodeLoop(); });
}

void FrameGallery::createObjects() {
  const VkDevice device = context_.device();
  const gs::VulkanContext& context = context_;
  VkSamplerCreateInfo samplerInfo{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  samplerInfo.magFilter = samplerInfo.minFilter = VK_FILTER_LINEAR;
  samplerInfo.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
  samplerInfo.addressModeU = samplerInfo.addressModeV = samplerInfo.addressModeW =
      VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  samplerInfo.maxLod = 1.0f;
  gs::checkVk(vkCreateSampler(device, &samplerInfo, nullptr, &sampler_), "vkCreateSampler");

  ui::createStagingBuffer(context, kStagingBytes, staging_, stagingMemory_, &mapped_);

  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // beginCommands resets the command buffer on its own, which Vulkan allows only for a pool
  // created with this flag.
  poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  poolInfo.queueFamilyIndex = context.mainFamily();
  gs::checkVk(vkCreateCommandPool(device, &poolInfo, nullptr, &commandPool_),
              "vkCreateCommandPool");
  VkCommandBufferAllocateInfo cmdInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  cmdInfo.commandPool = commandPool_;
  cmdInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cmdInfo.commandBufferCount = 1;
  gs::checkVk(vkAllocateCommandBuffers(device, &cmdInfo, &commands_), "vkAllocateCommandBuffers");
  // Created unsignalled: waiting on it before a first submission would not end, which is why
  // waitForUpload checks inFlight_.
  VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  gs::checkVk(vkCreateFence(device, &fenceInfo, nullptr, &fence_), "vkCreateFence");
}

// The order matters. Threads and preview tasks use this object's members, so they end first; then
// the queue is drained, and only then are the textures and GPU objects destroyed.
FrameGallery::~FrameGallery() {
  {
    // Set under the mutex, so a thread cannot test the flag, miss the notification and then go to
    // sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (scanner_.joinable()) scanner_.join();
  for (std::jthread& t : decoders_)
    if (t.joinable()) t.join();
  if (previewTask_.valid()) previewTask_.wait();
  for (auto& task : abandoned_) task.wait();
  {
    std::lock_guard queue(context_.mainQueueMutex());
    vkQueueWaitIdle(context_.mainQueue());
  }
  previewTexture_.reset();
  retiredPreview_.reset();
  releaseObjects();
}

// Tests each handle because createObjects may have stopped halfway. The handles are not reset
// afterwards, so this may run only once, with the GPU done with them. The interface texture goes
// before the view it was made from.
void FrameGallery::releaseObjects() {
  const VkDevice device = context_.device();
  for (Page& page : pages_) {
    if (page.texture) renderer_.removeTexture(page.texture);
    if (page.view) vkDestroyImageView(device, page.view, nullptr);
    if (page.image) vkDestroyImage(device, page.image, nullptr);
    if (page.memory) vkFreeMemory(device, page.memory, nullptr);
  }
  if (fence_) vkDestroyFence(device, fence_, nullptr);
  if (commandPool_) vkDestroyCommandPool(device, commandPool_, nullptr);
  if (mapped_) vkUnmapMemory(device, stagingMemory_);
  if (staging_) vkDestroyBuffer(device, staging_, nullptr);
  if (stagingMemory_) vkFreeMemory(device, stagingMemory_, nullptr);
  if (sampler_) vkDestroySampler(device, sampler_, nullptr);
}

// Unchanged folders return at once, so repeated calls keep the list and the cache.
void FrameGallery::setFolders(const std::string& framesDir, const std::string& masksDir) {
  {
    std::lock_guard lock(mutex_);
    if (framesDir == framesDir_ && masksDir == masksDir_) return;
    framesDir_ = framesDir;
    masksDir_ = masksDir;
    frames_.clear();
    sizes_.clear();
    hasMasks_ = false;
    scanRequested_ = fullScan_ = !framesDir.empty();
    ++generation_;
  }
  // clearCache locks mutex_ itself, so the block above must have released it.
  clearCache();
  wake_.notify_all();
}

void FrameGallery::setLive(bool live) {
  // exchange returns the earlier value, so a call that changes nothing keeps the cache and asks
  // for no scan.
  if (live_.exchange(live) == live) return;
  if (live) clearCache();
  {
    std::lock_guard lock(mutex_);
    sizes_.clear();
    scanRequested_ = true;
    fullScan_ = !live;
  }
  wake_.notify_all();
}

void FrameGallery::rescan() {
  {
    std::lock_guard lock(mutex_);
    scanRequested_ = true;
    fullScan_ = !live_.load();
  }
  wake_.notify_all();
}

// Returns a copy, because the scanner may replace the list as soon as the lock is released.
std::vector<std::string> FrameGallery::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

bool FrameGallery::hasMasks() const {
  std::lock_guard lock(mutex_);
  return hasMasks_;
}

std::string FrameGallery::framePath(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return utf8FromPath(pathFromUtf8(framesDir_) / pathFromUtf8(name));
}

// Returns an empty string if there is no mask. The mask of "a.jpg" is "a.jpg.png" in the masks
// folder. The folder name is copied first so that the disk is read without holding the mutex.
std::string FrameGallery::maskPathFor(const std::string& name) const {
  std::string masks;
  {
    std::lock_guard lock(mutex_);
    if (masksDir_.empty() || !hasMasks_) return {};
    masks = masksDir_;
  }
  const std::filesystem::path path = pathFromUtf8(masks) / pathFromUtf8(name + ".png");
  std::error_code error;
  return std::filesystem::is_regular_file(path, error) ? utf8FromPath(path) : std::string();
}

// Raising the epoch makes a decoder drop the picture it is working on. inProgress_ is left alone
// because each decoder removes its own entry. The slots keep their place on the pages and only
// become free.
void FrameGallery::clearCache() {
  std::lock_guard lock(mutex_);
  ++epoch_;
  wanted_.clear();
  decoded_.clear();
  pending_.clear();
  cache_.clear();
  for (Slot& slot : slots_) {
    slot.key.clear();
    slot.stamp = 0;
  }
}

// Wakes on a request or every half second, but a wake without a request leads to a scan only while
// live.
void FrameGallery::scanLoop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, std::chrono::milliseconds(500),
                   [this] { return stopping_ || scanRequested_; });
    if (stopping_) return;
    if (scanRequested_ || live_.load()) {
      const bool full = fullScan_ || !live_.load();
      // Cleared before the lock is released, so a request that arrives during the scan is kept for
      // the next round.
      fullScan_ = scanRequested_ = false;
      lock.unlock();
      try {
        scanFolder(full);
      } catch (const std::exception&) {
        // A name that cannot be read leaves this scan's list as it was; the next one tries again.
      }
      lock.lock();
    }
  }
}

void FrameGallery::scanFolder(bool full) {
  std::string framesDir, masksDir;
  {
    std::lock_guard lock(mutex_);
    framesDir = framesDir_;
    masksDir = masksDir_;
  }
  if (framesDir.empty()) return;
  const std::map<std::string, std::uint64_t> found = listFrameFiles(framesDir);
  const bool masks = folderHasEntries(masksDir);
  std::lock_guard lock(mutex_);
  // The disk was read without the lock. A list made for a frames folder that has since been
  // replaced is thrown away.
  if (framesDir != framesDir_) return;
  std::vector<std::string> list = steadyFrameNames(found, sizes_, full);
  // Replaced only after steadyFrameNames has been given the sizes from the scan before.
  sizes_ = found;
  // The generation rises only when the names or the presence of masks differ, so an unchanged scan
  // does not look like news.
  if (list != frames_ || masks != hasMasks_) {
    frames_ = std::move(list);
    hasMasks_ = masks;
    ++generation_;
  }
}

// Takes the most recently requested key first, so pictures on screen now go ahead of those
// scrolled past. With stamps 7, 9 and 9 the last one visited wins, because the comparison accepts
// equals.
void FrameGallery::decodeLoop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const std::string* best = nullptr;
    std::uint64_t bestStamp = 0;
    for (const auto& [key, stamp] : wanted_) {
      // Skips keys that another decoder has, that are on a page already, or that wait for upload.
      if (inProgress_.count(key) || cache_.count(key) || pending_.count(key)) continue;
      if (stamp >= bestStamp) {
        best = &key;
        bestStamp = stamp;
      }
    }
    if (!best) {
      wake_.wait_for(lock, std::chrono::milliseconds(200));
      continue;
    }
    // Copied because best points into wanted_, which other threads may change once the lock is
    // released.
    const std::string key = *best;
    inProgress_[key] = true;
    const std::uint64_t epoch = epoch_;
    lock.unlock();
    std::optional<Decoded> result;
    try {
      // 256 is the cell size, so the result fits both its cell and its quarter of the staging
      // buffer.
      result = decode(key, 256);
    } catch (const std::exception&) {
      result.reset();
    }
    lock.lock();
    inProgress_.erase(key);
    if (epoch != epoch_) continue;  // made for folders or a cache that are gone
    if (result) {
      result->epoch = epoch_;
      pending_.insert(result->key);
      decoded_.push_back(std::move(*result));
    } else {
      // A failed picture is tried again only if thumbnail asks for it again.
      wanted_.erase(key);
    }
  }
}

// Runs on the decoder threads and in the preview task. It must be called without mutex_, because
// framePath and maskPathFor lock it.
std::optional<FrameGallery::Decoded> FrameGallery::decode(const std::string& key,
                                                          int maxSide) const {
  std::string name = key;
  bool tint = false;
  // The suffix has 6 characters with its newline, so 7 leaves at least one for the name. "a.png"
  // with the suffix has 11, of which the first 5 become the name.
  if (key.size() >= 7 && key.compare(key.size() - 6, 6, kMaskSuffix) == 0) {
    name = key.substr(0, key.size() - 6);
    tint = true;
  }
  if (!isSafeFrameName(name)) return std::nullopt;
  std::optional<DecodedPicture> picture =
      decodePicture(framePath(name), tint ? maskPathFor(name) : std::string(), maxSide);
  if (!picture) return std::nullopt;
  Decoded out;
  out.key = key;
  out.width = picture->width;
  out.height = picture->height;
  out.pixels = std::move(picture->rgba);
  return out;
}

void FrameGallery::beginFrame() {
  ++frameNumber_;
  // Frames already submitted may still sample the retired preview, so the queue is drained before
  // it is destroyed.
  if (retiredPreview_) {
    {
      std::lock_guard queue(context_.mainQueueMutex());
      vkQueueWaitIdle(context_.mainQueue());
    }
    retiredPreview_.reset();
  }
  {
    std::lock_guard lock(mutex_);
    // Forgets keys no longer requested: one last wanted in frame 10 survives frame 12, as 10 + 2
    // is not below 12, and goes in frame 13.
    for (auto it = wanted_.begin(); it != wanted_.end();)
      it = it->second + 2 < frameNumber_ ? wanted_.erase(it) : std::next(it);
  }
  // Preview decodes given up on are dropped once they finish.
  std::erase_if(abandoned_, [](std::future<std::optional<Decoded>>& task) {
    return task.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  uploadThumbnails();
}

// A hit stamps its slot with the current frame, which protects it from early reuse; a miss records
// the wish and returns nothing. While live, masks are ignored.
std::optional<FrameGallery::Thumb> FrameGallery::thumbnail(const std::string& name,
                                                           bool withMask) {
  const std::string key = thumbnailKey(name, withMask && !live_.load());
  const auto hit = cache_.find(key);  // written only by this thread
  if (hit != cache_.end()) {
    Slot& slot = slots_[hit->second];
    slot.stamp = frameNumber_;
    // Page pixels become texture coordinates: x = 256 with a width of 200 runs from 256 / 2048 =
    // 0.125 to 456 / 2048, about 0.223.
    const float side = kPageSide;
    return Thumb{pages_[slot.page].texture,
                 {slot.x / side, slot.y / side},
                 {(slot.x + slot.width) / side, (slot.y + slot.height) / side},
                 slot.width,
                 slot.height};
  }
  {
    std::lock_guard lock(mutex_);
    wanted_[key] = frameNumber_;
  }
  wake_.notify_all();
  return std::nullopt;
}

void FrameGallery::waitForUpload() {
  if (!inFlight_) return;
  ui::waitForFence(context_.device(), fence_, "uploading frame thumbnails");  // else still in flight
  inFlight_ = false;
}

// All uploads share one command buffer, fence and staging buffer, so the last submission must
// finish before any of them is used again.
void FrameGallery::beginCommands() {
  waitForUpload();
  gs::checkVk(vkResetFences(context_.device(), 1, &fence_), "vkResetFences");
  gs::checkVk(vkResetCommandBuffer(commands_, 0), "vkResetCommandBuffer");
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  gs::checkVk(vkBeginCommandBuffer(commands_, &begin), "vkBeginCommandBuffer");
}

void FrameGallery::submitCommands() {
  gs::checkVk(vkEndCommandBuffer(commands_), "vkEndCommandBuffer");
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &commands_;
  {
    // Vulkan requires that only one thread at a time uses a queue, hence the lock around the
    // submit.
    std::lock_guard queue(context_.mainQueueMutex());
    gs::checkVk(vkQueueSubmit(context_.mainQueue(), 1, &submit, fence_), "vkQueueSubmit");
  }
  // Set only after a successful submit; otherwise the next wait would be for a fence that nothing
  // signals.
  inFlight_ = true;
}

// The page joins pages_ and slots_ only at the end, so a failure leaves both unchanged and the
// catch block frees the local handles.
void FrameGallery::addPage() {
  const VkDevice device = context_.device();
  Page page;
  auto release = [&] {
    if (page.view) vkDestroyImageView(device, page.view, nullptr);
    if (page.image) vkDestroyImage(device, page.image, nullptr);
    if (page.memory) vkFreeMemory(device, page.memory, nullptr);
  };
  try {
    ui::createSampledImage(context_, kPageSide, kPageSide, page.image, page.memory, page.view);

    beginCommands();
    VkImageMemoryBarrier toDst = pageBarrier(page.image, VK_IMAGE_LAYOUT_UNDEFINED,
                                             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                                             VK_ACCESS_TRANSFER_WRITE_BIT);
    vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &toDst);
    // A new image has undefined contents; clearing makes the unused parts of its cells
    // transparent.
    const VkClearColorValue clear{{0, 0, 0, 0}};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(commands_, page.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &clear, 1,
                         &range);
    VkImageMemoryBarrier toRead = pageBarrier(
        page.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
    vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                         &toRead);
    submitCommands();
    page.texture = renderer_.addTexture(page.view);
    if (!page.texture) throw Error("No interface texture is left for the frame thumbnails.");
  } catch (...) {
    if (page.image) {
      // The clear may still be queued: it must finish before the image goes.
      std::lock_guard queue(context_.mainQueueMutex());
      vkQueueWaitIdle(context_.mainQueue());
    }
    release();
    throw;
  }
  const int index = static_cast<int>(pages_.size());
  pages_.push_back(page);
  for (int y = 0; y < kPageSide; y += kCell)
    for (int x = 0; x < kPageSide; x += kCell) slots_.push_back({index, x, y, 0, 0, 0, {}});
}

// Picks a slot for each decoded picture, records all copies in one command buffer and then enters
// the keys in the cache.
void FrameGallery::uploadThumbnails() {
  std::vector<Decoded> batch;
  {
    std::lock_guard lock(mutex_);
    while (batch.size() < kPerFrame && !decoded_.empty()) {
      pending_.erase(decoded_.front().key);
      if (decoded_.front().epoch == epoch_) batch.push_back(std::move(decoded_.front()));
      decoded_.pop_front();
    }
  }
  if (batch.empty()) return;
  std::vector<int> chosen;
  // A chosen slot keeps an empty key until the end, so without this test two pictures of a batch
  // could get the same cell.
  auto taken = [&](int i) { return std::find(chosen.begin(), chosen.end(), i) != chosen.end(); };
  auto firstFree = [&]() {
    for (int i = 0; i < int(slots_.size()); ++i)
      if (slots_[i].key.empty() && !taken(i)) return i;
    return -1;
  };
  for (std::size_t k = 0; k < batch.size(); ++k) {
    int slot = firstFree();
    if (slot < 0 && pages_.size() < kMaxPages) {
      addPage();
      slot = firstFree();
    }
    if (slot < 0) {
      // With all pages full, the slot unused for longest is taken: of stamps 5, 3 and 8 the one
      // with 3.
      for (int i = 0; i < int(slots_.size()); ++i)
        if (!taken(i) && slots_[i].stamp < frameNumber_ &&
            (slot < 0 || slots_[i].stamp < slots_[slot].stamp))
          slot = i;
    }
    if (slot < 0) break;  // everything was drawn this frame: the rest is decoded again later
    if (!slots_[slot].key.empty()) {
      // Decoders read cache_ under the lock. The entry goes only if it still points at this slot,
      // so a newer place for the same key is kept.
      std::lock_guard lock(mutex_);
      const auto entry = cache_.find(slots_[slot].key);
      if (entry != cache_.end() && entry->second == slot) cache_.erase(entry);
    }
    slots_[slot].key.clear();
    chosen.push_back(slot);
  }
  if (chosen.empty()) return;
  // Pictures left without a slot are dropped here, so batch and chosen have matching indices from
  // now on.
  batch.resize(chosen.size());

  // Must come before the memcpy below, because it waits until the GPU has finished reading the
  // staging buffer for the last upload.
  beginCommands();
  std::vector<int> touched;
  for (int slot : chosen) touched.push_back(slots_[slot].page);
  std::sort(touched.begin(), touched.end());
  // Several cells may lie on one page, but its image must change layout only once.
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  std::vector<VkImageMemoryBarrier> barriers;
  for (int p : touched)
    barriers.push_back(pageBarrier(pages_[p].image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
                                   VK_ACCESS_TRANSFER_WRITE_BIT));
  vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                       VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr,
                       static_cast<std::uint32_t>(barriers.size()), barriers.data());
  for (std::size_t k = 0; k < batch.size(); ++k) {
    const Decoded& item = batch[k];
    const Slot& slot = slots_[chosen[k]];
    const std::size_t bytes = std::min<std::size_t>(item.pixels.size(), kQuarter);
    std::memcpy(static_cast<char*>(mapped_) + k * kQuarter, item.pixels.data(), bytes);
    VkBufferImageCopy copy{};
    copy.bufferOffset = k * kQuarter;
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageOffset = {slot.x, slot.y, 0};
    copy.imageExtent = {static_cast<std::uint32_t>(item.width),
                        static_cast<std::uint32_t>(item.height), 1};
    vkCmdCopyBufferToImage(commands_, staging_, pages_[slot.page].image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
  }
  // Swapping both pairs turns the same barriers round, which takes each page back from copy target
  // to shader reading.
  for (VkImageMemoryBarrier& b : barriers) {
    std::swap(b.oldLayout, b.newLayout);
    std::swap(b.srcAccessMask, b.dstAccessMask);
  }
  vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0, nullptr,
                       static_cast<std::uint32_t>(barriers.size()), barriers.data());
  submitCommands();

  // The cache is filled only after the submit, so an error above leaves no key pointing at a cell
  // that was not written.
  std::lock_guard lock(mutex_);
  for (std::size_t k = 0; k < batch.size(); ++k) {
    Slot& slot = slots_[chosen[k]];
    slot.key = batch[k].key;
    slot.width = batch[k].width;
    slot.height = batch[k].height;
    slot.stamp = frameNumber_;
    const auto before = cache_.find(slot.key);
    if (before != cache_.end() && before->second != chosen[k]) slots_[before->second].key.clear();
    cache_[slot.key] = chosen[k];
  }
}

// Meant to be called repeatedly: the first call for a key starts the decode and returns an empty
// state, and a later one uploads the result.
FrameGallery::Preview FrameGallery::preview(const std::string& name, bool withMask) {
  const std::string key = thumbnailKey(name, withMask && !live_.load());
  if (key != previewKey_) {
    // One preview decode at a time; one that takes too long is left to finish on its own.
    if (previewTask_.valid() && previewTask_.wait_for(kPreviewWait) != std::future_status::ready)
      abandoned_.push_back(std::move(previewTask_));
    // The future is finished or moved away by now. This matters because destroying an unfinished
    // std::async future blocks until its task ends.
    previewTask_ = {};
    previewKey_ = key;
    previewState_ = Preview{};
    previewTask_ = std::async(std::launch::async, [this, key] { return decode(key, 2000); });
  }
  if (previewTask_.valid() &&
      previewTask_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    std::optional<Decoded> result = previewTask_.get();
    previewTask_ = {};
    if (result) {
      {
        // An earlier frame may still be sampling the texture that the upload is about to replace.
        std::lock_guard queue(context_.mainQueueMutex());
        vkQueueWaitIdle(context_.mainQueue());
      }
      if (!previewTexture_) previewTexture_ = std::make_unique<Texture>();
      previewTexture_->upload(context_, renderer_, result->pixels.data(), result->width,
                              result->height);
      previewState_.texture = previewTexture_->id();
      previewState_.width = result->width;
      previewState_.height = result->height;
      previewState_.ready = true;
    } else {
      // Without pixels, missing means that the name is refused or the file is not there. A file
      // that exists but cannot be decoded gives ready without a texture, so the caller can tell
      // the two apart.
      std::error_code error;
      previewState_.missing =
          !isSafeFrameName(name) || !std::filesystem::exists(pathFromUtf8(framePath(name)), error);
      previewState_.ready = !previewState_.missing;
    }
  }
  return previewState_;
}

// Only parks the texture; beginFrame destroys it. If another is already parked, this one stays and
// the next preview uploads into it.
void FrameGallery::clearPreview() {
  if (previewTask_.valid() && previewTask_.wait_for(kPreviewWait) != std::future_status::ready)
    abandoned_.push_back(std::move(previewTask_));
  previewTask_ = {};
  previewKey_.clear();
  previewState_ = Preview{};
  // The frame being drawn may hold the picture already; it goes after that frame.
  if (previewTexture_ && previewTexture_->id() && !retiredPreview_)
    retiredPreview_ = std::move(previewTexture_);
}

}  // namespace vesk
