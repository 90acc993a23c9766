/*
 * Shows the engine's rendered frames inside the interface and lets the user steer the camera
 * behind them. draw turns mouse and keys into camera moves, sends the view to the engine, copies a
 * new frame through a staging buffer into a sampled image and lays the solved cameras over a
 * sparse scene. One command buffer and one fence serve every copy and queue wait, so settle has to
 * come before either is used again. setPoints belongs before a framing setFrusta, because
 * resetView measures the points.
 */
#include "app/viewport.h"

#include "platform/error.h"
#include "gs/gpu/check_vk.h"
#include "gs/gpu/vulkan_context.h"
#include "pipeline/engine.h"
#include "ui/fonts.h"
#include "ui/gpu_wait.h"
#include "ui/interface_image.h"
#include "ui/interface_renderer.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace vesk {
// A 1920x1080 frame in an 800x600 region has aspect 1.78 against 1.33, so it fills the width, its
// height becomes 450 and y is 75. A 1000x1000 frame fills the height instead: width 600, x 100.
// Empty sizes return early, which keeps zero out of the divisions.
ImageBox letterbox(int frameWidth, int frameHeight, float regionWidth, float regionHeight) {
  ImageBox box{0, 0, regionWidth, regionHeight};
  if (frameWidth <= 0 || frameHeight <= 0 || regionWidth <= 0 || regionHeight <= 0) return box;
  const float a = static_cast<float>(frameWidth) / static_cast<float>(frameHeight);
  const float r = regionWidth / regionHeight;
  if (std::abs(a - r) <= 0.01f) return box;
  if (a > r) {
    box.height = regionWidth / a;
    box.y = (regionHeight - box.height) / 2;
  } else {
    box.width = a * regionHeight;
    box.x = (regionWidth - box.width) / 2;
  }
  return box;
}

std::array<int, 2> renderPixels(float regionWidth, float regionHeight, float scaleX, float scaleY,
                                float renderScale) {
  return {std::max(16, static_cast<int>(scaleX * regionWidth * renderScale)),
          std::max(16, static_cast<int>(scaleY * regionHeight * renderScale))};
}

// Whether the path lies inside the folder, by whole normalised components: ".../output2/x" is
// not inside ".../output".
std::string viewportEmptyMessage(bool projectOpen, int activeStage, bool loadingImages,
                                 bool canTrain, int frameCount) {
  // The tests go by precedence: a running stage hides the hint to train even when a model is
  // ready. emptyState splits the text at the line breaks and centres each part.
  if (!projectOpen) return "The reconstruction appears here\nonce a stage has run.";
  if (activeStage == 0) return "Preparing frames…";
  if (activeStage == 1) return "COLMAP is reconstructing camera poses…";
  if (loadingImages) return "Loading images…";
  if (canTrain) return "Ready to train.\nThe scene will appear here as it converges.";
  if (frameCount > 0) return "Run the sparse reconstruction next.";
  return "The reconstruction appears here\nonce a stage has run.";
}

// Compares text only: neither path has to exist and links are not followed. The folder has to run
// out first with something of the path left over, so /a/output/mesh.glb is inside /a/output while
// /a/output itself is not.
bool pathInsideFolder(const std::string& path, const std::string& folder) {
  namespace fs = std::filesystem;
  const fs::path p = fs::path(path).lexically_normal(), f = fs::path(folder).lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
    ++pi;
  }
  return pi != p.end();
}

Viewport::Viewport(const gs::VulkanContext& context, ui::InterfaceRenderer& renderer)
    : context_(context), renderer_(renderer), device_(context.device()) {
  try {
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = context.mainFamily();
    gs::checkVk(vkCreateCommandPool(device_, &poolInfo, nullptr, &pool_), "vkCreateCommandPool");
    VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = pool_;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    gs::checkVk(vkAllocateCommandBuffers(device_, &allocate, &commands_),
                "vkAllocateCommandBuffers");
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    gs::checkVk(vkCreateFence(device_, &fenceInfo, nullptr, &fence_), "vkCreateFence");
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so what was made so far
    // is destroyed here. The command buffer goes with its pool.
    if (fence_) vkDestroyFence(device_, fence_, nullptr);
    if (pool_) vkDestroyCommandPool(device_, pool_, nullptr);
    throw;
  }
}

// Waits for the queue first because submitted work may still use the objects below. The exception
// has to stop here: one leaving a destructor ends the program.
Viewport::~Viewport() {
  try {
    waitForQueue();
  } catch (const std::exception&) {
    // Shutting down: the objects go regardless.
  }
  releaseImage();
  releaseStaging();
  if (fence_) vkDestroyFence(device_, fence_, nullptr);
  if (pool_) vkDestroyCommandPool(device_, pool_, nullptr);
}

