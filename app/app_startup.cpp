// Start-up and shutdown of the window, the GPU and the interface.
#include "app/app.h"

#include "app/embedded_images.h"
#include "app/frame_gallery.h"
#include "app/presentation.h"
#include "core/app_folders.h"
#include "core/crash_report.h"
#include "files/image_io.h"
#include "gs/gpu/vulkan_context.h"
#include "pipeline/engine.h"
#include "pipeline/pipeline.h"
#include "platform/dialogs.h"
#include "platform/environment.h"
#include "platform/interrupt_signals.h"
#include "ui/fonts.h"
#include "app/viewport.h"
#include "ui/interface_renderer.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace vesk {
namespace {

constexpr const char* kVersion = "1.3.2";

void glfwErrorCallback(int code, const char* text) {
  std::fprintf(stderr, "GLFW error %d: %s\n", code, text ? text : "");
}

// Only raises the flag: this runs inside GLFW's event handling, and the fonts are rebuilt
// elsewhere.
void contentScaleCallback(GLFWwindow* window, float, float) {
  if (App* app = static_cast<App*>(glfwGetWindowUserPointer(window))) app->fontsDirty = true;
}

// The pointer, buttons, keys, text and wheel go through the App's input queue rather than
// straight into Dear ImGui, so that no press or release is lost between two slow frames.
InputQueue* inputOf(GLFWwindow* window) {
  // Null until createWindow stores the App in the window, so each callback checks before using it.
  App* app = static_cast<App*>(glfwGetWindowUserPointer(window));
  return app ? &app->input : nullptr;
}

void cursorPosCallback(GLFWwindow* window, double x, double y) {
  if (InputQueue* input = inputOf(window)) input->pointerMoved(static_cast<float>(x), static_cast<float>(y));
}

// Dear ImGui's back end hears of both entering and leaving; the queue is told only of leaving.
void cursorEnterCallback(GLFWwindow* window, int entered) {
  ImGui_ImplGlfw_CursorEnterCallback(window, entered);
  if (InputQueue* input = inputOf(window); input && !entered) input->pointerLeft();
}

void mouseButtonCallback(GLFWwindow* window, int button, int action, int) {
  if (InputQueue* input = inputOf(window)) input->button(button, action == GLFW_PRESS);
}

void scrollCallback(GLFWwindow* window, double dx, double dy) {
  if (InputQueue* input = inputOf(window)) input->wheel(static_cast<float>(dx), static_cast<float>(dy));
}

// The action is passed on whole, unlike a mouse button's, because keys also report repeats.
void keyCallback(GLFWwindow* window, int key, int, int action, int mods) {
  if (InputQueue* input = inputOf(window)) input->key(key, action, mods);
}

void charCallback(GLFWwindow* window, unsigned codepoint) {
  if (InputQueue* input = inputOf(window)) input->character(codepoint);
}

// GLFW owns the path strings and keeps them only until this callback returns, so onDrop has to
// copy what it wants to keep.
void dropCallback(GLFWwindow* window, int count, const char** paths) {
  if (App* app = static_cast<App*>(glfwGetWindowUserPointer(window))) app->onDrop(count, paths);
}

[[noreturn]] void crashOnPurpose() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;  // an access fault, so the crash handlers write their report
  std::abort();
}

}  // namespace

