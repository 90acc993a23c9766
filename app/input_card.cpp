// The input card (what the project is built from) and the Prepare frames card.
#include "app/input_card.h"

#include "app/app.h"
#include "app/changed_fields.h"
#include "app/sidebar_helpers.h"
#include "core/fjd_capture.h"
#include "core/text.h"
#include "ingest/input_classification.h"
#include "pipeline/pipeline.h"
#include "ui/fonts.h"
#include "ui/ingest_settings_panel.h"
#include "ui/widgets.h"

#include <imgui.h>


namespace vesk {
namespace {

ImFont* orDefault(ImFont* font) { return font ? font : ImGui::GetFont(); }

// Compares in lower case, so "Walk.LAS.TGZ" matches. The suffix has 8 characters and 9 are
// required, so a file named just ".las.tgz" does not count.
bool endsWithPackedCapture(const std::string& path) {
  const std::string name = FJDCapture::lowered(fileNameOf(path));
  return name.size() >= 9 && name.compare(name.size() - 8, 8, ".las.tgz") == 0;
}

// A semibold title over small grey lines, each cut to the room left.
void titledLines(const std::string& title, const std::vector<std::string>& lines) {
  // Grouped so that the title and its lines stay together to the right of the icon the caller has
  // just drawn.
  ImGui::BeginGroup();
  ImGui::PushFont(orDefault(ui::fontStrong13));
  ImGui::TextUnformatted(title.c_str());
  ImGui::PopFont();
  ImGui::PushFont(orDefault(ui::fontRegular11));
  ImGui::PushStyleColor(ImGuiCol_Text, ui::kDimText);
  // Taken inside the group, so the room already excludes the icon and the gap after it.
  const float room = ImGui::GetContentRegionAvail().x;
  for (const std::string& line : lines)
    ImGui::TextUnformatted(middleEllipsis(line, room).c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::EndGroup();
}

// Every kind other than plain images and ordinary video shares the globe.
int inputIcon(InputKind kind) {
  if (kind == InputKind::Images) return ui::Image;
  if (kind == InputKind::Video) return ui::Film;
  return ui::Globe;
}

}  // namespace

// The first input alone decides the text, even when other kinds follow it. An empty list is
// treated as images, and the blank InputSource keeps first valid in that case.
std::string ingestSubtitle(const std::vector<InputSource>& inputs) {
  const InputSource first = inputs.empty() ? InputSource{} : inputs.front();
  const InputKind kind = inputs.empty() ? InputKind::Images : first.kind;
  switch (kind) {
    case InputKind::Images: return "Import and normalise images";
    case InputKind::Video: return "Sample frames, drop blurry ones";
    case InputKind::DualFisheye: return "Sample both lenses, drop blurry frames";
    case InputKind::Photos360: return "Re-project each photo into pinhole views";
    // An FJD capture brings a video rather than panoramas, and only a packed one has the unpacking
    // step to mention.
    case InputKind::Scan:
      if (!isFjdCapture(first)) return "Re-project the scan's panoramas into pinhole views";
      return endsWithPackedCapture(first.path) ? "Unpack the capture, extract its video"
                                               : "Extract the capture's video";
    default: return "Re-project sphere into pinhole views";
  }
}

// An empty result means there is nothing to say, and inputCard then draws no notice.
std::string multiSourceNote(std::size_t inputCount) {
  if (inputCount < 2) return {};
  return std::to_string(inputCount) +
         " sources \xE2\x80\x94 each is solved as its own camera, so they need overlapping views "
         "of the same place to register together. The frame budget is shared between clips.";
}

void App::inputCard(const Project& project) {
  using ui::scaled;
  ui::beginCard("##input", ui::kYellow, ui::Idle);
  // A project built on an external dataset shows that first, with its count of registered images;
  // any inputs are listed after it.
  if (!project.externalDataset.empty()) {
    ui::icon(ui::Graph, scaled(15), ui::kYellow);
    ImGui::SameLine(0, scaled(9));
    titledLines(fileNameOf(project.externalDataset),
                {"COLMAP reconstruction \xC2\xB7 " + std::to_string(projectView.registeredImages) + " images"});
  }
  for (std::size_t i = 0; i < project.inputs.size(); ++i) {
    const InputSource& input = project.inputs[i];
    // The index keeps the rows' ids apart even if the same file is listed twice.
    ImGui::PushID(static_cast<int>(i));
    ui::icon(inputIcon(input.kind), scaled(15), ui::kYellow);
    ImGui::SameLine(0, scaled(9));
    // Stays empty for inputs that are not scans. A scan with no description lines also falls back
    // to its file name and kind.
    std::optional<std::vector<std::string>> capture;
    if (input.kind == InputKind::Scan) capture = captureDescriptions.lines(input.path);
    if (capture && !capture->empty())
      titledLines("FJD capture", *capture);
    else
      titledLines(fileNameOf(input.path), {inputKindName(input.kind)});
    ImGui::PopID();
  }
  const std::string note = multiSourceNote(project.inputs.size());
  if (!note.empty()) ui::noticeText(note, ui::kDimText, false);
  ui::endCard();
}

void App::ingestCard(const Project& project) {
  using ui::scaled;
  const StageStatus status = pipeline->status(Stage::Frames);
  const int state = cardStateOf(status.state);
  // These flags tell the settings panel which kinds of input the project has. fisheye is settled
  // here by hasScanInput and is not touched by the loop.
  bool nonImage = false, sphere = false, fisheye = project.hasScanInput(), scan = false;
  for (const InputSource& input : project.inputs) {
    nonImage |= input.kind != InputKind::Images;
    // An FJD scan is left out because it supplies a video, while other scans bring panoramas to
    // re-project.
    sphere |= input.kind == InputKind::Video360 || input.kind == InputKind::Photos360 ||
              (input.kind == InputKind::Scan && !isFjdCapture(input));
    scan |= input.kind == InputKind::Scan;
  }
  ui::beginCard("##ingest", ui::framesAccent, state);
  // The subtitle describes the coming work until the stage has a state of its own, and then shows
  // its status text.
  stageCardHeader(1, "Prepare frames",
                  status.state != StageState::NotRun ? status.text : ingestSubtitle(project.inputs),
                  state, ui::framesAccent);
  sameLineRight(scaled(40));
  // Run is greyed out while work is going on or when there is nothing to read.
  ImGui::BeginDisabled(isBusy() || project.inputs.empty());
  // Giving the same stage as start and end runs this one alone.
  if (ui::button("Run", ui::Compact)) pipeline->run(Stage::Frames, Stage::Frames);
  ImGui::EndDisabled();
  if (status.state == StageState::Running) ui::progressBar(status.progress, 4);
  ImGui::PushID("ingest");
  if (drawerHeader(ingestDrawerOpen, "Settings")) {
    ImGui::BeginDisabled(isBusy());
    // The panel edits a copy, so the project is changed only through updateProject. The callback
    // holds both versions by value and copies just the fields that differ between them, which
    // leaves the project's other ingest settings as they stand when it runs.
    const IngestSettings before = project.ingest;
    IngestSettings edited = before;
    if (ui::ingestSettingsPanel(edited, nonImage, sphere, fisheye, scan,
                                startsWithVideo(project.inputs)))
      pipeline->updateProject([before, edited](Project& open) {
        copyChangedIngest(open.ingest, before, edited);
      });
    ImGui::EndDisabled();
  }
  ImGui::PopID();
  ui::endCard();
}

}  // namespace vesk
