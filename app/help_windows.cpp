// The Help, Command line and AI Assistants sheets.
#include "app/app.h"

#include "app/sheets.h"
#include "core/app_folders.h"
#include "core/crash_report.h"
#include "core/tool_discovery.h"
#include "gs/gpu/vulkan_context.h"
#include "platform/folder_opener.h"
#include "ui/fonts.h"
#include "ui/widgets.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

namespace vesk {
namespace {

// Credit and maker links open in the browser; a failure is only a warning in the log.
void openLink(LogStore& log, const std::string& address) {
  // The catch also protects the frame being drawn: creditRow calls this between PushID and PopID,
  // and an exception passing through there would leave ImGui's stacks unbalanced.
  try {
    openWebAddress(address);
  } catch (const std::exception& e) {
    log.add(2, "Could not open " + address + ": " + e.what());
  }
}

// Replaces a null font with the one ImGui is using at that moment, so each PushFont here gets a
// real font and keeps its matching PopFont whether or not the ui fonts were loaded.
ImFont* orDefault(ImFont* font) { return font ? font : ImGui::GetFont(); }

// Adjacent literals join into one string. The columns are lined up with spaces, so the text only
// reads properly in a monospaced font and without wrapping, which is how cliWindow shows it.
const char* const kCliUsage =
    "QuillaneCLI run <media>... [--out DIR] [options]\n"
    "    Build a new project: frames, COLMAP, training.\n"
    "    A folder brings its images and videos, subfolders included;\n"
    "    360 photos, .insp, lidar scans (.e57) and FJD captures\n"
    "    (.las.tgz with its .insv) are recognised.\n"
    "\n"
    "QuillaneCLI train <project|dataset> [options]\n"
    "    Train an existing project in place, reusing its\n"
    "    frames and cameras (more iterations, new settings).\n"
    "\n"
    "QuillaneCLI import <colmap-dataset> [--out DIR]\n"
    "    Wrap a reconstruction (images/ + sparse/0) and train.\n"
    "\n"
    "QuillaneCLI batch <batch.json|folder>\n"
    "    Run a queue saved by the Batch window.\n"
    "\n"
    "QuillaneCLI devices     list Vulkan GPUs\n"
    "QuillaneCLI mcp         serve AI assistants over MCP (stdio)\n"
    "\n"
    "Options\n"
    "  --technique vanilla|mcmc   --iterations N   --budget N\n"
    "  --resolution N             --sh N           --downscales N\n"
    "  --frames N  --max-dimension N  --matcher sequential\n"
    "  --camera-model OPENCV  --gpu-sift  --splat  --no-eval\n"
    "  --cpu-matching  (COLMAP's matcher, not Vulkan)\n"
    "  --mapper incremental|global\n"
    "  --textured-mesh [low|medium|high]  --texture-size 2048|4096\n"
    "  --collider [low|medium|high]   meshes beside scene.ply\n"
    "  --colmap PATH  --ffmpeg PATH  --device N\n"
    "  --resume   continue from output/checkpoint.vesk (train)\n"
    "  --from frames|sparse   re-run a project from a stage\n"
    "  --json   result as JSON on stdout   --quiet   warnings only\n"
    "360 and fisheye\n"
    "  --no-auto-mask   keep what carries the camera\n"
    "  --no-lens-edges  one view per fisheye frame, not five\n"
    "Dual-fisheye (.insv, .insp)\n"
    "  --fisheye-fov DEG  --hide-below DEG  --crop-bottom F\n"
    "  --trim-edges F     --crop-edges F\n"
    "Lidar scan with your footage\n"
    "  --scan-training yours|both\n";

// Call it between a sheet's beginSheet and its EndPopup, because CloseCurrentPopup acts on the
// popup being drawn. The button stands first in the condition so that it is still drawn on the
// frame Escape is pressed. The caller's flag and ImGui's popup are closed together so that the two
// agree. The caller then carries on drawing and must still reach EndPopup.
void doneButton(bool& open, bool escape) {
  if (ui::button("Done", ui::Primary, {ui::scaled(80), 0}) || escape) {
    open = false;
    ImGui::CloseCurrentPopup();
  }
}

// A wrap position of 0 wraps the component names at the right edge of the column. The cursor is
// then moved up by 6 scaled units, so the licence sits closer to its names than normal item
// spacing would put it.
void licenceRow(const char* components, const char* licence) {
  ImGui::PushFont(orDefault(ui::fontStrong12));
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(components);
  ImGui::PopTextWrapPos();
  ImGui::PopFont();
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ui::scaled(6));
  sheets::greyParagraph(licence, true);
}

}  // namespace