// Start-up runs inside one try block: whatever throws there is logged, shown to the user and
// turned into exit code 1. Parts already built are left to the destructor, whose shutdown copes
// with a half-finished start.
int App::run(const std::string& path) {
  log.setConsoleEcho(true, 0);
  log.openFile(appDataDir() + "/logs/Quillane.log");
  // Installed once the log file is open, because the reporter is handed the log, and before the
  // deliberate crash below, which is there to exercise it.
  installCrashReporter("Quillane", &log);
  log.add(0, std::string("Quillane ") + kVersion + " starting");
  if (environmentFlag("VESK_TEST_CRASH")) {
    log.add(2, "Crashing on purpose (VESK_TEST_CRASH)");
    crashOnPurpose();
  }
  // Lives until run returns, so it covers both start-up and the frame loop.
  InterruptSignals interrupts;  // Ctrl-C and SIGTERM close the window like its close button
  try {
    const bool layersAllowed = environmentFlag("VESK_ALLOW_VULKAN_LAYERS");
    for (const std::string& layer : gs::implicitVulkanLayers())
      log.add(0, (layersAllowed ? "Vulkan layer allowed: " : "Vulkan layer kept out: ") + layer);
    // This list serves the log alone, so a failure is only a warning; createDevice decides whether
    // the program can start.
    try {
      const std::vector<gs::DeviceInfo> devices = gs::listDevices();
      for (std::size_t i = 0; i < devices.size(); ++i) {
        std::string line = "Vulkan device [" + std::to_string(i) + "]: " + devices[i].describe();
        if (!devices[i].driver.empty()) line += " · driver " + devices[i].driver;
        log.add(0, line);
      }
    } catch (const std::exception& e) {
      log.add(2, std::string("Could not list Vulkan devices: ") + e.what());
    }
    log.add(0, "Creating the window");
    // The order is fixed: the Vulkan surface needs the window, and the interface renderer needs
    // the device and the swapchain's render pass.
    createWindow();
    log.add(0, "Creating the Vulkan device");
    createDevice();
    log.add(0, "Setting up the interface");
    setUpInterface();
    log.add(0, "Building the GPU kernels");
    // The engine comes before the pipeline, which keeps to it for its work, and the viewport and
    // gallery come after the renderer they are built on.
    engine = std::make_unique<Engine>(*vulkan, &log);
    engine->setViewerEnabled(preferences.visualizer);
    pipeline = std::make_unique<Pipeline>(*engine, &log, &preferences);
    viewport = std::make_unique<Viewport>(*vulkan, *renderer);
    gallery = std::make_unique<FrameGallery>(*vulkan, *renderer);
    log.add(0, "Ready");
    const std::string report = newCrashReports();
    if (!report.empty()) {
      crashNotice = "Quillane closed unexpectedly last time. Its crash report and session log are "
                    "in " + crashDir() + " (" + std::filesystem::path(report).filename().string() +
                    ") — nothing was sent anywhere. Help ▸ Show logs and crash reports opens the "
                    "folder.";
      log.add(2, crashNotice);
    }
    // Queued like a dropped path, so a project that fails to open is not a start-up failure.
    if (!path.empty()) queuePaths({path});
    if (colmapExecutable.empty())
      log.add(2, "COLMAP was not found. Sparse reconstruction needs it: set its folder in "
                 "Preferences.");
    widgetGalleryShown = environmentFlag("VESK_TEST_WIDGETS");
  } catch (const std::exception& e) {
    log.add(3, std::string("Could not start: ") + e.what());
    // A system dialog, because the failure may have come before the window or the interface
    // existed.
    systemDialogs().message(DialogKind::error, "Quillane",
                            std::string("Quillane could not start:\n\n") + e.what());
    return 1;
  }
  // Failures of a drawn frame are the loop's own: they are not start-up failures.
  const bool deviceKept = frameLoop();
  // A lost device ends the loop with false and gives exit code 1 as well, even though start-up
  // succeeded.
  if (pipeline && pipeline->isRunning()) pipeline->cancel();
  return deviceKept ? 0 : 1;
}

