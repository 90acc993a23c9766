// The viewport area: which scene the viewer holds, the sparse cloud with the solved cameras and
// the scene's up direction, the empty-state texts, the chips and the view-mode switch.
#include "app/app.h"

#include "app/scene_up_choice.h"
#include "app/viewport.h"
#include "core/project_paths.h"
#include "core/scene_up.h"
#include "core/text.h"
#include "files/colmap_model.h"
#include "files/project_files.h"
#include "files/scene_geometry.h"
#include "pipeline/engine.h"
#include "pipeline/pipeline.h"
#include "ui/fonts.h"
#include "ui/widgets.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

namespace vesk {

// What the background read hands back to collectSparseCloud. The frame count, the model and the up
// sources are filled in that order, so when error is set whatever came before the failure is still
// usable. The folder tells which project the result belongs to.
struct App::SparseRead {
  std::string folder;  // the project
  std::string modelFolder;
  int frames = 0;
  bool hasModel = false;
  gs::colmap::Reconstruction model;
  SceneUpSources upSources;
  std::string error;
};

namespace {

const char* const kModeLabels[4] = {"Frames", "Sparse", "Splat", "Mesh"};
const char* const kModeTips[4] = {
    "Show the frames Prepare frames made, and which the camera solve could not place",
    "Show the camera positions and point cloud", "Show the trained splat",
    "Show the textured mesh, or the collider, lined up with the splat"};

// A comma goes before a digit when the number of digits still to come is a multiple of three:
// 1234567 gets one with 6 and one with 3 left and reads 1,234,567. The test on i keeps 123456 from
// starting with a comma.
std::string grouped(std::uint64_t value) {
  std::string digits = std::to_string(value), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// A Speedmap project shows the model found in its own folder; when there is none, or another
// solver was used, the dataset's model is taken. An empty result means there is nothing to read.
std::string modelForViewer(const Project& project) {
  if (project.sparse.solver == SolverKind::Speedmap) {
    const std::string found = findSparseModel(project.folder);
    if (!found.empty()) return found;
  }
  return gs::colmap::findModel(project.datasetReady());
}

double now() { return glfwGetTime(); }

}  // namespace

// Starts the read that collectSparseCloud picks up some frames later, and clears what the last
// model left so that old counts, points and up sources are not used meanwhile. Call it only while
// sparseTask holds no future: replacing a running one would block this thread until it ends.
void App::loadSparseCloud(bool framing) {
  projectView.registeredImages = projectView.sparsePoints = 0;
  projectView.sceneUpFromProject = false;
  projectView.samplePoints.clear();
  projectView.cameraAxes.clear();
  projectView.upSources.reset();  // another project's would steer a live solve's up until the read is back
  projectView.sparseFraming = framing;
  // Copied into the task, so the read neither asks the pipeline from another thread nor sees later
  // changes to the project.
  const Project project = pipeline->project();
  // A large model takes a while to read: the window keeps drawing meanwhile.
  sparseTask = std::async(std::launch::async, [project] {
    auto read = std::make_shared<SparseRead>();
    read->folder = project.folder;
    try {
      read->frames = findProjectFiles(project).frames;
      read->modelFolder = modelForViewer(project);
      if (!read->modelFolder.empty()) {
        read->model = gs::colmap::readReconstruction(read->modelFolder, true);
        read->hasModel = true;
      }
      read->upSources = readSceneUpSources(project);
    } catch (const std::exception& e) {
      read->error = e.what();
    }
    return read;
  });
}

// Called each frame; a wait of zero seconds only asks whether the read is done. get() empties the
// future, which is what lets syncViewer start the next read.
void App::collectSparseCloud() {
  if (!sparseTask.valid() ||
      sparseTask.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    return;
  const std::shared_ptr<SparseRead> read = sparseTask.get();
  if (!pipeline->hasProject() || pipeline->project().folder != read->folder) return;
  projectView.frameCount = read->frames;
  projectView.viewerModel = read->modelFolder;
  projectView.upSources = std::make_shared<const SceneUpSources>(std::move(read->upSources));
  if (!read->error.empty()) {
    log.add(2, "Could not read the reconstruction for the viewport: " + read->error);
    return;
  }
  if (read->hasModel) {
    showSparseCloud(read->model, projectView.sparseFraming);
  } else {
    CameraSet empty;
    viewport->setFrusta(empty, false);
  }
}

// Serves both the model read from disk and the live one of a running solve. A model without
// cameras leaves the viewport as it was. The up direction goes into the set before setFrusta takes
// it over, and the points are handed over first, because framing uses both at once.
void App::showSparseCloud(const gs::colmap::Reconstruction& model, bool framing) {
  CameraSet set = projectView.showSolve(model);
  if (set.cameras.empty()) return;

  // The model's images are sorted by name already.
  std::vector<std::array<float, 9>> rotations;
  std::vector<std::array<float, 3>> centres;
  for (const SolvedCamera& c : set.cameras) {
    rotations.push_back(c.rotation);
    centres.push_back(c.centre);
  }
  std::optional<gs::Vec3> stored;
  try {
    stored = pipeline->project().sceneUp();
  } catch (const std::exception&) {
  }
  const SceneUpChoice choice = chooseSceneUp(gs::sceneUp(rotations, centres), set.cameras,
                                             projectView.upSources ? *projectView.upSources : SceneUpSources{}, stored);
  projectView.automaticUp = choice.automatic;
  projectView.sceneUpFromProject = choice.fromProject;

  set.up = choice.used;
  viewport->setPoints(projectView.samplePoints);
  viewport->setFrusta(set, framing);
}

// Runs every frame and decides what the engine should show. shownKey names the scene asked for
// last, so a load is requested only when the key changes, and clearing it forces a new choice. The
// early returns go by precedence: an opened file, a running batch, a training run, a running
// stage, and only then the project's own files.
void App::syncViewer() {
  if (!openedScene.empty()) {
    // View-only: the one file, asked for once.
    const std::string key = "ply:" + openedScene;
    if (key != shownKey) {
      shownKey = key;
      engine->showSplatFile(openedScene);
    }
    return;
  }
  if (!pipeline->hasProject()) return;
  if (batch.running) {
    // The batch drives the engine: none of its projects is shown or loaded meanwhile.
    shownKey.clear();
    // Following the serial keeps the batch's own models from starting a read of the loaded project
    // once it ends; the cleared key makes its scene load again then.
    projectView.lastGeneration = pipeline->diskModelSerial();
    return;
  }
  collectSparseCloud();
  const Project project = pipeline->project();
  const std::uint64_t generation = pipeline->diskModelSerial();
  // A read still under way finishes first: dropping its future would wait for it here.
  if ((generation != projectView.lastGeneration || project.folder != projectView.loadedFolder) && !sparseTask.valid()) {
    // Both are recorded only when a read really starts, so a change seen while another read runs
    // is picked up on a later frame.
    projectView.lastGeneration = generation;
    projectView.loadedFolder = project.folder;
    loadSparseCloud(projectView.framesSolve(project, viewport->userMoved));
    projectView.liveShown = false;
    shownKey.clear();
  } else if (!countTask.valid()) {
    // While frames are being written, a recount every 2 s and one as soon as that stops.
    const Pipeline::ActiveStage stage = pipeline->currentStage();
    const bool extracting = stage.active && stage.stage == Stage::Frames;
    const bool due = now() - projectView.lastCount > 2;
    bool recount = false;
    if (extracting) {
      recount = due;
      // Remembers that a count was taken while frames were being written; once that stops, the
      // flag brings one more, which catches those added since.
      projectView.countingFrames = projectView.countingFrames || recount;
    } else if (projectView.countingFrames) {
      recount = true;
      projectView.countingFrames = false;
    } else {
      recount = projectView.frameCount == 0 && due;
    }
    if (recount) {
      projectView.lastCount = now();
      countTask = std::async(std::launch::async, [project] {
        return std::pair<std::string, int>(project.folder, findProjectFiles(project).frames);
      });
    }
  }
  if (countTask.valid() &&
      countTask.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    // The count carries the folder it was made for: one for a project left meanwhile is dropped.
    const auto [folder, frames] = countTask.get();
    if (folder == project.folder) projectView.frameCount = frames;
  }

  const TrainStatus status = engine->status();
  const ViewInfo info = engine->viewInfo();
  const bool training = isRunActive(status.state);
  // Only the first frame of a run switches a Sparse or Mesh view to Splat; trainingSeen keeps it
  // from happening again during the same run.
  if (training && !projectView.trainingSeen && (viewport->mode == 2 || viewport->mode == 4)) viewport->mode = 3;
  projectView.trainingSeen = training;
  if (training) return;
  const Pipeline::ActiveStage current = pipeline->currentStage();
  const bool solving = current.active && current.stage == Stage::Sparse;
  if (!solving) projectView.liveSolve = false;
  if (solving && !projectView.liveSolve) {
    // A solve has just started: its live model replaces whatever was shown.
    projectView.liveSolve = true;
    engine->clearScene();
    CameraSet empty;
    viewport->setFrusta(empty, false);
    viewport->mode = 0;
    projectView.registeredImages = projectView.sparsePoints = 0;
    projectView.liveShown = false;
    // This key, like the one for the live model below, matches none that the choice further down
    // builds, so whatever is chosen after the solve gets loaded.
    shownKey = "solving";
  }
  if (current.active && current.stage != Stage::Train) {
    gs::colmap::Reconstruction model;
    if (solving && pipeline->latestReconstruction(projectView.solveSeen, model)) {
      // The live points are handed over with the greatest distance of a camera from the mean of
      // them all. Centres at x 0, 2 and 4 have mean 2 and spread 2. One image, or several at one
      // spot, gives 0, and 1 is used instead.
      gs::Vec3 mean{0, 0, 0};
      for (const gs::colmap::Image& image : model.images)
        mean = gs::add(mean, image.centre());
      if (!model.images.empty()) mean = gs::mul(mean, 1.0f / static_cast<float>(model.images.size()));
      float spread = 0;
      for (const gs::colmap::Image& image : model.images)
        spread = std::max(spread, gs::length(gs::sub(image.centre(), mean)));
      engine->showSparse(model.points, spread > 0 ? spread : 1);
      // The first live model is framed even if the user had moved the view before; later ones
      // leave the view alone once the user has moved it.
      showSparseCloud(model, !(projectView.liveShown && viewport->userMoved));
      projectView.liveShown = true;
      shownKey = "live";
    }
    return;
  }
  // Until the first read of the project is back, the choice below would guess.
  if (sparseTask.valid()) return;

  std::string ply = scenePlyPath(project.folder);
  // A splat file shown from the output card (a checkpoint) stays until the choice is asked again.
  if (viewport->mode == 3 && shownKey.rfind("ply:", 0) == 0) ply = shownKey.substr(4);
  const bool hasPly = isRegularFile(ply);
  const std::string& sparse = projectView.viewerModel;
  // A mesh path is kept while its file exists in this project's output folder. One from another
  // project, or whose file is gone, is replaced by the scene mesh if there is one, else by the
  // collider.
  if (projectView.meshPath.empty() || !isRegularFile(projectView.meshPath) ||
      !pathInsideFolder(projectView.meshPath, outputDir(project.folder))) {
    if (isRegularFile(sceneGlbPath(project.folder)))
      projectView.meshPath = sceneGlbPath(project.folder);
    else if (isRegularFile(colliderPath(project.folder)))
      projectView.meshPath = colliderPath(project.folder);
    else
      projectView.meshPath.clear();
  }
  enum { Nothing, Model, Splat, Mesh } choice = Nothing;
  const int mode = viewport->mode;
  // Asking for the splat falls back to the sparse model and then to nothing. Mesh without a mesh
  // file takes the same route. The other modes try the two the other way round: in mode 0 with
  // both a model and a splat on disk, the model is shown.
  auto asSplat = [&] { return hasPly ? Splat : !sparse.empty() ? Model : Nothing; };
  if (mode == 4)
    choice = projectView.meshPath.empty() ? asSplat() : Mesh;
  else if (mode == 3)
    choice = asSplat();
  else
    choice = !sparse.empty() ? Model : hasPly ? Splat : Nothing;
  // The training scene stays until the Sparse view or a mesh is asked for: the Splat view would
  // only load the file the run wrote from it.
  if (info.kind == ViewKind::Training && mode != 2 && choice != Mesh) return;
  // The sparse key carries the serial because a new solve may write to the same folder; meshes and
  // splats are told apart by path alone.
  std::string key = "none";
  if (choice == Mesh) key = "mesh:" + projectView.meshPath;
  if (choice == Splat) key = "ply:" + ply;
  if (choice == Model) key = "sparse:" + sparse + ":" + std::to_string(generation);
  if (key == shownKey) return;
  // Stored before the load is asked for, so a file that fails to load is not tried again on every
  // frame.
  shownKey = key;
  if (choice == Mesh)
    engine->showMeshFile(projectView.meshPath);
  else if (choice == Splat)
    engine->showSplatFile(ply);
  else if (choice == Model)
    engine->showSparseModel(sparse);
  else
    engine->clearScene();
}

namespace {

// In the order of kModeLabels, where the viewport's mode is the index plus one. The splat counts
// as available while it is only in the engine, before its file exists. The other files are looked
// up on disk at each call.
std::array<bool, 4> availableModes(const Project& project, const ViewInfo& info, int images, bool frames) {
  return {frames, images > 0,
          info.kind == ViewKind::Splats || info.kind == ViewKind::Training ||
              isRegularFile(scenePlyPath(project.folder)),
          isRegularFile(sceneGlbPath(project.folder)) || isRegularFile(colliderPath(project.folder))};
}

}  // namespace

// A proper direction has length 1 once normalised, so anything below 0.5 is turned away before it
// is stored. The new up goes to the project, to the camera for the present view and to the camera
// set, which resetView reads when the view is framed again.
void App::setSceneUp(const std::array<float, 3>& up) {
  const gs::Vec3 n = gs::normalised(up);
  if (gs::length(n) < 0.5f) return;
  pipeline->updateProject([n](Project& open) { storeSceneUp(open, n); });
  projectView.sceneUpFromProject = true;
  viewport->camera().setUp(n);
  viewport->cameraSet().up = gs::normalised(n);
  viewport->userMoved = true;  // later loads keep the user's view
}

// Zero while a file is open for viewing, without a project or during a run, which keeps
// viewportChips from drawing the switch. These tests come first because availableModes needs a
// project.
int App::viewModeCount() {
  if (!openedScene.empty() || !pipeline->hasProject() || isRunActive(engine->status().state))
    return 0;
  int count = 0;
  for (bool a : availableModes(pipeline->project(), engine->viewInfo(), projectView.registeredImages, gallery && !projectView.frameList.empty()))
    count += a ? 1 : 0;
  return count;
}

// Repeats the measures of viewModeButtons, so padding and gap have to be changed in both. Every
// label is measured in the strong font though only the current one is drawn in it, which keeps the
// width the same whichever is chosen. Three buttons take 3 x 24 + 2 x 4 = 80 units before scaling,
// plus their texts.
float App::viewModeButtonsWidth() {
  const std::array<bool, 4> available =
      availableModes(pipeline->project(), engine->viewInfo(), projectView.registeredImages, gallery && !projectView.frameList.empty());
  ImFont* font = ui::fontStrong12 ? ui::fontStrong12 : ImGui::GetFont();
  float width = 0;
  int shown = 0;
  for (int i = 0; i < 4; ++i) {
    if (!available[i]) continue;
    width += 2 * ui::scaled(12) + font->CalcTextSizeA(font->FontSize, 1e9f, 0, kModeLabels[i]).x;
    ++shown;
  }
  return width + ui::scaled(4) * static_cast<float>(std::max(0, shown - 1));
}

void App::viewModeButtons() {
  const ViewInfo info = engine->viewInfo();
  const std::array<bool, 4> available =
      availableModes(pipeline->project(), info, projectView.registeredImages, gallery && !projectView.frameList.empty());
  // Marks what is on screen, not what was asked for: a Splat request that fell back to the sparse
  // model lights up Sparse.
  const int current =
      showsFrames() ? 0 : info.kind == ViewKind::Mesh ? 3 : info.kind == ViewKind::Sparse ? 1 : 2;
  bool first = true;
  for (int i = 0; i < 4; ++i) {
    if (!available[i]) continue;
    if (!first) ImGui::SameLine(0, ui::scaled(4));
    first = false;
    const bool on = i == current;
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, ui::scaled(10));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {ui::scaled(12), ui::scaled(2)});
    ImGui::PushStyleColor(ImGuiCol_Button, on ? ui::kBlue : ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, on ? ui::kBlue : ImVec4(1, 1, 1, 0.1f));
    ImFont* font = on ? ui::fontStrong12 : ui::fontRegular12;
    if (font) ImGui::PushFont(font);
    if (ImGui::Button(kModeLabels[i])) {
      viewport->mode = i + 1;
      // Makes syncViewer choose again even when the mode stays the same, and lets go of a
      // checkpoint shown from the output card, so a click on Splat turns to the project's own
      // scene file.
      shownKey.clear();
    }
    if (font) ImGui::PopFont();
    if (ui::hoveredFor(ui::kNormalHoverDelay)) ImGui::SetTooltip("%s", kModeTips[i]);
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(2);
  }
}

// Draws, from the middle down, an icon, the message, the running stage's own text and its progress
// bar; the last two appear only when a stage other than training supplies them. y carries the
// position from one part to the next.
void App::emptyState() {
  using ui::scaled;
  const ImVec2 min = ImGui::GetCursorScreenPos(), size = ImGui::GetContentRegionAvail();
  const float cx = min.x + size.x / 2, cy = min.y + size.y / 2, pad = scaled(10);
  std::string line;
  float progress = -1;
  int activeStage = -1;
  bool canTrain = false;
  if (pipeline->hasProject()) {
    const Pipeline::ActiveStage current = pipeline->currentStage();
    if (current.active && current.stage != Stage::Train) {
      activeStage = static_cast<int>(current.stage);
      const StageStatus status = pipeline->status(current.stage);
      line = status.text;
      progress = status.progress;
    }
    canTrain = !isBusy() && !gs::colmap::findModel(pipeline->project().datasetReady()).empty();
  }
  const std::string message = viewportEmptyMessage(
      pipeline->hasProject(), activeStage,
      engine->status().state == TrainStatus::State::Loading, canTrain, projectView.frameCount);
  ImDrawList* list = ImGui::GetWindowDrawList();
  ui::drawIcon(list, ui::Cube, {cx, cy - scaled(40)}, scaled(44),
               ui::colourU32({0.42f, 0.42f, 0.45f, 1}));
  ImFont* font = ui::fontRegular13 ? ui::fontRegular13 : ImGui::GetFont();
  float y = cy;
  std::size_t start = 0;
  for (;;) {
    const std::size_t cut = message.find('\n', start);
    const std::string part = message.substr(start, cut == std::string::npos ? cut : cut - start);
    const ImVec2 t = font->CalcTextSizeA(font->FontSize, 1e9f, 0, part.c_str());
    list->AddText(font, font->FontSize, {cx - t.x / 2, y}, ui::colourU32(ui::kDimText),
                  part.c_str());
    y += t.y + scaled(2);
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  // The loop already left a gap of 2 under the last line; this widens it to 4.
  y += scaled(4) - scaled(2);
  if (!line.empty()) {
    ImFont* small = ui::fontRegular11 ? ui::fontRegular11 : font;
    const float limit = std::min(scaled(520), size.x - 2 * pad);
    std::string shown = line;
    bool cut = false;
    // Once something is cut the width is measured with the ellipsis, so adding it afterwards does
    // not exceed the limit. The lower bound on the size ends the loop in a region too narrow for
    // the text.
    while (shown.size() > 4 &&
           small->CalcTextSizeA(small->FontSize, 1e9f, 0, (shown + (cut ? "…" : "")).c_str()).x > limit) {
      shown.pop_back();
      while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xC0) == 0x80)
        shown.pop_back();  // keep whole UTF-8 characters
      cut = true;
    }
    if (cut) shown += "…";
    const ImVec2 t = small->CalcTextSizeA(small->FontSize, 1e9f, 0, shown.c_str());
    list->AddText(small, small->FontSize, {cx - t.x / 2, y},
                  ui::colourU32({0.42f, 0.42f, 0.45f, 1}), shown.c_str());
    y += t.y;
  }
  // No bar is drawn for a negative progress, which is also the starting value. A progress of 0.25
  // fills 55 of the 220 units, and values above 1 stop at full width.
  if (progress >= 0) {
    const float w = scaled(220), top = y + scaled(6);
    list->AddRectFilled({cx - w / 2, top}, {cx + w / 2, top + scaled(4)}, IM_COL32(255, 255, 255, 30),
                        scaled(2));
    list->AddRectFilled({cx - w / 2, top}, {cx - w / 2 + w * std::clamp(progress, 0.0f, 1.0f), top + scaled(4)},
                        ui::colourU32(ui::kBlue), scaled(2));
  }
  if (size.x > 0 && size.y > 0) {
    ImGui::InvisibleButton("##empty", size);
    ImGui::SetItemAllowOverlap();  // the chips drawn over it stay clickable
  }
}

