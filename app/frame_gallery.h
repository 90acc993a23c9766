#pragma once

#include "app/texture.h"

#include <vulkan/vulkan.h>

#include <imgui.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vesk::gs {
class VulkanContext;
}
namespace vesk::ui {
class InterfaceRenderer;
}

namespace vesk {

// The windowed program's picture of a project's extracted frames: the sorted list of frame
// files, whether masks exist, small thumbnails packed into up to four 2048 × 2048 atlas pages,
// and one large preview. A scanner thread lists the folder and two decoders shrink frames;
// the interface thread only looks up, records requests and uploads at most four thumbnails a
// frame. Every public call comes from the interface thread.
class FrameGallery {
 public:
  struct Thumb {
    ImTextureID texture;
    ImVec2 uv0, uv1;
    int width, height;
  };
  struct Preview {
    ImTextureID texture = nullptr;
    int width = 0, height = 0;
    bool ready = false;    // decoded (texture set) or undecodable (texture null)
    bool missing = false;  // the file is gone
  };
  struct Decoded {
    std::string key;
    std::uint64_t epoch = 0;
    int width = 1, height = 1;
    std::vector<std::uint8_t> pixels;  // RGBA, alpha 255
  };

  FrameGallery(const gs::VulkanContext& context, ui::InterfaceRenderer& renderer);
  ~FrameGallery();
  FrameGallery(const FrameGallery&) = delete;
  FrameGallery& operator=(const FrameGallery&) = delete;

  void setFolders(const std::string& framesDir, const std::string& masksDir);
  void setLive(bool live);
  bool live() const { return live_.load(); }
  void rescan();
  // Once per interface frame before any cell asks: expires requests, uploads finished ones.
  void beginFrame();
  std::optional<Thumb> thumbnail(const std::string& name, bool withMask);
  std::vector<std::string> frames() const;
  std::uint64_t generation() const { return generation_.load(); }
  bool hasMasks() const;
  std::string framePath(const std::string& name) const;
  void clearCache();

  Preview preview(const std::string& name, bool withMask);
  void clearPreview();

  // Reads and shrinks one key (name, or name + "\n#mask"); any thread.
  std::optional<Decoded> decode(const std::string& key, int maxSide) const;

 private:
  struct Page {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    ImTextureID texture = nullptr;
  };
  struct Slot {
    int page = 0, x = 0, y = 0, width = 0, height = 0;
    std::uint64_t stamp = 0;
    std::string key;
  };

  void createObjects();
  void releaseObjects();  // every Vulkan object made so far, once the queue is idle
  void scanLoop();
  void scanFolder(bool full);
  void decodeLoop();
  void uploadThumbnails();
  void addPage();
  void beginCommands();
  void submitCommands();
  void waitForUpload();
  std::string maskPathFor(const std::string& name) const;

  const gs::VulkanContext& context_;
  ui::InterfaceRenderer& renderer_;
  mutable std::mutex mutex_;
  std::string framesDir_, masksDir_;
  std::vector<std::string> frames_;
  std::map<std::string, std::uint64_t> sizes_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> live_{false};
  bool hasMasks_ = false;
  bool scanRequested_ = false, fullScan_ = false;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, std::uint64_t> wanted_;
  std::map<std::string, bool> inProgress_;
  std::deque<Decoded> decoded_;
  // Keys in decoded_: decoders outrun the four uploads a frame, and a key decoded twice would
  // take two slots, so that evicting the stale one forgot the live one.
  std::set<std::string> pending_;
  std::uint64_t frameNumber_ = 0;
  std::uint64_t epoch_ = 0;
  std::vector<Page> pages_;
  VkSampler sampler_ = VK_NULL_HANDLE;
  std::vector<Slot> slots_;
  std::map<std::string, int> cache_;
  VkBuffer staging_ = VK_NULL_HANDLE;
  VkDeviceMemory stagingMemory_ = VK_NULL_HANDLE;
  void* mapped_ = nullptr;
  VkCommandPool commandPool_ = VK_NULL_HANDLE;
  VkCommandBuffer commands_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  bool inFlight_ = false;
  std::string previewKey_;
  std::future<std::optional<Decoded>> previewTask_;
  // Preview decodes given up waiting for; collected when done, awaited at the end.
  std::vector<std::future<std::optional<Decoded>>> abandoned_;
  std::unique_ptr<Texture> previewTexture_;
  // A preview closed in a frame that already drew it: freed once that frame has been rendered.
  std::unique_ptr<Texture> retiredPreview_;
  Preview previewState_;
  std::vector<std::jthread> decoders_;
  std::jthread scanner_;
};

// A turning arc drawn while a picture loads.
void waitArc(ImDrawList* list, ImVec2 centre, float radius, const ImVec4& colour);

}  // namespace vesk