// settle comes before the lock because it takes the same mutex, and before the submit because a
// fence may not be submitted while an earlier submission still owns it. The mutex stays held
// through the wait, so other threads that take it cannot submit meanwhile.
void Viewport::waitForQueue() {
  settle();
  // An empty batch's fence signals once everything submitted before it has finished; unlike
  // vkQueueWaitIdle it can be waited for with a limit.
  std::lock_guard lock(context_.mainQueueMutex());
  ui::checkGpu(vkQueueSubmit(context_.mainQueue(), 0, nullptr, fence_), "vkQueueSubmit");
  // Set only after the submit went through: had it thrown, nothing would ever signal the fence and
  // the next settle would wait in vain.
  fencePending_ = true;
  settleLocked("its work for the viewport");
}

void Viewport::submitAndWait() {
  settle();
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &commands_;
  std::lock_guard lock(context_.mainQueueMutex());
  ui::checkGpu(vkQueueSubmit(context_.mainQueue(), 1, &submit, fence_), "vkQueueSubmit");
  fencePending_ = true;
  settleLocked("copying the viewport's picture");
}

void Viewport::settle() {
  if (!fencePending_) return;
  std::lock_guard lock(context_.mainQueueMutex());
  settleLocked("its work for the viewport");
}

// The caller holds the queue mutex. The flag is cleared last, so an exception from the wait or the
// reset leaves the fence marked pending.
void Viewport::settleLocked(const char* what) {
  // A wait that ran out leaves the fence (and the command buffer) pending: the next use waits
  // for it again before touching either.
  ui::waitForFence(device_, fence_, what);
  gs::checkVk(vkResetFences(device_, 1, &fence_), "vkResetFences");
  fencePending_ = false;
}

// Parts of a staging buffer whose making failed part way are freed too.
void Viewport::releaseStaging() {
  if (mapped_) vkUnmapMemory(device_, stagingMemory_);
  if (staging_) vkDestroyBuffer(device_, staging_, nullptr);
  if (stagingMemory_) vkFreeMemory(device_, stagingMemory_, nullptr);
  staging_ = VK_NULL_HANDLE;
  stagingMemory_ = VK_NULL_HANDLE;
  mapped_ = nullptr;
  capacity_ = 0;
}

// Frees from the user down to what it uses: the texture refers to the view, the view to the image,
// the image to its memory. No submitted work may still draw it, hence the queue wait in
// uploadFrame and the destructor. The zeroed size makes the next frame create a new image.
void Viewport::releaseImage() {
  if (handle_) renderer_.removeTexture(handle_);
  if (view_) vkDestroyImageView(device_, view_, nullptr);
  if (image_) vkDestroyImage(device_, image_, nullptr);
  if (imageMemory_) vkFreeMemory(device_, imageMemory_, nullptr);
  handle_ = nullptr;
  view_ = VK_NULL_HANDLE;
  image_ = VK_NULL_HANDLE;
  imageMemory_ = VK_NULL_HANDLE;
  layout_ = VK_IMAGE_LAYOUT_UNDEFINED;
  imageWidth_ = imageHeight_ = 0;
}

