// The batch chooser and the batch editor: compose a queue of captures, each built into its own
// project one after another, and start or stop it. The queue and its thread are the same ones
// the command line's batch uses.
#include "app/batch_window.h"

#include "app/app.h"
#include "app/sheets.h"
#include "core/text.h"
#include "gs/gpu/vulkan_context.h"
#include "ingest/input_classification.h"
#include "pipeline/engine.h"
#include "pipeline/pipeline.h"
#include "app/viewport.h"
#include "ui/fonts.h"
#include "ui/ingest_settings_panel.h"
#include "ui/media_dialogs.h"
#include "ui/sparse_settings_panel.h"
#include "ui/training_settings_panel.h"
#include "ui/widgets.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <exception>
#include <mutex>

namespace vesk {
namespace {

// Falls back to ImGui's current font when the wanted one is null, so callers can read FontSize
// through the result without a check of their own.
ImFont* orDefault(ImFont* font) { return font ? font : ImGui::GetFont(); }

}  // namespace

// Kind decides most flags, and isFjdCapture splits the Scan kind in two. A scan that is such a
// capture gives footage, fisheye and scan; any other scan gives footage, sphere and scan. An
// Images source leaves every flag false, and so does an item with no sources, which returns before
// front() is called on an empty list.
BatchPanelFlags batchPanelFlags(const BatchQueue::Item& item) {
  BatchPanelFlags flags;
  if (item.sources.empty()) return flags;
  const InputSource& first = item.sources.front();
  const InputKind k = first.kind;
  const bool capture = isFjdCapture(first);
  flags.footage = k != InputKind::Images;
  flags.sphere = k == InputKind::Video360 || k == InputKind::Photos360 ||
                 (k == InputKind::Scan && !capture);
  flags.fisheye = k == InputKind::DualFisheye || capture;
  flags.scan = k == InputKind::Scan;
  flags.video = flags.footage && startsWithVideo(item.sources);
  return flags;
}

// Trailing slashes go first, so "/data/jobs//" is cut to "/data/jobs" before its last part is
// taken. The size test stops at one character, which keeps "/" whole; if fileNameOf then finds no
// name, the trimmed path itself is shown.
std::string batchDestinationLabel(const std::string& folder) {
  if (folder.empty()) return "Choose Destination...";
  std::string trimmed = folder;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string name = fileNameOf(trimmed);
  return "Saving to " + (name.empty() ? trimmed : name);
}

// Changes what is drawn, not the queue: the item is const and keeps its stored state. Running with
// beingBuilt false becomes Waiting, and the other states pass through as they are.
BatchItemState shownBatchState(const BatchQueue::Item& item, bool beingBuilt) {
  if (item.state == BatchItemState::Running && !beingBuilt) return BatchItemState::Waiting;
  return item.state;
}

// Works from the shown state rather than item.state, so a row displayed as waiting gets its
// description even if the queue still has it as running. While running, the stage name is used
// only when a stage is active; between stages the text is plain "working...".
std::string batchRowDetail(const BatchQueue::Item& item, BatchItemState shown,
                           const std::string& stageName, bool stageActive) {
  switch (shown) {
    case BatchItemState::Waiting: return item.describe();
    case BatchItemState::Running: return stageActive ? stageName + " · working" : "working...";
    default: return item.note;
  }
}

// Empties the viewport and its counts before the batch thread starts, so this clearing cannot wipe
// something the thread has already put on show. Needs pipeline, engine and viewport to exist,
// since none is checked here.
void App::startBatch() {
  openedScene.clear();
  shownKey.clear();
  engine->clearScene();
  CameraSet empty;
  viewport->setFrusta(empty, false);
  projectView.registeredImages = projectView.sparsePoints = 0;
  batch.start(*pipeline, *engine, log);
}

// Called while the window draws. The request flag is turned into OpenPopup here because ImGui
// matches OpenPopup and BeginPopupModal by ID, and both must run at the same level of the ID
// stack. The three ways on differ in what they do to the queue: continue keeps it, new clears it,
// load reads one from a folder.
void App::batchChooser() {
  using ui::scaled;
  if (batchChooserRequested) {
    batchChooserRequested = false;
    ImGui::OpenPopup("Batch");
  }
  // Width may vary between 420 and 460 scaled units; the huge maximum height leaves the height to
  // the automatic resize.
  ImGui::SetNextWindowSizeConstraints({scaled(420), 0}, {scaled(460), 1e9f});
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, {0.5f, 0.5f});
  if (!ImGui::BeginPopupModal("Batch", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
  sheets::greyParagraph(
      "A batch writes batch.json into its destination folder as it runs, so a queue interrupted "
      "by a crash can be picked up from where it stopped.");
  ImGui::Spacing();
  bool hasItems = false;
  {
    // Held just long enough to look at the list. The calls to batch's own functions below are made
    // with the mutex free.
    std::lock_guard lock(batch.mutex);
    hasItems = !batch.items.empty();
  }
  if (hasItems &&
      ui::button(("Continue Current Batch — " + batch.summary()).c_str(), ui::Plain)) {
    batchEditorOpen = true;
    ImGui::CloseCurrentPopup();
  }
  if (ui::button("New Batch", ui::Primary)) {
    batch.clear();
    batchEditorOpen = true;
    ImGui::CloseCurrentPopup();
  }
  ImGui::SameLine();
  // The dialog and the read have separate handlers, so each failure gets its own title. The editor
  // flag is set after read returns, so a read that throws does not open the editor. The chooser
  // closes either way, and also when the dialog gives back an empty folder.
  if (ui::button("Load Saved Batch...", ui::Plain)) {
    std::string folder;
    try {
      folder = ui::pickFolder("Choose the folder a batch was saved to", defaultFolder());
    } catch (const std::exception& e) {
      showError(e.what(), kNoChooserTitle);
    }
    if (!folder.empty()) {
      try {
        batch.read(folder);
        batchEditorOpen = true;
      } catch (const std::exception& e) {
        showError(e.what(), "Couldn't load the batch");
      }
    }
    ImGui::CloseCurrentPopup();
  }
  ImGui::SameLine();
  if (ui::button("Cancel", ui::Plain)) ImGui::CloseCurrentPopup();
  errorPopup();
  ImGui::EndPopup();
}

// The flag goes up before the cancels, so by the time the interrupted work returns, stop can
// already be seen. This does not clear batch.running: until that turns false the editor counts as
// stopping, with Stop disabled and Done enabled.
void App::stopBatch() {
  batch.stop.exchange(true);
  if (pipeline) pipeline->cancel();
  if (engine && engine->isBusy()) engine->stop();
}

// Makes one check per call and cancels at most once, so it has to be called repeatedly for as long
// as the batch is winding down.
void App::keepBatchStopping() {
  // An item that the batch thread had taken but not yet started when Stop was pressed starts
  // after the cancel: it is cancelled as soon as it runs.
  if (batch.running.load() && batch.stop.load() && pipeline && pipeline->isRunning())
    pipeline->cancel();
}

// Draws the header, the queue on the left, the selected item's settings on the right and the
// button row below. The queue's mutex is taken in short scopes, one for each pane and for each
// access to the destination folder. Calls to batch's own functions such as remove, add and summary
// stay outside those scopes, so they never run with this thread already holding the mutex.
void App::batchEditor() {
  using ui::scaled;
  if (!sheets::beginSheet("##batch", batchEditorOpen, {900, 640}, true)) return;
  // Read before the child panes begin, while the sheet is the current window; the button row at
  // the bottom is placed from it.
  const float sheetHeight = ImGui::GetWindowHeight();

  ui::icon(ui::Layers, scaled(20), ui::kBlue);
  ImGui::SameLine(0, scaled(12));
  ImGui::BeginGroup();
  sheets::titleText("Batch");
  sheets::greyParagraph("Each capture becomes its own project, built one after another.");
  ImGui::EndGroup();
  // One reading serves the whole frame, so the remove buttons, the disabled panels and the choice
  // between Start and Stop agree even if the thread ends midway.
  const bool running = batch.running.load();
  // Once stopped, the editor may be left while the item in progress winds down.
  const bool stopping = running && batch.stop.load();
  sheets::alignDone(scaled(70));
  ImGui::BeginDisabled(running && !stopping);
  if (ui::button("Done", ui::Plain, {scaled(70), 0}) ||
      (stopping && keyPressed(GLFW_KEY_ESCAPE))) {
    batchEditorOpen = false;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndDisabled();
  ImGui::Separator();

  // Leaves 44 scaled units for the button row. The lower limit matters because BeginChild treats a
  // height of zero or less as relative to the space left, not as a size.
  const float paneHeight = std::max(1.0f, ImGui::GetContentRegionAvail().y - scaled(44));
  // Remembers a click on a row's remove button. The removal waits until the loop is over and the
  // lock released, since erasing inside the loop would shift the items being walked.
  int removeIndex = -1;
  ImGui::BeginChild("##list", {scaled(330), paneHeight}, true);
  {
    const ImVec2 pane = ImGui::GetContentRegionAvail();
    // Asked before the lock is taken, so the queue's mutex is not held during the call into the
    // pipeline.
    const Pipeline::ActiveStage stage = pipeline->currentStage();
    std::lock_guard lock(batch.mutex);
    if (batch.items.empty()) {
      const ImVec2 origin = ImGui::GetCursorPos();
      // Centres the icon across the pane: 314 units wide at scale 1 gives (314 - 34) / 2 = 140
      // from the left.
      ImGui::SetCursorPos({origin.x + (pane.x - scaled(34)) / 2, origin.y + pane.y * 0.35f});
      ui::icon(ui::Tray, scaled(34), ui::kDimText);
      ImGui::SetCursorPosX(origin.x);
      sheets::greyParagraph(
          "Add the captures you want built. Each one becomes a separate project — and a folder "
          "that already holds a COLMAP reconstruction goes straight to training.");
    }
    const int building = batch.current.load();
    for (std::size_t i = 0; i < batch.items.size(); ++i) {
      const BatchQueue::Item& item = batch.items[i];
      const int index = static_cast<int>(i);
      // The row and remove buttons use the same labels in every row; the pushed index is what
      // gives them different IDs.
      ImGui::PushID(index);
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const float w = std::max(pane.x, 1.0f), h = scaled(40);
      // This invisible button is the row's click area and takes up its space in the layout. The
      // background, mark and texts are painted over it through the draw list, which neither moves
      // the cursor nor takes clicks.
      if (ImGui::InvisibleButton("##row", {w, h})) batch.selection = index;
      // Lets the remove button, submitted later on top of this one, receive the mouse; otherwise
      // the row would claim the hover.
      ImGui::SetItemAllowOverlap();
      ImDrawList* list = ImGui::GetWindowDrawList();
      // The item being built wins over the selected one, so a row that is both gets the blue fill.
      if (running && index == building)
        list->AddRectFilled(at, {at.x + w, at.y + h}, ui::colourU32(ui::kBlue, 0.18f), scaled(4));
      else if (index == batch.selection)
        list->AddRectFilled(at, {at.x + w, at.y + h}, IM_COL32(255, 255, 255, 0x12), scaled(4));
      const ImVec2 mark{at.x + scaled(14), at.y + h / 2};
      const BatchItemState shown = shownBatchState(item, running && index == building);
      switch (shown) {
        case BatchItemState::Waiting:
          list->AddCircle(mark, scaled(6), ui::colourU32(ui::kDimText), 0, 1);
          break;
        case BatchItemState::Running:
          list->AddCircle(mark, scaled(6), ui::colourU32(ui::kBlue), 0, 2);
          break;
        case BatchItemState::Finished:
          list->AddCircleFilled(mark, scaled(7), ui::colourU32(ui::kGreen));
          ui::drawIcon(list, ui::Check, mark, scaled(8), IM_COL32_WHITE);
          break;
        case BatchItemState::Failed:
          ui::drawIcon(list, ui::Warning, mark, scaled(13), ui::colourU32(ui::kOrange));
          break;
      }
      ImFont* strong = orDefault(ui::fontStrong13);
      list->AddText(strong, strong->FontSize, {at.x + scaled(30), at.y + scaled(4)},
                    ui::colourU32(ui::kText), item.title().c_str());
      ImFont* small = orDefault(ui::fontRegular11);
      const std::string detail = batchRowDetail(item, shown, stageName(stage.stage), stage.active);
      // Cuts a long detail line off 30 units before the row's right edge.
      list->PushClipRect(at, {at.x + w - scaled(30), at.y + h}, true);
      list->AddText(small, small->FontSize, {at.x + scaled(30), at.y + scaled(22)},
                    ui::colourU32(ui::kDimText), detail.c_str());
      list->PopClipRect();
      if (!running) {
        const ImVec2 after = ImGui::GetCursorScreenPos();
        const float side = scaled(9) + scaled(6);
        // Puts the button's centre 24 units from the right edge. At scale 1 its side is 9 + 6 =
        // 15, so in a row 314 wide and 40 high it starts at 314 - 24 - 7.5 = 282.5 across and 12.5
        // down.
        ImGui::SetCursorScreenPos({at.x + w - scaled(24) - side / 2, at.y + (h - side) / 2});
        if (ui::iconToolButton("##rm", ui::Close, scaled(9), ui::kFaintText,
                               "Remove from the queue"))
          removeIndex = index;
        // Returns to where the next row belongs. The empty Dummy submits an item there, because
        // ImGui expects one after the cursor has been moved by hand.
        ImGui::SetCursorScreenPos(after);
        ImGui::Dummy({0, 0});
      }
      ImGui::PopID();
    }
  }
  ImGui::EndChild();
  if (removeIndex >= 0) batch.remove(removeIndex);

  ImGui::SameLine();
  ImGui::BeginChild("##itemsettings", {0, paneHeight}, true);
  {
    // Locked afresh after the removal, so the selection and the list are read together in their
    // current state. The range test that follows covers both no selection and an index past the
    // end.
    std::lock_guard lock(batch.mutex);
    const int selected = batch.selection;
    if (selected < 0 || selected >= static_cast<int>(batch.items.size())) {
      const ImVec2 pane = ImGui::GetContentRegionAvail();
      const char* text = "Select a project to change its settings.";
      ImGui::PushFont(orDefault(ui::fontRegular13));
      const float width = ImGui::CalcTextSize(text).x;
      ImGui::SetCursorPos({ImGui::GetCursorPosX() + (pane.x - width) / 2,
                           ImGui::GetCursorPosY() + pane.y * 0.45f});
      ImGui::TextColored(ui::kDimText, "%s", text);
      ImGui::PopFont();
    } else {
      // A reference into the queue: the panels below write straight into the item, so it must not
      // be used beyond this locked scope.
      BatchQueue::Item& item = batch.items[static_cast<std::size_t>(selected)];
      ImGui::PushFont(orDefault(ui::fontStrong13));
      ImGui::TextUnformatted(item.title().c_str());
      ImGui::PopFont();
      ui::noticeText(item.describe(), ui::kDimText, false);
      ImGui::Separator();
      // While the batch runs the settings can still be looked at, but not changed.
      ImGui::BeginDisabled(running);
      if (!item.colmapImport.empty()) {
        ui::noticeText(
            "This folder already holds a reconstruction. Its frames and camera positions are "
            "used as they are — only training runs.",
            ui::kDimText, false);
      } else {
        const BatchPanelFlags flags = batchPanelFlags(item);
        ui::beginCard("##bf", ui::framesAccent, ui::Idle);
        ui::smallText("FRAMES", ui::kTeal);
        ui::ingestSettingsPanel(item.ingest, flags.footage, flags.sphere, flags.fisheye,
                                flags.scan, flags.video);
        ui::endCard();
        ImGui::Spacing();
        ui::beginCard("##bs", ui::sparseAccent, ui::Idle);
        ui::smallText("SPARSE RECONSTRUCTION", ui::kIndigo);
        ui::sparseSettingsPanel(item.sparse, flags.sphere, item.sources, false);
        ui::endCard();
        ImGui::Spacing();
      }
      ui::beginCard("##bt", ui::trainAccent, ui::Idle);
      ui::smallText("TRAINING", ui::kPurple);
      // Without a Vulkan context the panel is given 0 bytes of video memory.
      ui::trainingSettingsPanel(item.training, vulkan ? vulkan->info().vramBytes : 0, false);
      ui::endCard();
      ImGui::EndDisabled();
    }
  }
  ImGui::EndChild();

  // Places the row from the sheet's height, 8 units into the 44 left free by the panes: in a
  // window 640 high at scale 1 it starts at 604.
  ImGui::SetCursorPosY(sheetHeight - scaled(44) + scaled(8));
  ImGui::BeginDisabled(running);
  if (ui::button("Add Captures...", ui::Plain)) {
    std::string chosen;
    try {
      chosen = ui::openMediaDialog(
          "Add a capture — open one video, or Use This Folder for a folder of media (subfolders "
          "included) or of COLMAP data",
          defaultFolder());
    } catch (const std::exception& e) {
      showError(e.what(), kNoChooserTitle);
    }
    if (!chosen.empty()) {
      // Remembered before add is tried, so a choice that add rejects is remembered too.
      rememberFolder(chosen);
      try {
        batch.add({chosen}, preferences);
      } catch (const std::exception& e) {
        showError(e.what(), "");
      }
    }
  }
  ImGui::SameLine();
  // Copied out under the lock, so the label is built and the dialog runs with the mutex free.
  std::string folder;
  {
    std::lock_guard lock(batch.mutex);
    folder = batch.folder;
  }
  // ImGui takes the ID from the "###" part alone, so the button stays the same widget when the
  // folder in its label changes.
  if (ui::button((batchDestinationLabel(folder) + "###destination").c_str(), ui::Plain)) {
    std::string chosen;
    try {
      chosen = ui::pickFolder("Where the projects are written", defaultFolder());
    } catch (const std::exception& e) {
      showError(e.what(), kNoChooserTitle);
    }
    if (!chosen.empty()) {
      std::lock_guard lock(batch.mutex);
      batch.folder = chosen;
    }
  }
  ImGui::EndDisabled();

  const bool finished = !running && batch.hasFinished();
  // Width kept for the buttons: 80 for Start or Stop, plus 100 when Re-run All is there, which is
  // its 92 and a gap. At scale 1 a summary 120 wide is then aligned with 180 + 16 + 120 = 316.
  const float block = scaled(80) + (finished ? scaled(100) : 0);
  const std::string summary = batch.summary();
  ImGui::PushFont(orDefault(ui::fontRegular11));
  const float summaryWidth = ImGui::CalcTextSize(summary.c_str()).x;
  sheets::alignDone(block + scaled(16) + summaryWidth);
  ImGui::TextColored(ui::kDimText, "%s", summary.c_str());
  ImGui::PopFont();
  sheets::alignDone(block);
  if (running) {
    // Disabled after the first press, until the batch thread has ended.
    ImGui::BeginDisabled(stopping);
    if (ui::button("Stop", ui::Danger, {scaled(80), 0})) stopBatch();
    ImGui::EndDisabled();
  } else {
    if (finished) {
      if (ui::button("Re-run All", ui::Plain, {scaled(92), 0})) {
        batch.resetStates();
        startBatch();
      }
      ImGui::SameLine();
    }
    ImGui::BeginDisabled(!batch.hasWork() || isBusy());
    if (ui::button("Start", ui::Primary, {scaled(80), 0})) startBatch();
    ImGui::EndDisabled();
  }
  errorPopup();
  ImGui::EndPopup();
}

}  // namespace vesk
