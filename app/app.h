#pragma once

#include "app/capture_descriptions.h"
#include "app/export_menu.h"
#include "app/input_queue.h"
#include "app/project_view.h"
#include "app/texture.h"
#include "core/log_store.h"
#include "core/preferences.h"
#include "core/project.h"
#include "files/scene_look.h"
#include "gs/train/checkpoint.h"
#include "pipeline/batch_queue.h"
#include "pipeline/stage.h"
#include "pipeline/train_status.h"

#include <vulkan/vulkan.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct GLFWwindow;

namespace vesk {

namespace gs {
class VulkanContext;
}
namespace ui {
class InterfaceRenderer;
}
class Engine;
class FrameGallery;
class Pipeline;
class Presentation;
class Viewport;
struct SceneUpSources;
struct TrainStatus;
struct ViewInfo;
namespace gs::colmap {
struct Reconstruction;
}

// The windowed program's one object: it owns the log, the preferences, the Vulkan context, the
// window and its swapchain, the engine, the pipeline, the interface's pictures and every piece
// of interface state that outlives a frame. Made by main on the main thread and used only
// there, except pendingDrops (under dropMutex).
class App {
 public:
  App();
  ~App();  // shutdown, then the members in reverse order
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // 0 after the window was closed, 1 after a start-up failure. The path, when given, is opened
  // in the first frame.
  int run(const std::string& path);

  bool isBusy() const;
  void showError(const std::string& message, const std::string& title);
  void runAll();
  bool hasSolvedModel(const Project& project) const;
  float interfaceScale() const;
  void setTextScale(float value);
  void showInFolder(const std::string& path);

  // Paths waiting for the next frame, one list per drop.
  void onDrop(int count, const char** paths);
  void queuePaths(const std::vector<std::string>& paths);
  void openPaths(const std::vector<std::string>& paths);
  void openProject(Project project);
  void openProjectFolder(const std::string& folder);
  Project importReconstruction(const std::string& folder);
  void rememberFolder(const std::string& path);
  void closeProject();
  void newFromMedia();
  void openExistingProject();
  void importColmapData();
  std::string defaultFolder() const;

  // Set by the window's content-scale callback too.
  bool fontsDirty = false;
  // Filled by the window's input callbacks; each frame takes what it may see of it.
  InputQueue input;

 private:
  void createWindow();
  void createDevice();
  void setUpInterface();
  void resizeSwapchain(int width, int height);
  void shutdown();
  // False when the GPU device was lost.
  bool frameLoop();
  void drawFrame();
  void deviceLost(const std::string& reason);
  void countFrameForTests();
  std::uint64_t presentedFrames = 0;
  void drawUi();
  // False when there is nothing to present.
  bool renderFrame(struct ImDrawData* data);
  void present();
  void rebuildFonts();

  void topBar();
  void homeScreen();
  void contentLayout();
  void viewportArea();
  // The viewport's side of the shell: which scene the viewer holds, its sparse cloud and chips.
  void syncViewer();
  void viewModeButtons();
  float viewModeButtonsWidth();
  int viewModeCount();
  void loadSparseCloud(bool framing);
  void collectSparseCloud();
  void showSparseCloud(const gs::colmap::Reconstruction& model, bool framing);
  void viewportChips(const TrainStatus& status, const ViewInfo& info);
  void emptyState();
  // A chosen up direction: stored in the project, and the view turns to it.
  void setSceneUp(const std::array<float, 3>& up);
  // The camera chip, its bottom-left corner lift pixels above the anchor; and its way back to
  // the up direction found from the cameras.
  void cameraChip(ImVec2 anchor, float lift);
  void automaticSceneUp();
  void sidebar();
  bool canQueue(Stage stage) const;
  bool queueChip(Stage stage);
  void inputCard(const Project& project);
  void ingestCard(const Project& project);
  void outputCard(const Project& project);
  void exportMenu(const Project& project);
  void sparseCard(const Project& project);
  void refreshProjectFiles(const Project& project);
  void trainCard(const Project& project);
  bool canTrain(const Project& project) const;
  void statusBar();
  std::string statusText() const;
  void console();
  void dialogs();
  // The error popup: called at the root of the dialogs and before each modal's EndPopup, it
  // shows only at the innermost open level, over whatever modal is open.
  void errorPopup();
  void helpWindow();
  void cliWindow();
  void assistantsWindow();
  void preferencesWindow();
  void creditRow(const char* name, const std::string& description, const char* address);
  void batchChooser();
  void batchEditor();
  void startBatch();
  // Stops the batch and cancels the item it is building.
  void stopBatch();
  void keepBatchStopping();
  // Keeps the viewer's look in step with the project's grading; with show, also its controls.
  // An edit of the project's grading sets changed; the caller stores it.
  void colourGrading(Project& project, bool& changed, bool show);
  void startLookBake(const std::string& folder, const gs::SceneLook& look);
  void widgetGallery();