// Lays chips over the scene: the details, or a badge that brings them back, at the top left, the
// view switch at the top right and the mouse hints at the bottom right. detailsShown is shared by
// both forms of the details, so hiding one hides the other as well.
void App::viewportChips(const TrainStatus& status, const ViewInfo& info) {
  using ui::scaled;
  const ImVec2 min = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
  const float pad = scaled(10);
  const ImVec4 white{1, 1, 1, 1}, soft{1, 1, 1, 0.8f};
  if (!detailsShown) {
    ui::beginChip("##infobadge", {min.x + pad, min.y + pad});
    if (ui::iconToolButton("##showinfo", ui::Info, scaled(11), soft, "Show reconstruction details"))
      detailsShown = true;
    ui::endChip();
  } else if (info.kind == ViewKind::Sparse) {
    ui::beginChip("##sparseinfo", {min.x + pad, min.y + pad});
    ui::icon(ui::Graph, scaled(10), soft);
    ImGui::SameLine(0, scaled(6));
    if (ui::fontStrong12) ImGui::PushFont(ui::fontStrong12);
    ImGui::TextUnformatted("Sparse reconstruction");
    if (ui::fontStrong12) ImGui::PopFont();
    ImGui::SameLine(0, scaled(14));
    if (ui::iconToolButton("##hide", ui::Close, scaled(7), {1, 1, 1, 0.55f}, "Hide these details"))
      detailsShown = false;
    if (ui::fontRegular11) ImGui::PushFont(ui::fontRegular11);
    ImGui::PushStyleColor(ImGuiCol_Text, soft);
    ImGui::Text("%s images · %s points", grouped(projectView.registeredImages).c_str(),
                grouped(projectView.sparsePoints).c_str());
    const Pipeline::ActiveStage current = pipeline->hasProject() ? pipeline->currentStage()
                                                                 : Pipeline::ActiveStage{};
    if (current.active && current.stage == Stage::Sparse) {
      const std::string text = pipeline->status(Stage::Sparse).text;
      if (!text.empty()) ImGui::TextUnformatted(text.c_str());
    }
    ImGui::PopStyleColor();
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {scaled(2), scaled(1)});
    ImGui::Checkbox("Camera path", &viewport->showCameraPath);
    // drawCameras returns early when the path is off, frusta included, so the second box has no
    // effect then and is greyed.
    ImGui::BeginDisabled(!viewport->showCameraPath);
    ImGui::Checkbox("View directions", &viewport->showViewDirections);
    ImGui::EndDisabled();
    ImGui::PopStyleVar();
    if (ui::fontRegular11) ImGui::PopFont();
    ui::endChip();
  } else {
    ui::beginChip("##traininfo", {min.x + pad, min.y + pad});
    const bool paused = status.state == TrainStatus::State::Paused;
    const bool active = isRunActive(status.state);
    ImFont* font = ui::fontStrong12 ? ui::fontStrong12 : ImGui::GetFont();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddCircleFilled(
        {at.x + scaled(3), at.y + 0.55f * font->FontSize}, scaled(3),
        ui::colourU32(paused   ? ImVec4(1, 0.62f, 0.04f, 1)
                      : active ? ImVec4(0.19f, 0.82f, 0.35f, 1)
                               : ImVec4(0.62f, 0.62f, 0.65f, 1)));
    ImGui::Dummy({scaled(6), font->FontSize});
    ImGui::SameLine(0, scaled(6));
    if (ui::fontStrong12) ImGui::PushFont(ui::fontStrong12);
    ImGui::TextUnformatted(paused                          ? "Paused"
                           : active                        ? "Training"
                           : info.kind == ViewKind::Mesh ? "Mesh"
                                                           : "Scene");
    if (ui::fontStrong12) ImGui::PopFont();
    ImGui::SameLine(0, scaled(24));
    if (ui::iconToolButton("##hide", ui::Close, scaled(7), {1, 1, 1, 0.55f}, "Hide these details"))
      detailsShown = false;
    if (ui::fontRegular11) ImGui::PushFont(ui::fontRegular11);
    if (active && status.step == 0 && status.stepFraction >= 0) {
      // Loading and the first step can take minutes: show what is being done and how far.
      ImGui::TextColored(white, "%s", status.text.c_str());
      const ImVec2 bar = ImGui::GetCursorScreenPos();
      const float width = scaled(170), done = std::clamp(static_cast<float>(status.stepFraction), 0.0f, 1.0f);
      ImDrawList* draw = ImGui::GetWindowDrawList();
      draw->AddRectFilled({bar.x, bar.y}, {bar.x + width, bar.y + scaled(4)}, IM_COL32(255, 255, 255, 30),
                          scaled(2));
      if (done > 0)
        draw->AddRectFilled({bar.x, bar.y}, {bar.x + width * done, bar.y + scaled(4)}, ui::colourU32(white),
                            scaled(2));
      ImGui::Dummy({width, scaled(6)});
      ImGui::TextColored(soft, "%s", firstStepText(status).c_str());
    } else if (active) {
      ImGui::Text("%s / %s iterations", grouped(static_cast<std::uint64_t>(std::max(0, status.step))).c_str(),
                  grouped(static_cast<std::uint64_t>(std::max(0, status.totalSteps))).c_str());
      ImGui::TextColored(soft, "%s splats · %.1f ms/step", grouped(status.splats).c_str(),
                         status.msPerStep);
    } else {
      // The step is shown only while the engine still holds the training scene; a splat loaded
      // from a file shows just its count.
      if (status.step > 0 && info.kind == ViewKind::Training)
        ImGui::TextColored(white, "step %s", grouped(static_cast<std::uint64_t>(status.step)).c_str());
      if (info.kind == ViewKind::Mesh)
        ImGui::TextColored(soft, "%s · %s triangles",
                           std::filesystem::path(info.text).filename().string().c_str(),
                           grouped(info.count).c_str());
      else
        ImGui::TextColored(soft, "%s splats", grouped(info.count).c_str());
    }
    if (ui::fontRegular11) ImGui::PopFont();
    ui::endChip();
  }
  if (viewModeCount() > 1) {
    ui::beginChip("##chips", {min.x + size.x - pad, min.y + pad}, true, false, true);
    viewModeButtons();
    ui::endChip();
  }
  ui::beginChip("##hints", {min.x + size.x - pad, min.y + size.y - pad}, true, true);
  if (ui::fontRegular10) ImGui::PushFont(ui::fontRegular10);
  ImGui::TextColored(soft, "drag orbit · shift-drag pan · scroll zoom · F frame");
  if (ui::fontRegular10) ImGui::PopFont();
  ui::endChip();
}