void Viewport::uploadFrame(const ViewerFrame& frame) {
  // The sides are widened before multiplying, so a large frame cannot overflow an int, and a
  // negative side counts as zero. A 640x480 frame needs 1,228,800 bytes, or 307,200 elements in
  // pixels; one with fewer is dropped and the old picture stays.
  const VkDeviceSize bytes = static_cast<VkDeviceSize>(std::max(0, frame.width)) *
                             static_cast<VkDeviceSize>(std::max(0, frame.height)) * 4;
  if (bytes == 0 || frame.pixels.size() * 4 < bytes) return;
  settle();  // the last copy may still be running: its buffers are not touched before it ends
  if (frame.width != imageWidth_ || frame.height != imageHeight_) {
    waitForQueue();  // earlier frames may still draw the old image
    releaseImage();
    ui::createSampledImage(context_, static_cast<std::uint32_t>(frame.width),
                           static_cast<std::uint32_t>(frame.height), image_, imageMemory_, view_);
    handle_ = renderer_.addTexture(view_);
    if (!handle_) gs::checkVk(VK_ERROR_OUT_OF_POOL_MEMORY, "vkAllocateDescriptorSets");
    imageWidth_ = frame.width;
    imageHeight_ = frame.height;
    layout_ = VK_IMAGE_LAYOUT_UNDEFINED;
  }
  // The buffer only grows: a smaller frame reuses it and copies just its own bytes. capacity_ is
  // set once creation succeeded, so a failure leaves it at zero and the next frame starts over.
  if (capacity_ < bytes) {
    releaseStaging();
    ui::createStagingBuffer(context_, bytes, staging_, stagingMemory_, &mapped_);
    capacity_ = bytes;
  }
  std::memcpy(mapped_, frame.pixels.data(), bytes);

  gs::checkVk(vkResetCommandBuffer(commands_, 0), "vkResetCommandBuffer");
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  gs::checkVk(vkBeginCommandBuffer(commands_, &begin), "vkBeginCommandBuffer");
  VkImageMemoryBarrier toCopy{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  // A new image has no earlier access to wait for. Otherwise the barrier holds the copy back until
  // earlier fragment shaders on this queue have finished reading the last picture, which is what
  // lets a frame of the same size skip waitForQueue.
  toCopy.srcAccessMask =
      layout_ == VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL ? VK_ACCESS_SHADER_READ_BIT : 0;
  toCopy.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  toCopy.oldLayout = layout_;
  toCopy.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  toCopy.srcQueueFamilyIndex = toCopy.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  toCopy.image = image_;
  toCopy.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                       VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &toCopy);
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {static_cast<std::uint32_t>(frame.width),
                      static_cast<std::uint32_t>(frame.height), 1};
  vkCmdCopyBufferToImage(commands_, staging_, image_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                         &copy);
  VkImageMemoryBarrier toRead = toCopy;
  toRead.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  toRead.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
  toRead.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  toRead.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                       &toRead);
  gs::checkVk(vkEndCommandBuffer(commands_), "vkEndCommandBuffer");
  submitAndWait();
  layout_ = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

// The caller's set is left empty. Without cameras resetView returns at once, so the present view
// stays even when framing was asked for.
void Viewport::setFrusta(CameraSet& set, bool frame) {
  cameras_ = std::move(set);
  set = CameraSet{};
  hasCameras = !cameras_.cameras.empty();
  if (!hasCameras) framed = false;
  frusta_ = selectFrusta(cameras_, frustumDepth);
  if (frame) resetView();
}

void Viewport::setPoints(std::vector<gs::Vec3> points) { points_ = std::move(points); }

// Works in two steps: the orbit camera is first set to look the way the first solved camera does,
// then its distance is raised, never lowered, until cameras and points fit.
void Viewport::resetView() {
  if (!hasCameras) return;
  userMoved = false;
  framed = true;
  const SolvedCamera& first = cameras_.cameras.front();
  gs::Vec3 mean{0, 0, 0};
  for (const SolvedCamera& c : cameras_.cameras) mean = gs::add(mean, c.centre);
  mean = gs::mul(mean, 1.0f / static_cast<float>(cameras_.cameras.size()));
  gs::Vec3 dir = gs::sub(cameras_.centre, mean);
  float e = gs::length(dir);
  // Cameras spread evenly around the centre average out to the centre itself, leaving no direction
  // to look along; the first camera's forward row and the set's size are used instead.
  if (e < 1e-4f) {
    dir = {first.rotation[6], first.rotation[7], first.rotation[8]};
    e = cameras_.size;
  }
  // Dividing by the aspect roughly turns the photo's horizontal field of view into a vertical one:
  // 1.2 radians at aspect 1.5 gives 0.8, which lies inside the limits.
  frameFov = std::clamp(first.fov / std::max(0.5f, first.aspect), 0.4f, 1.4f);
  camera_.fov = frameFov;
  camera_.lookAt(cameras_.centre, std::max(0.5f * cameras_.size, 1.15f * e), cameras_.up, dir);
  gs::ViewCamera view;
  view.width = 1000;
  view.height = static_cast<std::int32_t>(1000 / std::max(0.1f, first.aspect));
  view.fx = view.fy = (static_cast<float>(view.height) / 2) / std::tan(camera_.fov / 2);
  view.rotation = first.rotation;
  // A pose maps a point p to R p + t, so the camera's centre c lands at the origin only when t =
  // -R c.
  for (int r = 0; r < 3; ++r)
    view.translation[r] = -(first.rotation[3 * r] * first.centre[0] +
                            first.rotation[3 * r + 1] * first.centre[1] +
                            first.rotation[3 * r + 2] * first.centre[2]);
  camera_.fromView(view,
                   std::max(0.001f, gs::length(gs::sub(first.centre, cameras_.centre))));
  camera_.distance *= 1.1f;
  // Seen from the first camera the rest of the path runs off screen and the points look like a
  // starfield: pull back along its view until every camera and most points are in the picture,
  // at the photos' own shape.
  const std::array<float, 9>& R = first.rotation;  // rows: right, down, forward
  const float tanV = std::tan(0.5f * frameFov), tanH = tanV * std::max(0.5f, first.aspect);
  // The eye sits a distance D behind the target along forward, so a point z further on has depth D
  // + z. It is in view when |x| / (D + z) is at most tanH, and likewise y with tanV, which solves
  // to the value returned. With x 2, y 0, z 1 and tanH 0.5 that is 4 - 1 = 3.
  auto needed = [&](const gs::Vec3& p) {  // the eye's distance from the target that shows p
    const gs::Vec3 d = gs::sub(p, camera_.target);
    const float x = R[0] * d[0] + R[1] * d[1] + R[2] * d[2];
    const float y = R[3] * d[0] + R[4] * d[1] + R[5] * d[2];
    const float z = R[6] * d[0] + R[7] * d[1] + R[8] * d[2];
    return std::max(std::abs(x) / tanH, std::abs(y) / tanV) - z;
  };
  float distance = camera_.distance;
  for (const SolvedCamera& c : cameras_.cameras) distance = std::max(distance, 1.08f * needed(c.centre));
  if (!points_.empty()) {
    std::vector<float> reach;  // the farthest tenth are strays
    reach.reserve(points_.size());
    for (const gs::Vec3& p : points_) reach.push_back(needed(p));
    // For 101 points this is index 90: nth_element puts there the value a full sort would, and the
    // larger ones are ignored. A single point gives index 0.
    const auto nth = reach.begin() + static_cast<std::ptrdiff_t>(0.9 * (reach.size() - 1));
    std::nth_element(reach.begin(), nth, reach.end());
    distance = std::max(distance, 1.08f * *nth);
  }
  camera_.distance = distance;
  camera_.fov = useFovOverride ? fovOverride : frameFov;
}