  bool projectOpen() const;
  // Drops what the window showed of a project: its view state, the view mode and a zoom.
  void forgetProjectView();

  // The Frames view, the preview window and the unplaced chip.
  void syncFrames();
  bool showsFrames() const;
  void framesView(ImVec2 pos, ImVec2 size);
  void frameCell(const std::string& name, ImVec2 size, const std::vector<std::string>& list,
                 std::size_t index);
  void setExcluded(const std::vector<std::string>& names, bool exclude);
  bool frameToggleable(const std::string& name) const;
  void framePreview();
  void selectPreview(long long index);
  void unplacedChip(ImVec2 pos, ImVec2 size);
  void showFrameFolder(const std::string& path);

  bool cameraPanelOpen = false;
  GLFWwindow* window = nullptr;
  std::unique_ptr<gs::VulkanContext> vulkan;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
  std::unique_ptr<Presentation> presentation;
  bool swapchainRebuild = false;
  bool gpuBehind = false;  // frames are being skipped for a GPU wait that ran out
  std::string frameError;  // the last frame's failure, shown once
  int minImageCount = 2;
  LogStore log{5000};
  Preferences preferences;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<Pipeline> pipeline;
  bool imguiContext = false;
  bool imguiGlfw = false;
  std::unique_ptr<ui::InterfaceRenderer> renderer;
  std::unique_ptr<Viewport> viewport;  // after the renderer, which it registers its image with
  // The open project as the window shows it: replaced whole on opening and closing.
  ProjectView projectView;
  bool detailsShown = true;
  // The workers that read a project's files off the interface thread. They outlive a project
  // (a future waits for its task when dropped), so each result names the folder it read and
  // one for another project is thrown away.
  struct SparseRead;
  std::future<std::shared_ptr<SparseRead>> sparseTask;
  CaptureDescriptions captureDescriptions;  // the input card's capture lines, read off this thread
  std::future<std::pair<std::string, int>> countTask;  // folder, frames
  struct FilesRead;
  std::future<std::shared_ptr<FilesRead>> filesTask;
  std::unique_ptr<FrameGallery> gallery;  // after the renderer, whose textures it holds
  Texture appMark;
  Texture homeBackground;
  std::mutex dropMutex;
  std::vector<std::vector<std::string>> pendingDrops;
  std::string errorMessage, errorTitle;
  std::string crashNotice;  // the last run's crash, also shown on the home screen
  std::string openedScene;
  std::string layoutKey, shownKey;
  std::string colmapExecutable, ffmpegExecutable;
  bool consoleShown = true;
  bool ingestDrawerOpen = true, sparseDrawerOpen = false, trainDrawerOpen = false;
  float sidebarWidth = 400, consoleHeight = 200;
  int homeSelection = 0;
  bool helpOpen = false, cliOpen = false, assistantsOpen = false, batchEditorOpen = false,
       batchChooserRequested = false;
  bool preferencesOpen = false, replaceConfirmRequested = false, alreadyProjectRequested = false;
  std::string alreadyProjectPath;
  double copiedAt = -10;  // interface clock of the last copy to the clipboard
  std::uint64_t consoleLastSeq = 0;
  std::unordered_map<std::uint64_t, float> consoleHeights;
  float consoleWrapWidth = -1, consoleFontSize = 0;
  float consoleContentHeight = 0;  // of the lines, in the last frame
  bool consoleFollow = true;
  int consoleFollowFrames = 0;
  float fontScale = 1.0f;
  std::vector<KeyPress> framePresses;  // those of the frame being drawn
  void takeFrameInput();
  bool keyPressed(int key, bool withRepeats = false) const;
  struct UnplacedResult {
    std::string folder, change;  // the project and the solve it was made for
    std::vector<std::string> names;
    bool solved = false;
  };
  std::future<UnplacedResult> unplacedTask;
  bool previewOpen = false, previewOpenRequest = false;
  std::vector<std::string> previewFrames;
  std::size_t previewIndex = 0;
  bool widgetGalleryShown = false;  // VESK_TEST_WIDGETS: every widget on one sheet
  struct MemoryFigures {
    std::uint64_t own = 0, ram = 0, gpuUsed = 0, gpuBudget = 0;
    std::vector<std::pair<std::string, std::uint64_t>> children;
    double refreshed = -10;
  } memory;
  BatchQueue batch;  // drives the pipeline and the engine: stopped in shutdown before them
  bool gradingOpen = false;
  std::string gradingFolder;  // the project gradingOpen belongs to
  gs::SceneLook sentLook;     // the look last given to the viewer
  bool lookSent = false;
  std::atomic<bool> bakeRunning{false};  // cleared by the bake thread as its last act
  std::thread bakeThread;                // joined by the interface once it has finished
};

// The title of the error shown when no file chooser could open.
inline constexpr const char* kNoChooserTitle = "Couldn't open a file chooser";
// "%dh %02dm" from an hour, "%ds" below a minute, else "%dm %02ds"; fractions dropped.
std::string durationText(double seconds);
bool isRegularFile(const std::string& path);

// The stored text size: round(value × 20) / 20 within 0.6 … 2.5.
float textSizeStep(float value);
// The interface scale before the text size: the preference when above 0, else the window's
// content scale, at least 1.
float baseInterfaceScale(float uiScalePreference, float contentScale);

struct WorkArea {
  int x = 0, y = 0, width = 0, height = 0;
};
struct WindowSize {
  int width, height;
};
// 1440 × 900, shrunk to nine tenths of a known work area at the monitor's content scale.
WindowSize initialWindowSize(const WorkArea& area, float scaleX, float scaleY);

// The MCP configuration that starts the console program at that path.
std::string assistantSnippet(const std::string& cliPath);
// The Device choice shown for a stored index: Automatic is 0, a removed GPU shows the last one.
int devicePreferenceShown(int deviceIndex, int labelCount);

// What continuing from the checkpoint would do, or why it cannot.
struct ContinueLine {
  std::string text;
  bool warning = false;
};
ContinueLine continueLine(int technique, const gs::CheckpointHeader& header, bool pastGrowth,
                          std::uint64_t checkpointBudget, std::int32_t resume, std::int32_t target);
// The project's output/checkpoint.vesk header, through a cache read at most once a second.
gs::CheckpointInfo cachedCheckpointInfo(const Project& project,
                                        gs::CheckpointExtension* extension = nullptr);

// The sparse card's line before the stage has run.
std::string sparseSubtitle(int frameCount);

// The train card's "Left": the engine's estimate, else one from the step time, "~" when rough;
// "—" without a run or a figure.
std::string timeLeftText(const TrainStatus& train, bool active);
std::string firstStepText(const TrainStatus& train);  // under the chip's bar before the first step

// label · text, then · the percentage when the progress is known.
std::string stageLine(const std::string& label, const std::string& text, float progress);

}  // namespace vesk
