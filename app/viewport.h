#pragma once

#include "files/camera_set.h"
#include "files/orbit_camera.h"
#include "files/view_camera.h"
#include "pipeline/train_status.h"
#include "pipeline/viewer_types.h"

#include <imgui.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

namespace gs {
class VulkanContext;
}
namespace ui {
class InterfaceRenderer;
}
class Engine;

// Where a frame of that size is drawn in a region: the whole region when the aspects agree
// within 0.01, else letterboxed and centred. Offsets from the region's top-left.
struct ImageBox {
  float x = 0, y = 0, width = 0, height = 0;
};
ImageBox letterbox(int frameWidth, int frameHeight, float regionWidth, float regionHeight);

// The render size in pixels of a region in points: framebuffer scale × size × render scale,
// truncated, at least 16 along each side.
std::array<int, 2> renderPixels(float regionWidth, float regionHeight, float scaleX, float scaleY,
                                float renderScale);

// The empty viewport's message. activeStage: 0 Prepare frames, 1 the camera solve, else none.
std::string viewportEmptyMessage(bool projectOpen, int activeStage, bool loadingImages,
                                 bool canTrain, int frameCount);

// Whether the path lies inside the folder, by whole normalised components.
bool pathInsideFolder(const std::string& path, const std::string& folder);

// The 3D view: the camera the user moves, the engine's newest frame copied into an image the
// interface draws, and the solved cameras over the sparse cloud. Interface thread only. Holds
// GPU objects of the shared context; the renderer and the context outlive it.
class Viewport {
 public:
  Viewport(const gs::VulkanContext& context, ui::InterfaceRenderer& renderer);
  ~Viewport();
  Viewport(const Viewport&) = delete;
  Viewport& operator=(const Viewport&) = delete;

  void draw(Engine& engine, const TrainStatus& status, const ViewInfo& info);
  // Takes the set over and rebuilds the frusta; frames it when asked (and it has cameras). An
  // empty set clears them.
  void setFrusta(CameraSet& set, bool frame);
  // The sparse points the framing keeps in view.
  void setPoints(std::vector<gs::Vec3> points);
  // Back to the first framing: from behind the first camera, far enough back that every camera
  // and most points are in the picture.
  void resetView();
  void uploadFrame(const ViewerFrame& frame);
  void releaseStaging();
  void releaseImage();

  // The image the last frame went into (null when there is none) and its size.
  VkImage image() const { return image_; }
  int imageWidth() const { return imageWidth_; }
  int imageHeight() const { return imageHeight_; }

  OrbitCamera& camera() { return camera_; }
  const CameraSet& cameraSet() const { return cameras_; }
  CameraSet& cameraSet() { return cameras_; }

  int mode = 0;  // 0 automatic, 1 Frames, 2 Sparse, 3 Splat, 4 Mesh
  float fovOverride = 0;
  bool useFovOverride = false;
  bool showCameraPath = true;
  bool showViewDirections = true;
  float liveScale = 0.75f;
  float uploadMs = 0;
  float frustumDepth = 0.1f;
  bool userMoved = false;
  bool hasCameras = false;
  bool framed = false;  // framed from solved cameras at least once since they came
  float frameFov = 0.9f;

 private:
  void drawCameras(ImDrawList* list, ImVec2 origin, ImVec2 size, const gs::ViewCamera& view);
  // Waits, within a time limit, for everything submitted to the interface queue so far.
  void waitForQueue();
  // Submits the recorded command buffer and waits for it within a time limit.
  void submitAndWait();
  // Waits for the fence of an earlier wait that ran out, within the limit.
  void settle();
  void settleLocked(const char* what);

  const gs::VulkanContext& context_;
  ui::InterfaceRenderer& renderer_;
  VkDevice device_ = VK_NULL_HANDLE;
  OrbitCamera camera_;
  VkImage image_ = VK_NULL_HANDLE;
  VkDeviceMemory imageMemory_ = VK_NULL_HANDLE;
  VkImageView view_ = VK_NULL_HANDLE;
  ImTextureID handle_ = nullptr;
  VkImageLayout layout_ = VK_IMAGE_LAYOUT_UNDEFINED;
  int imageWidth_ = 0, imageHeight_ = 0;
  VkBuffer staging_ = VK_NULL_HANDLE;
  VkDeviceMemory stagingMemory_ = VK_NULL_HANDLE;
  void* mapped_ = nullptr;
  VkDeviceSize capacity_ = 0;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer commands_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  bool fencePending_ = false;  // submitted, not yet seen signalled
  ViewerFrame latest_;
  std::uint64_t lastFrame_ = 0;
  CameraSet cameras_;
  std::vector<gs::Vec3> points_;
  std::vector<std::uint64_t> frusta_;
  gs::ViewCamera lastSent_;
  bool sent_ = false;
  std::uint64_t sentGeneration_ = 0;
};

}  // namespace vesk