void App::createWindow() {
  // GLFW allows this before glfwInit, so errors raised by the initialisation itself are printed
  // too.
  glfwSetErrorCallback(glfwErrorCallback);
  if (!glfwInit()) throw std::runtime_error("Could not initialise the windowing system (GLFW).");
  if (!glfwVulkanSupported())
    throw std::runtime_error("No Vulkan loader found. Install or update the graphics driver.");
  // Vulkan draws the window, and GLFW can make a Vulkan surface only for a window without an
  // OpenGL context.
  glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  // Hidden until it has been centred, so that it does not appear in one place and jump to another.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "io.quillane.Quillane");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "quillane");
  WorkArea area;
  float sx = 1, sy = 1;
  // Without a monitor the work area stays zero: the window is then 1440 × 900 and is not centred.
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
    glfwGetMonitorWorkarea(monitor, &area.x, &area.y, &area.width, &area.height);
    glfwGetMonitorContentScale(monitor, &sx, &sy);
  }
  const WindowSize size = initialWindowSize(area, sx, sy);
  window = glfwCreateWindow(size.width, size.height, "Quillane", nullptr, nullptr);
  if (!window) throw std::runtime_error("Could not create the window.");
  if (area.width > 0 && area.height > 0) {
    int ww = 0, wh = 0;
    // Read back because monitor scaling can change the requested size. If 1152 became 1728 in a
    // work area 1920 wide starting at 0, the window goes to x = 96.
    glfwGetWindowSize(window, &ww, &wh);
    glfwSetWindowPos(window, (area.width - ww) / 2 + area.x, (area.height - wh) / 2 + area.y);
  }
  glfwShowWindow(window);
  // Set before any callback is registered, since the callbacks find the App through this pointer.
  glfwSetWindowUserPointer(window, this);
  glfwSetDropCallback(window, dropCallback);
  // The icon is optional: a missing or undecodable picture is passed over. GLFW copies the pixels,
  // so they may go at the end of the block.
  if (const EmbeddedImage* mark = findEmbeddedImage("AppMark.png")) {
    if (std::optional<gs::RGBA8Image> pixels = gs::decodeRGBA8(mark->bytes, mark->size)) {
      GLFWimage icon{pixels->width, pixels->height, pixels->pixels.data()};
      glfwSetWindowIcon(window, 1, &icon);
    }
  }
}

void App::createDevice() {
  gs::ContextOptions options;
  std::uint32_t count = 0;
  const char** extensions = glfwGetRequiredInstanceExtensions(&count);
  // The names are copied; the array belongs to GLFW. If GLFW finds no usable extensions, count is
  // 0 and nothing is added.
  for (std::uint32_t i = 0; i < count; ++i) options.instanceExtensions.emplace_back(extensions[i]);
  options.presentation = true;
  options.deviceIndex = preferences.deviceIndex;
  // Releases any earlier context first; assignment alone would build the new one while the old
  // still existed.
  vulkan.reset();
  vulkan = std::make_unique<gs::VulkanContext>(options);
  gs::checkVk(glfwCreateWindowSurface(vulkan->instance(), window, nullptr, &surface),
              "glfwCreateWindowSurface");
  VkBool32 canPresent = VK_FALSE;
  // The surface needs the context's instance, so whether the chosen GPU can present to it can be
  // asked only now.
  gs::checkVk(vkGetPhysicalDeviceSurfaceSupportKHR(vulkan->physicalDevice(), vulkan->mainFamily(),
                                                   surface, &canPresent),
              "vkGetPhysicalDeviceSurfaceSupportKHR");
  if (!canPresent) throw std::runtime_error("The selected GPU cannot present to this window.");
  VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 64};
  VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // Lets single sets be given back to the pool, instead of only resetting it as a whole. It has
  // room for 64 sets of one image sampler each.
  poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  poolInfo.maxSets = 64;
  poolInfo.poolSizeCount = 1;
  poolInfo.pPoolSizes = &poolSize;
  gs::checkVk(vkCreateDescriptorPool(vulkan->device(), &poolInfo, nullptr, &descriptorPool),
              "vkCreateDescriptorPool");
  presentation = std::make_unique<Presentation>(*vulkan, surface);
  int width = 0, height = 0;
  // The swapchain is measured in pixels, which can differ from the window's own units on a scaled
  // display.
  glfwGetFramebufferSize(window, &width, &height);
  resizeSwapchain(width, height);
  log.add(0, "GPU: " + vulkan->info().describe() +
                 (vulkan->separateComputeQueue() ? " (separate compute queue)"
                                                 : " (one queue shared by UI and training)"));
}

void App::resizeSwapchain(int width, int height) {
  // Both queues are held while the swapchain is replaced. The main lock is taken before the
  // compute lock; code that needs both must keep this order, or two threads could deadlock. With a
  // single queue computeLock stays empty.
  std::unique_lock mainLock(vulkan->mainQueueMutex());
  std::unique_lock<std::mutex> computeLock;
  if (vulkan->separateComputeQueue())
    computeLock = std::unique_lock(vulkan->computeMutex());
  presentation->resize(width, height, static_cast<std::uint32_t>(minImageCount));
  // The renderer draws into the swapchain's render pass, so it must follow each replacement. In
  // the first call, from createDevice, there is no renderer yet.
  if (renderer) renderer->setTarget(presentation->renderPass(), presentation->imageCount());
}