std::string assistantSnippet(const std::string& cliPath) {
  // The library quotes and escapes the path, control characters included; an install folder
  // whose name is not UTF-8 is shown with replacement characters rather than throwing.
  return "{\n  \"mcpServers\": {\n    \"quillane\": {\n      \"command\": " +
         nlohmann::json(cliPath).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         ",\n      \"args\": [\"mcp\"]\n    }\n  }\n}";
}

// The name serves as both the link's label and the id scope, so each row in a list needs a name of
// its own. The description is pulled up by 5 scaled units to sit close under the link.
void App::creditRow(const char* name, const std::string& description, const char* address) {
  ImGui::PushID(name);
  if (sheets::linkButton(name, ui::fontStrong12)) openLink(log, address);
  // IsItemHovered refers to the last item submitted, so this has to follow the link directly. The
  // address goes through "%s" because a percent sign in it would otherwise be read as a format.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", address);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ui::scaled(5));
  sheets::greyParagraph(description, true);
  ImGui::PopID();
}

void App::helpWindow() {
  using ui::scaled;
  // When beginSheet returns false there is nothing to end, so the function leaves at once. Past
  // this point the code must run through to EndPopup, with no early return in between.
  if (!sheets::beginSheet("##help", helpOpen, {804, 760}, true)) return;
  // Kept so that the Done button can later be centred on the header, once the header's height is
  // known.
  const float headerTop = ImGui::GetCursorPosY();
  // Without a loaded mark the title simply starts at the left edge, as the SameLine is skipped
  // along with the image.
  if (appMark.id()) {
    ImGui::Image(appMark.id(), {scaled(46), scaled(46)});
    ImGui::SameLine(0, scaled(12));
  }
  // The group turns the title and its two small lines into a single item, which can stand beside
  // the mark and be measured as a whole.
  ImGui::BeginGroup();
  sheets::titleText("Quillane");
  ImGui::PushFont(orDefault(ui::fontRegular11));
  ImGui::TextColored(ui::kDimText, "COLMAP → Vanilla / MCMC · 3D Gaussian Splatting");
  ImGui::TextColored(ui::kFaintText, "Version %s · Vulkan", "1.3.2");
  ImGui::PopFont();
  ImGui::EndGroup();
  // Must come straight after EndGroup, since it reads the size of the last item, here the whole
  // title block.
  const float headerHeight = ImGui::GetItemRectSize().y;
  sheets::alignDone(scaled(80));
  // Centres the button on the title block. With a block 60 high and a button 24 high, it starts
  // (60 - 24) / 2 = 18 below the header's top.
  ImGui::SetCursorPosY(headerTop + (headerHeight - ImGui::GetFrameHeight()) / 2);
  doneButton(helpOpen, keyPressed(GLFW_KEY_ESCAPE));
  ImGui::Separator();
  ImGui::Dummy({0, scaled(6)});
  // Taken before either column is begun, so that both columns and the line between them share one
  // height.
  const float height = ImGui::GetContentRegionAvail().y;
  // The left column has a fixed width and the right one takes what is left. Each is a child
  // window, so they scroll separately while the header and Done stay in place.
  ImGui::BeginChild("##helpleft", {scaled(380), height}, false);
  bool first = true;
  sheets::sectionHeading(first, "HOW IT WORKS");
  for (const char* text :
       {"Photos or video go in. COLMAP solves where each shot was taken, then a Vanilla or MCMC "
        "trainer builds a splat you can orbit as it converges.",
        "Everything runs on your computer — on any Vulkan GPU, no Python, no CUDA, nothing "
        "uploaded.",
        "Plain walls give the solver nothing to match: Depmap with Dense points and Depth guidance "
        "fill and flatten them. Add Normal guidance for a clean surface on mesh exports (about 40% "
        "slower).",
        "Batch queues several captures, each its own project with its own settings, run "
        "unattended — and saves itself, so an interrupted queue can be reloaded where it stopped."})
    sheets::paragraph(text);
  sheets::sectionHeading(first, "WHAT YOU CAN FEED IT");
  for (const char* text :
       {"A folder of photos.", "Ordinary video from a phone or camera.",
        "360° video — equirectangular spheres are re-projected into overlapping flat views.",
        "Insta360 .insv — both fisheye lenses are used, solved with a fisheye camera model; with "
        "Fisheye lens edges each frame trains as five views, keeping nearly all of the lens.",
        "360° photos — flat 2:1 stills split into views as 360° video is, and Insta360's own "
        ".insp photos, a frame per lens.",
        "A lidar scan (E57) with its panoramas — placed by the scan, no camera solve, trained from "
        "the scan's points with its depth — or with your own 360° or fisheye footage of the walk, "
        "placed among the scanner's photos.",
        "A capture straight off an FJD scanner — the folder with its .las.tgz and the Insta360 "
        "video filmed on it: the video is solved, then placed in the scan by the scanner's "
        "trajectory.",
        "Whatever carries a 360° or fisheye camera — the stick, the drone, the person holding it — "
        "is found and left out of the solve and training.",
        "Several clips at once, of different kinds. Each becomes its own camera, so they must "
        "overlap in space to register together.",
        "A folder of existing COLMAP data — its cameras are used as solved, so only training "
        "runs."})
    sheets::bulletText(text);
  sheets::sectionHeading(first, "GETTING A GOOD RESULT");
  for (const char* text :
       {"Keep 60–80% overlap between neighbouring views.",
        "Move slowly. Motion blur costs more than resolution.",
        "Even lighting; avoid changing exposure mid-capture.",
        "Check the sparse view before training — a clean camera path and a dense point cloud "
        "predict a good splat.",
        "On a 360 camera, hide or crop the bottom so the person holding it doesn't train in as "
        "floaters."})
    sheets::bulletText(text);
  sheets::sectionHeading(first, "THIS COMPUTER");
  // The GPU line is left out when there is no Vulkan context to describe.
  if (vulkan) sheets::greyParagraph(vulkan->info().describe(), true);
  const ToolLocation colmap = findColmap(preferences.colmapPath);
  // Gives one of three texts: the not-found note when the path is empty, the bare path, or the
  // path followed by " (bundled)" when the source says so. The inner parentheses matter, because
  // the conditional would otherwise take in the whole joined string.
  sheets::greyParagraph(colmap.executable.empty()
                            ? std::string("COLMAP: not found (Preferences)")
                            : "COLMAP: " + colmap.executable +
                                  (colmap.source == "bundled" ? " (bundled)" : ""),
                        true);
  if (ui::button("Show logs and crash reports", ui::Link)) {
    // The folder may not exist yet, so it is created before being shown. The error_code overload
    // reports a failure through its argument instead of throwing, and the folder is still asked
    // for afterwards.
    std::error_code ignored;
    std::filesystem::create_directories(crashDir(), ignored);
    showInFolder(crashDir());
  }
  if (ui::hoveredFor(ui::kNormalHoverDelay))
    ImGui::SetTooltip("Where a crash report and its session log are kept. Nothing is sent anywhere.");
  ImGui::EndChild();

  ImGui::SameLine(0, scaled(12));
  // The cursor now stands beside the left column, and that point becomes the top of the divider.
  // The line goes straight to the sheet's draw list, so it takes up no room in the layout.
  const ImVec2 line = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(line, {line.x, line.y + height},
                                      ImGui::GetColorU32(ImGuiCol_Separator), 1);
  ImGui::SameLine(0, scaled(12) + 1);
  // A width of 0 fills the space remaining to the right of the divider.
  ImGui::BeginChild("##helpright", {0, height}, false);
  // Set back to true so that this column's opening heading is passed the same value as the left
  // column's was.
  first = true;
  sheets::sectionHeading(first, "BUILT ON");
  creditRow("COLMAP", "Structure-from-motion · Johannes L. Schönberger and contributors",
            "https://colmap.github.io/");
  creditRow("revov-avodi", "Splatting kernels and MCMC · its author, ported to Vulkan",
            "https://github.com/search?q=revov-avodi");
  creditRow("gsplat", "Vanilla densification strategy · Nerfstudio",
            "https://github.com/nerfstudio-project/gsplat");
  creditRow("3D Gaussian Splatting",
            "The original method · Bernhard Kerbl, Georgios Kopanas, Thomas Leimkühler and "
            "George Drettakis, INRIA",
            "https://repo-sam.inria.fr/fungraph/3d-gaussian-splatting/");
  sheets::sectionHeading(first, "LICENCES");
  sheets::greyParagraph("Quillane is built on open-source components. COLMAP runs as a program "
                        "of its own, and the system's libraries carry their notices with them.",
                        true);
  // Each row holds the component names and then the licence text that licenceRow puts beneath
  // them.
  const char* licences[][2] = {
      {"COLMAP", "BSD 3-Clause, the system's or the one chosen in Preferences"},
      {"ONNX Runtime", "MIT, in tools/depth beside the app"},
      {"FFmpeg libraries", "LGPL 2.1+, the system's shared libraries"},
      {"Open3D (surface fitting)", "MIT, the system's library"},
      {"SQLite", "Public domain"},
      {"Dear ImGui · nlohmann/json · GLFW · stb", "MIT / zlib / public domain"}};
  for (const auto& row : licences) licenceRow(row[0], row[1]);
  // The link is offered only when the notices file is really there; otherwise a plain sentence
  // points to the system's own copies.
  const std::string notices = executableDir() + "/Licenses.txt";
  if (isRegularFile(notices)) {
    if (ui::button("Component notices are in Licenses.txt beside the app", ui::Link))
      showInFolder(notices);
  } else {
    sheets::greyParagraph("The system's libraries keep their notices in /usr/share/doc.", true);
  }
  sheets::sectionHeading(first, "CREATED BY");
  ImGui::PushFont(orDefault(ui::fontStrong13));
  ImGui::TextUnformatted("The Quillane developers");
  ImGui::PopFont();
  if (sheets::linkButton("quillane.example", ui::fontStrong12))
    openLink(log, "https://quillane.example/");
  // The column has to be ended before errorPopup, so that the popup is submitted from the sheet
  // itself and not from the scrolling child.
  ImGui::EndChild();
  // Called before EndPopup so that an error raised while the sheet is open is drawn from within
  // the sheet. The other two sheets end in the same order.
  errorPopup();
  ImGui::EndPopup();
}