// Builds the whole area for one frame. syncViewer goes first, so the status and view information
// are read after any change it asked for.
void App::viewportArea() {
  using ui::scaled;
  syncViewer();
  const TrainStatus status = engine->status();
  const ViewInfo info = engine->viewInfo();
  const ImVec2 min = ImGui::GetCursorScreenPos(), size = ImGui::GetContentRegionAvail();
  syncFrames();
  const bool batchRunning = batch.running;
  const bool frames = !batchRunning && showsFrames();
  // A batch blanks the area whatever the mode. A training run does so only with the live viewer
  // disabled, and the Frames view stays usable even then.
  const bool off = batchRunning || (!frames && isRunActive(status.state) && !engine->viewerEnabled());
  if (frames) {
    framesView(min, size);
    ImGui::SetCursorScreenPos(min);
    if (size.x > 0 && size.y > 0) ImGui::Dummy(size);
  } else if (off) {
    ImGui::GetWindowDrawList()->AddRectFilled(min, {min.x + size.x, min.y + size.y},
                                              IM_COL32(0, 0, 0, 255));
    const char* text = batchRunning ? "A batch is running \xE2\x80\x94 the viewport stays off until it ends"
                                    : "Live visualizer is off, splat will open when done";
    ImFont* font = ui::fontRegular13 ? ui::fontRegular13 : ImGui::GetFont();
    const ImVec2 t = font->CalcTextSizeA(font->FontSize, 1e9f, 0, text);
    ImGui::GetWindowDrawList()->AddText(font, font->FontSize,
                                        {min.x + (size.x - t.x) / 2, min.y + (size.y - t.y) / 2},
                                        IM_COL32(255, 255, 255, 204), text);
  } else if (info.kind != ViewKind::None) {
    viewport->draw(*engine, status, info);
  } else if (engine->sceneLoading()) {
    if (size.x > 0 && size.y > 0) {
      ImGui::InvisibleButton("##loading", size);
      ImGui::SetItemAllowOverlap();
    }
  } else {
    emptyState();
  }
  if (!frames && !off && engine->sceneLoading()) {
    const char* text = "Loading scene…";
    ImFont* font = ui::fontRegular13 ? ui::fontRegular13 : ImGui::GetFont();
    const ImVec2 t = font->CalcTextSizeA(font->FontSize, 1e9f, 0, text);
    const ImVec2 at{min.x + (size.x - t.x) / 2, min.y + (size.y - t.y) / 2};
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled({at.x - scaled(16), at.y - scaled(9)},
                        {at.x + t.x + scaled(16), at.y + t.y + scaled(9)},
                        IM_COL32(0, 0, 0, 175), scaled(8));
    list->AddRect({at.x - scaled(16), at.y - scaled(9)},
                  {at.x + t.x + scaled(16), at.y + t.y + scaled(9)},
                  IM_COL32(255, 255, 255, 36), scaled(8), 0, 1);
    list->AddText(font, font->FontSize, at, IM_COL32(255, 255, 255, 255), text);
  }
  const bool scene = !off && !frames && info.kind != ViewKind::None;
  if (scene) viewportChips(status, info);
  float lift = 0;  // the console chip's height and a gap, when it is shown
  if (!consoleShown) {
    ImFont* font = ui::fontRegular11 ? ui::fontRegular11 : ImGui::GetFont();
    ui::beginChip("##consolechip", {min.x + scaled(10), min.y + size.y - scaled(10)}, false, true);
    ImGui::PushFont(font);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    if (ImGui::InvisibleButton("##showconsole", {scaled(62), font->FontSize})) consoleShown = true;
    // Over the Frames view the grid's child window lies above this window's items and takes
    // the mouse: the chip's own rectangle answers the click there.
    if (frames && ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
        ImGui::IsMouseHoveringRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), false))
      consoleShown = true;
    ImDrawList* list = ImGui::GetWindowDrawList();
    ui::drawIcon(list, ui::ChevronUp, {at.x + scaled(4), at.y + font->FontSize / 2}, scaled(8),
                 IM_COL32(255, 255, 255, 204));
    list->AddText(font, font->FontSize, {at.x + scaled(12), at.y}, IM_COL32(255, 255, 255, 204),
                  "Console");
    ImGui::PopFont();
    ui::endChip();
    // ImGui reports the size of the last item, so it is read right after endChip. cameraChip
    // starts from the same corner and is given the height to clear.
    lift = ImGui::GetItemRectSize().y + scaled(6);
  }
  if (scene) cameraChip({min.x + scaled(10), min.y + size.y - scaled(10)}, lift);
  if (scene && info.kind == ViewKind::Sparse && !projectView.solving &&
      !projectView.unplacedFrames.empty())
    unplacedChip(min, size);
  framePreview();
}

}  // namespace vesk
