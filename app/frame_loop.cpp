// The frame loop: wait for input, keep the swapchain matched to the window, open dropped paths,
// rebuild fonts on a scale change, draw the interface and present it.
#include "app/app.h"

#include "app/presentation.h"
#include "core/crash_report.h"
#include "core/file_replace.h"
#include "gs/gpu/check_vk.h"
#include "gs/gpu/vulkan_context.h"
#include "platform/dialogs.h"
#include "platform/environment.h"
#include "platform/error.h"
#include "platform/interrupt_signals.h"
#include "ui/fonts.h"
#include "ui/gpu_wait.h"
#include "ui/interface_renderer.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_impl_glfw.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

namespace vesk {
namespace {

constexpr float kTopBarHeight = 46;
constexpr float kStatusBarHeight = 24;

// Ends a frame that a throw left half built, so the next one starts clean.
void abandonImGuiFrame() {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  if (!g.WithinFrameScope) return;
  ImGui::ErrorCheckEndFrameRecover(nullptr);
  g.FontStack.resize(0);  // fonts pushed by the panels that threw
  ImGui::SetCurrentFont(ImGui::GetDefaultFont());
  ImGui::EndFrame();
}

}  // namespace

bool App::frameLoop() {
  while (!glfwWindowShouldClose(window)) {
    try {
      drawFrame();
      gpuBehind = false;
      frameError.clear();
    } catch (const ui::DeviceLost& e) {
      abandonImGuiFrame();
      deviceLost(e.what());
      return false;
    } catch (const ui::GpuWaitTimedOut& e) {
      // The GPU is busy with work queued ahead of the window (a training step, a matcher
      // batch): skip this frame, the next one tries again.
      abandonImGuiFrame();
      if (!gpuBehind)
        log.add(2, std::string(e.what()) + " The window skips frames until it catches up.");
      gpuBehind = true;
    } catch (const std::exception& e) {
      abandonImGuiFrame();
      if (frameError != e.what()) {  // once, not at the frame rate
        frameError = e.what();
        log.add(3, "The window could not be drawn: " + frameError);
        showError(frameError, "Something went wrong");
      }
    }
  }
  return true;
}

void App::drawFrame() {
  if (isBusy() || input.pending())
    glfwPollEvents();
  else
    glfwWaitEventsTimeout(0.05);
  if (interruptRequested()) glfwSetWindowShouldClose(window, GLFW_TRUE);

  int width = 0, height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  if (width > 0 && height > 0 &&
      (swapchainRebuild || width != presentation->width() || height != presentation->height())) {
    resizeSwapchain(width, height);
    swapchainRebuild = false;
  }
  if (glfwGetWindowAttrib(window, GLFW_ICONIFIED)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return;
  }

  std::vector<std::vector<std::string>> drops;
  {
    std::lock_guard lock(dropMutex);
    drops.swap(pendingDrops);
  }
  for (const std::vector<std::string>& paths : drops) openPaths(paths);

  if (fontsDirty) rebuildFonts();

  ImGui_ImplGlfw_NewFrame();
  takeFrameInput();
  ImGui::NewFrame();
  drawUi();
  ImGui::Render();
  ImDrawData* data = ImGui::GetDrawData();
  if (data->DisplaySize.x > 0 && data->DisplaySize.y > 0 && renderFrame(data) &&
      !swapchainRebuild) {
    present();
    countFrameForTests();
  }
}

// With VESK_TEST_FRAME_FILE set, the number of frames presented so far is kept in that file, so
// a test can wait until what it did has been drawn instead of for a fixed time.
void App::countFrameForTests() {
  static const std::string file = environmentValue("VESK_TEST_FRAME_FILE").value_or("");
  if (file.empty()) return;
  ++presentedFrames;
  // Replaced whole, so a test never reads it empty between a truncation and the write.
  FileReplace how;
  how.suffix = ".tmp";
  try {
    replaceFile(file, std::to_string(presentedFrames) + "\n", how);
  } catch (const std::exception&) {
  }
}

void App::deviceLost(const std::string& reason) {
  log.add(3, "The GPU stopped working (" + reason + "). Quillane has to close; what it was " +
                 "doing is in the crash report in " + crashDir() + ".");
  raiseFatal(("GPU device lost: " + reason).c_str());
  systemDialogs().message(DialogKind::error, "Quillane",
                          "The GPU stopped working, so Quillane has to close. Its crash report "
                          "and session log are in " + crashDir() + ".");
}

// After the back end's new frame, which read the pointer and buttons as they are now: the frame
// sees them as they were at the last event it takes, and the keys likewise.
void App::takeFrameInput() {
  FrameInput frame = input.nextFrame();
  applyFrameInput(frame, input, ImGui::GetIO());
  framePresses = std::move(frame.presses);
}

bool App::keyPressed(int key, bool withRepeats) const {
  // The error message stands over every sheet and does not take Escape: nor does the sheet under it.
  if (key == GLFW_KEY_ESCAPE && !errorMessage.empty()) return false;
  return keyPressedIn(framePresses, key, withRepeats);
}

void App::rebuildFonts() {
  fontsDirty = false;
  const float scale = interfaceScale();
  if (std::abs(scale - fontScale) < 0.001f) return;
  {
    std::lock_guard lock(vulkan->mainQueueMutex());
    ui::checkGpu(vkQueueWaitIdle(vulkan->mainQueue()), "vkQueueWaitIdle");
  }
  renderer->destroyFontTexture();
  const float ratio = scale / fontScale;
  fontScale = scale;
  ui::loadFonts(scale);
  renderer->createFontTexture();  // holds the queue's mutex for the upload
  sidebarWidth *= ratio;
  consoleHeight *= ratio;
}

bool App::renderFrame(ImDrawData* data) {
  Presentation& p = *presentation;
  const Presentation::Semaphores& semaphores = p.semaphores(p.semaphoreIndex);
  std::uint32_t image = 0;
  const VkResult acquired = vkAcquireNextImageKHR(vulkan->device(), p.swapchain(), ui::gpuWaitLimit(),
                                                  semaphores.imageAcquired, VK_NULL_HANDLE, &image);
  if (acquired == VK_ERROR_OUT_OF_DATE_KHR || acquired == VK_SUBOPTIMAL_KHR)
    swapchainRebuild = true;
  if (acquired == VK_ERROR_OUT_OF_DATE_KHR) return false;
  if (acquired == VK_TIMEOUT || acquired == VK_NOT_READY)
    throw ui::GpuWaitTimedOut("The GPU did not give the window an image to draw within 10 s.");
  if (acquired != VK_SUBOPTIMAL_KHR) ui::checkGpu(acquired, "vkAcquireNextImageKHR");
  p.frameIndex = image;
  Presentation::Frame& frame = p.frame(image);

  try {
    ui::waitForFence(vulkan->device(), frame.fence, "drawing the window");
  } catch (const ui::GpuWaitTimedOut&) {
    // The acquired image's semaphore will be signalled with nothing to wait on it: a rebuilt
    // swapchain brings fresh ones.
    swapchainRebuild = true;
    throw;
  }
  gs::checkVk(vkResetCommandPool(vulkan->device(), frame.pool, 0), "vkResetCommandPool");
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  gs::checkVk(vkBeginCommandBuffer(frame.commands, &begin), "vkBeginCommandBuffer");
  VkRenderPassBeginInfo pass{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  pass.renderPass = p.renderPass();
  pass.framebuffer = frame.framebuffer;
  pass.renderArea.extent = {static_cast<std::uint32_t>(p.width()),
                            static_cast<std::uint32_t>(p.height())};
  pass.clearValueCount = 1;
  pass.pClearValues = &p.clearValue;
  vkCmdBeginRenderPass(frame.commands, &pass, VK_SUBPASS_CONTENTS_INLINE);
  renderer->render(data, frame.commands, image);
  vkCmdEndRenderPass(frame.commands);
  gs::checkVk(vkEndCommandBuffer(frame.commands), "vkEndCommandBuffer");

  const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.waitSemaphoreCount = 1;
  submit.pWaitSemaphores = &semaphores.imageAcquired;
  submit.pWaitDstStageMask = &stage;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &frame.commands;
  submit.signalSemaphoreCount = 1;
  submit.pSignalSemaphores = &semaphores.renderComplete;
  VkResult submitted;
  {
    std::lock_guard lock(vulkan->mainQueueMutex());
    // Reset only now: a frame that fails before the submit keeps its fence signalled.
    gs::checkVk(vkResetFences(vulkan->device(), 1, &frame.fence), "vkResetFences");
    submitted = vkQueueSubmit(vulkan->mainQueue(), 1, &submit, frame.fence);
  }
  if (submitted == VK_ERROR_DEVICE_LOST) ui::checkGpu(submitted, "vkQueueSubmit");
  if (submitted != VK_SUCCESS && submitted != VK_SUBOPTIMAL_KHR) {
    std::fprintf(stderr, "[vulkan] VkResult %d\n", static_cast<int>(submitted));
    // Nothing will signal this fence or wait on the acquired semaphore: a fresh fence and a
    // rebuilt swapchain (with fresh semaphores) keep the next frames from hanging.
    p.renewFence(image);
    swapchainRebuild = true;
    return false;
  }
  return true;
}

void App::present() {
  Presentation& p = *presentation;
  VkSwapchainKHR swapchain = p.swapchain();
  VkPresentInfoKHR info{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  info.waitSemaphoreCount = 1;
  info.pWaitSemaphores = &p.semaphores(p.semaphoreIndex).renderComplete;
  info.swapchainCount = 1;
  info.pSwapchains = &swapchain;
  info.pImageIndices = &p.frameIndex;
  VkResult presented;
  {
    std::lock_guard lock(vulkan->mainQueueMutex());
    presented = vkQueuePresentKHR(vulkan->mainQueue(), &info);
  }
  if (presented == VK_ERROR_OUT_OF_DATE_KHR) {
    swapchainRebuild = true;
    return;
  }
  if (presented == VK_SUBOPTIMAL_KHR) swapchainRebuild = true;
  else if (presented != VK_SUCCESS) ui::checkGpu(presented, "vkQueuePresentKHR");
  p.semaphoreIndex = (p.semaphoreIndex + 1) % p.semaphoreCount();
}

void App::drawUi() {
  keepBatchStopping();
  if (!ImGui::GetIO().WantTextInput) {
    for (const auto [key, mods, repeat] : framePresses) {  // text size keys repeat while held
      if (!(mods & GLFW_MOD_CONTROL)) continue;
      if (key == GLFW_KEY_EQUAL || key == GLFW_KEY_KP_ADD) setTextScale(preferences.textSize + 0.1f);
      if (key == GLFW_KEY_MINUS || key == GLFW_KEY_KP_SUBTRACT)
        setTextScale(preferences.textSize - 0.1f);
      if (key == GLFW_KEY_0 || key == GLFW_KEY_KP_0) setTextScale(1.0f);
    }
  }

  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, 0});
  ImGui::Begin("##main", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::PopStyleVar(4);
  topBar();
  const bool somethingOpen = projectOpen() || !openedScene.empty();
  const float bottom = somethingOpen ? ui::scaled(kStatusBarHeight) : 0;
  ImGui::SetCursorPos({0, ui::scaled(kTopBarHeight)});
  const float height = std::max(1.0f, viewport->Size.y - ui::scaled(kTopBarHeight) - bottom);
  ImGui::BeginChild("##content", {viewport->Size.x, height}, false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  if (somethingOpen)
    contentLayout();
  else
    homeScreen();
  ImGui::EndChild();
  if (somethingOpen) statusBar();
  ImGui::End();
  dialogs();
  if (widgetGalleryShown) widgetGallery();
}

}  // namespace vesk