// Follows the same pattern as helpWindow, but Done sits below the scrolling body instead of in the
// header.
void App::cliWindow() {
  using ui::scaled;
  if (!sheets::beginSheet("##cli", cliOpen, {600, 560}, true)) return;
  sheets::titleText("Command line");
  sheets::greyParagraph("QuillaneCLI runs the same pipeline without a window — for scripts and "
                        "servers. Every command prints the project folder it used.");
  // Leaves 40 scaled units under the body for the Done row: with 460 left at scale 1, the body
  // gets 420. The usage lines are not wrapped, so a long one is reached with the horizontal
  // scrollbar.
  ImGui::BeginChild("##clibody", {0, ImGui::GetContentRegionAvail().y - scaled(40)}, true,
                    ImGuiWindowFlags_HorizontalScrollbar);
  ImGui::PushFont(orDefault(ui::fontMono12));
  ImGui::TextUnformatted(kCliUsage);
  ImGui::PopFont();
  ImGui::EndChild();
  // Right-aligns Done with a margin of 20. The 80 is the width doneButton gives its button, so the
  // two must change together. In a window 600 wide at scale 1 the button starts at 500.
  ImGui::SetCursorPosX(ImGui::GetWindowWidth() - scaled(20) - scaled(80));
  doneButton(cliOpen, keyPressed(GLFW_KEY_ESCAPE));
  errorPopup();
  ImGui::EndPopup();
}