void Viewport::draw(Engine& engine, const TrainStatus& status, const ViewInfo& info) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImVec2 size = ImGui::GetContentRegionAvail();
  if (size.x < 32 || size.y < 32) return;
  ImGui::InvisibleButton("##viewport", size,
                         ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight |
                             ImGuiButtonFlags_MouseButtonMiddle);
  ImGui::SetItemAllowOverlap();
  const bool hovered = ImGui::IsItemHovered();
  const bool active = ImGui::IsItemActive();
  ImGuiIO& io = ImGui::GetIO();
  if (hovered && io.MouseWheel != 0) {
    camera_.zoom(io.MouseWheel);
    userMoved = true;
  }
  if (active) {
    const float dx = io.MouseDelta.x, dy = io.MouseDelta.y;
    const bool pan = ImGui::IsMouseDown(ImGuiMouseButton_Right) ||
                     ImGui::IsMouseDown(ImGuiMouseButton_Middle) ||
                     (ImGui::IsMouseDown(ImGuiMouseButton_Left) && io.KeyShift);
    if (dx != 0 || dy != 0) {
      userMoved = true;
      if (pan)
        camera_.pan(dx, dy, size.y);
      else if (ImGui::IsMouseDown(ImGuiMouseButton_Left))
        camera_.orbit(dx, dy);
    }
  }
  if (hovered || active) {
    const bool w = ImGui::IsKeyDown(GLFW_KEY_W);
    const bool s = ImGui::IsKeyDown(GLFW_KEY_S);
    if (w || s) {
      camera_.moveForward((w ? 0.02f : -0.02f) * camera_.distance);  // W wins over S
      userMoved = true;
    }
    if (ImGui::IsKeyPressed(GLFW_KEY_F, true)) resetView();
  }
  const float scale = status.state == TrainStatus::State::Training ? liveScale : 1.0f;
  camera_.fov = useFovOverride ? fovOverride : frameFov;
  const std::array<int, 2> pixels = renderPixels(size.x, size.y, io.DisplayFramebufferScale.x,
                                                 io.DisplayFramebufferScale.y, scale);
  const gs::ViewCamera view = camera_.viewProjection(pixels[0], pixels[1]);
  engine.setPointSize(ui::scaled(1) * 1.6f * io.DisplayFramebufferScale.x);
  // A still camera is not sent again unless the scene's serial changed or training runs, where the
  // model changes under a still camera. The comparison is bytewise over the whole struct.
  if (!sent_ || std::memcmp(&view, &lastSent_, sizeof view) != 0 ||
      status.state == TrainStatus::State::Training || info.serial != sentGeneration_) {
    engine.setViewCamera(view);
    lastSent_ = view;
    sent_ = true;
    sentGeneration_ = info.serial;
  }
  if (engine.latestFrame(latest_, lastFrame_)) {
    const auto start = std::chrono::steady_clock::now();
    lastFrame_ = latest_.serial;
    if (latest_.width > 0 && !latest_.pixels.empty()) uploadFrame(latest_);
    uploadMs = static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count()) /
               1e6f;
  }
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(origin, {origin.x + size.x, origin.y + size.y}, IM_COL32(12, 13, 16, 255));
  // The box follows the frame's own size, since a frame rendered before a resize still has the old
  // shape.
  if (handle_ && latest_.width > 0 && info.kind != ViewKind::None) {
    const ImageBox box = letterbox(latest_.width, latest_.height, size.x, size.y);
    list->AddImage(handle_, {origin.x + box.x, origin.y + box.y},
                   {origin.x + box.x + box.width, origin.y + box.y + box.height});
  }
  if (info.kind == ViewKind::Sparse) {
    const gs::ViewCamera overlay =
        camera_.viewProjection(static_cast<int>(size.x), static_cast<int>(size.y));
    drawCameras(list, origin, size, overlay);
  }
}