void App::setUpInterface() {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  // This flag and imguiGlfw record how far the set-up came, so shutdown undoes only what was done.
  imguiContext = true;
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  // Stops Dear ImGui from reading and writing its own settings file.
  io.IniFilename = nullptr;
  fontScale = interfaceScale();
  ui::loadFonts(fontScale);
  glfwSetWindowContentScaleCallback(window, contentScaleCallback);
  // Dear ImGui's back end keeps focus, the cursor's shape, the clipboard and the display size;
  // the input callbacks are ours.
  ImGui_ImplGlfw_InitForVulkan(window, false);
  // With false above, the back end installs no callbacks itself, so those it still needs are
  // connected by hand.
  glfwSetWindowFocusCallback(window, ImGui_ImplGlfw_WindowFocusCallback);
  glfwSetCursorEnterCallback(window, cursorEnterCallback);
  glfwSetCursorPosCallback(window, cursorPosCallback);
  glfwSetMouseButtonCallback(window, mouseButtonCallback);
  glfwSetScrollCallback(window, scrollCallback);
  glfwSetKeyCallback(window, keyCallback);
  glfwSetCharCallback(window, charCallback);
  glfwSetMonitorCallback(ImGui_ImplGlfw_MonitorCallback);
  imguiGlfw = true;
  // Takes the render pass and image count from the swapchain, so createDevice must have run.
  renderer = std::make_unique<ui::InterfaceRenderer>(*vulkan, presentation->renderPass(),
                                                     descriptorPool, presentation->imageCount());
  renderer->createFontTexture();
  appMark.load(*vulkan, *renderer, "AppMark.png", 0);
  homeBackground.load(*vulkan, *renderer, "HomeBackground.jpg", 0);
  sidebarWidth = ui::scaled(400);
  consoleHeight = ui::scaled(200);
}

// Takes everything down in reverse order of dependence: first the threads that create work, then
// the GPU's unfinished work, then the objects, the context and the window.
void App::shutdown() {
  if (bakeThread.joinable()) bakeThread.join();  // it may post to the engine
  // No context means that start-up failed before or while making it. The engine, pipeline and
  // renderer are all built from it, so only the window and GLFW remain. Preferences are not saved
  // on this path.
  if (!vulkan) {
    if (window) glfwDestroyWindow(window);
    window = nullptr;
    glfwTerminate();
    return;
  }
  // The batch thread drives the pipeline and the engine: it ends before they do.
  batch.stop.store(true);
  // Cancelling is repeated every 50 ms, since one request could fall between two pieces of work
  // and miss the next, started before the batch saw its stop flag.
  while (batch.running.load()) {
    if (pipeline) pipeline->cancel();
    if (engine && engine->isBusy()) engine->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (pipeline && pipeline->isRunning()) pipeline->cancel();
  // The pipeline was built on the engine, so it goes first.
  pipeline.reset();
  engine.reset();
  {
    // Nothing below may be destroyed while the GPU still uses it. The block releases the lock
    // before the context that owns the mutex is destroyed.
    std::lock_guard lock(vulkan->mainQueueMutex());
    vkDeviceWaitIdle(vulkan->device());
  }
  // The viewport, gallery and pictures have images registered with the renderer, so they must go
  // while it still exists.
  viewport.reset();
  gallery.reset();
  homeBackground.destroy();
  appMark.destroy();
  renderer.reset();
  // The back end keeps its data in the Dear ImGui context and must be shut down before that
  // context is destroyed.
  if (imguiGlfw) ImGui_ImplGlfw_Shutdown();
  imguiGlfw = false;
  if (imguiContext) ImGui::DestroyContext();
  imguiContext = false;
  // Vulkan requires the swapchain to be gone before its surface, and the surface before the
  // instance that vulkan.reset() releases.
  presentation.reset();
  if (descriptorPool) vkDestroyDescriptorPool(vulkan->device(), descriptorPool, nullptr);
  descriptorPool = VK_NULL_HANDLE;
  if (surface) vkDestroySurfaceKHR(vulkan->instance(), surface, nullptr);
  surface = VK_NULL_HANDLE;
  vulkan.reset();
  if (window) glfwDestroyWindow(window);
  window = nullptr;
  glfwTerminate();
  preferences.save();
}

}  // namespace vesk