void App::assistantsWindow() {
  using ui::scaled;
  if (!sheets::beginSheet("##mcp", assistantsOpen, {780, 660}, true)) return;
  ui::icon(ui::Sparkle, scaled(20), ui::kBlue);
  ImGui::SameLine(0, scaled(12));
  ImGui::BeginGroup();
  sheets::titleText("AI Assistants");
  sheets::greyParagraph("Let Claude and other MCP clients build and inspect splats");
  ImGui::EndGroup();
  sheets::alignDone(scaled(80));
  // Drawn before the body, because the body child below has size {0, 0} and fills the rest of the
  // sheet.
  doneButton(assistantsOpen, keyPressed(GLFW_KEY_ESCAPE));
  ImGui::Separator();
  ImGui::BeginChild("##mcpbody", {0, 0}, false);
  // One string is measured, displayed and copied, so the clipboard holds exactly what is on
  // screen.
  const std::string snippet = assistantSnippet(cliExecutablePath());
  bool first = true;
  sheets::sectionHeading(first, "CONNECT IT");
  sheets::greyParagraph("Add this to your assistant's MCP configuration — in Claude Desktop, "
                        "Settings > Developer > Edit Config — then restart the client.");
  // A child window paints its background when it begins, so the colour has to be pushed before
  // BeginChild. It is popped after EndChild.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(1, 1, 1, 0.05f));
  ImGui::PushFont(orDefault(ui::fontMono12));
  // Measured with the monospaced font pushed, since the text is drawn in it. Padding is counted
  // above and below, and the scrollbar's thickness is added so that a horizontal scrollbar does
  // not cover the closing brace. For example, 8 lines of 14 with a padding of 8 and a scrollbar of
  // 14 give 112 + 16 + 14 = 142.
  const float snippetHeight =
      ImGui::CalcTextSize(snippet.c_str()).y + 2 * ImGui::GetStyle().WindowPadding.y +
      ImGui::GetStyle().ScrollbarSize;
  ImGui::PopFont();
  // A child without a border gets no padding by default; the flag restores the padding that the
  // height above allows for.
  ImGui::BeginChild("##config", {0, snippetHeight}, false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_HorizontalScrollbar);
  ImGui::PushFont(orDefault(ui::fontMono12));
  ImGui::TextUnformatted(snippet.c_str());
  ImGui::PopFont();
  // Moves the cursor back up to lay the Copy button over the right end of the first lines. The 64
  // matches the button's width.
  ImGui::SetCursorPos({ImGui::GetWindowContentRegionMax().x - scaled(64), ImGui::GetStyle().WindowPadding.y});
  // The label reads "Copied" for a second and a half: after a click at 10.0 seconds it changes
  // back at 11.5.
  const bool recent = ImGui::GetTime() - copiedAt < 1.5;
  // ImGui builds the id only from the part starting at "###", so the button stays the same item
  // while its visible label changes.
  if (ui::button(recent ? "Copied###copy" : "Copy###copy", ui::Compact, {scaled(64), 0})) {
    ImGui::SetClipboardText(snippet.c_str());
    copiedAt = ImGui::GetTime();
  }
  ImGui::EndChild();
  ImGui::PopStyleColor();
  sheets::sectionHeading(first, "WHAT IT CAN DO");
  const char* tools[][2] = {
      {"quillane_run", "Build a splat from photos or video"},
      {"quillane_import", "Wrap a reconstruction solved elsewhere in a new project"},
      {"quillane_train", "Train an existing project again, in place — or resume its checkpoint"},
      {"quillane_create_batch", "Compose a batch.json from a folder of captures"},
      {"quillane_batch", "Run a queue saved by the app"},
      {"quillane_job_status / _result", "Follow a run and collect the result"},
      {"quillane_list_projects / _project_info", "Report on work already done"},
      {"quillane_capture_advice", "How to shoot a capture that reconstructs well"}};
  // Each tool takes one line in two fonts, and each font is popped before the next is pushed, to
  // keep the font stack balanced.
  for (const auto& row : tools) {
    ImGui::PushFont(orDefault(ui::fontMono12));
    ImGui::TextUnformatted(row[0]);
    ImGui::PopFont();
    ImGui::SameLine(0, scaled(10));
    ImGui::PushFont(orDefault(ui::fontRegular12));
    ImGui::TextColored(ui::kDimText, "%s", row[1]);
    ImGui::PopFont();
  }
  sheets::greyParagraph("Training logs are exposed as resources too, so an assistant asked why a "
                        "run was slow or poor can read the timings and settings rather than guess.");
  sheets::sectionHeading(first, "IT BRIEFS ITSELF");
  sheets::greyParagraph("The server hands the assistant a page of guidance when it connects — "
                        "which tool to reach for, that a run is a job to poll, and to read a "
                        "project rather than guess at it. Nothing to paste.");
  sheets::greyParagraph("For a client that ignores that, AI-INSTRUCTIONS.txt beside the app holds "
                        "the same text, or run QuillaneCLI instructions.");
  sheets::sectionHeading(first, "HOW A RUN BEHAVES");
  sheets::greyParagraph("Building starts a job and returns at once — a capture takes minutes, and "
                        "a call that waited that long would exceed the client's timeout. The "
                        "assistant polls for progress and reports back.");
  sheets::greyParagraph("One project at a time. Each run wants the whole GPU, so a second request "
                        "is refused with the id of the one already going rather than queued out "
                        "of sight.");
  sheets::greyParagraph("Jobs last as long as the server does. A client that restarts loses track "
                        "of a run, though the project on disk is unaffected. The server uses the "
                        "GPU chosen in Preferences.");
  // Closes the scrolling body first, so that the error popup again belongs to the sheet.
  ImGui::EndChild();
  errorPopup();
  ImGui::EndPopup();
}

}  // namespace vesk