void Viewport::drawCameras(ImDrawList* list, ImVec2 origin, ImVec2 size,
                           const gs::ViewCamera& view) {
  if (!hasCameras || !showCameraPath) return;
  const float sx = size.x / static_cast<float>(view.width);
  const float sy = size.y / static_cast<float>(view.height);
  const auto& R = view.rotation;
  const auto& t = view.translation;
  auto depthOf = [&](const gs::Vec3& p) { return R[6] * p[0] + R[7] * p[1] + R[8] * p[2] + t[2]; };
  auto project = [&](const gs::Vec3& p, ImVec2& out) {
    const float z = depthOf(p);
    if (z <= 0.001f) return false;
    const float x = R[0] * p[0] + R[1] * p[1] + R[2] * p[2] + t[0];
    const float y = R[3] * p[0] + R[4] * p[1] + R[5] * p[2] + t[1];
    out = {(x * view.fx / z + view.cx) * sx + origin.x, (y * view.fy / z + view.cy) * sy + origin.y};
    return true;
  };
  std::vector<ImVec2> dots;
  bool previous = false;
  ImVec2 last;
  for (const SolvedCamera& c : cameras_.cameras) {
    ImVec2 p;
    const bool visible = project(c.centre, p);
    // A segment needs both of its ends projected, so the path breaks at a camera behind the eye
    // and starts again after it instead of joining across the gap.
    if (visible && previous) list->AddLine(last, p, IM_COL32(51, 217, 242, 255), 1.5f);
    if (visible) dots.push_back(p);
    previous = visible;
    last = p;
  }
  if (showViewDirections) {
    const float d = frustumDepth;
    for (std::uint64_t index : frusta_) {
      if (index >= cameras_.cameras.size()) continue;
      const SolvedCamera& c = cameras_.cameras[index];
      // b and h are half the width and half the height of the frustum's base at depth d: with fov
      // 1.2, aspect 1.5 and d 0.1 they are about 0.068 and 0.046.
      const float b = std::tan(c.fov / 2) * d;
      const float h = b / std::max(0.1f, c.aspect);
      const gs::Vec3 r{c.rotation[0], c.rotation[1], c.rotation[2]};
      const gs::Vec3 n{c.rotation[3], c.rotation[4], c.rotation[5]};
      const gs::Vec3 f{c.rotation[6], c.rotation[7], c.rotation[8]};
      const gs::Vec3 ahead = gs::add(c.centre, gs::mul(f, d));
      const float signs[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
      ImVec2 centre, corners[4];
      // A frustum too near the eye would sprawl over the view: left out, its dot stays.
      bool drawn = depthOf(c.centre) >= 2 * d && project(c.centre, centre);
      // One failing corner drops the whole frustum and ends the loop, so the corners are used only
      // when all four are set.
      for (int k = 0; k < 4 && drawn; ++k) {
        const gs::Vec3 corner =
            gs::add(ahead, gs::add(gs::mul(r, signs[k][0] * b), gs::mul(n, signs[k][1] * h)));
        drawn = depthOf(corner) >= d && project(corner, corners[k]);
      }
      if (!drawn) continue;
      for (int k = 0; k < 4; ++k) {
        list->AddLine(centre, corners[k], IM_COL32(250, 158, 56, 217), 1);
        list->AddLine(corners[k], corners[(k + 1) % 4], IM_COL32(250, 158, 56, 217), 1);
      }
    }
  }
  for (const ImVec2& p : dots) list->AddCircleFilled(p, 2.5f, IM_COL32(255, 199, 64, 255));
}

}  // namespace vesk
