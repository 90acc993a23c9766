/*
 * Carries settings from a tool call's JSON arguments into a project's settings, and describes
 * those arguments to the client in JSON schemas. parseSettingsArguments checks each value and
 * stores it in an optional, so an empty optional means the argument was not given, and the first
 * bad one throws Failure. The apply methods then copy the filled optionals into the training,
 * sparse and ingest settings. Parser and schemas share no table: a name, choice or range changed
 * in one has to be changed in the other by hand. The technique travels apart from the rest,
 * through techniqueArg.
 */
#include "cli/settings_overrides.h"

#include "cli/mcp_arguments.h"
#include "cli/mcp_failure.h"

#include <cctype>

namespace vesk {

namespace {

using json = nlohmann::json;

// Arguments that are not an object count as none given. A JSON null under the name is still a
// value, so the readers below refuse {"cleanup": null} rather than skip it. The pointer looks into
// arguments and lasts only as long as they do.
const json* member(const json& arguments, const char* name) {
  if (!arguments.is_object()) return nullptr;
  const auto found = arguments.find(name);
  return found == arguments.end() ? nullptr : &*found;
}

std::string lowerAscii(std::string text) {
  // tolower needs a value that fits an unsigned char, and the bytes of UTF-8 text can be negative
  // as plain char, so the inner cast has to stay.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A string lower-cased; other types read as empty text, which every choice refuses.
std::string choiceText(const json& value) {
  return value.is_string() ? lowerAscii(value.get<std::string>()) : std::string();
}

// Accepts only JSON true or false: 1 and "true" are refused. When the name is absent the target
// stays empty, which the apply methods take as leave alone.
void readBool(const json& arguments, const char* name, std::optional<bool>& target) {
  const json* value = member(arguments, name);
  if (!value) return;
  if (!value->is_boolean()) throw Failure{std::string(name) + " must be true or false."};
  target = value->get<bool>();
}

// A wrong type and a value out of range give the same refusal, so its text has to cover both. Both
// ends are allowed: with -2 to 2, 2 passes and 2.01 is refused.
void readNumber(const json& arguments, const char* name, double low, double high,
                const std::string& refusal, std::optional<double>& target) {
  const json* value = member(arguments, name);
  if (!value) return;
  if (!value->is_number()) throw Failure{refusal};
  const double number = value->get<double>();
  // Negating the range test also refuses NaN, since every comparison with it is false; testing
  // number < low || number > high would let it through.
  if (!(number >= low && number <= high)) throw Failure{refusal};
  target = number;
}

// Leaves one of three results: target empty when the argument is absent, a choice with on false
// for "off", or on with a detail. The first changes nothing later; the second switches the export
// off.
void readMeshChoice(const json& arguments, const char* name, bool ultraAllowed,
                    std::optional<SettingsOverrides::MeshChoice>& target) {
  const json* value = member(arguments, name);
  if (!value) return;
  const std::string refusal =
      std::string(name) + (ultraAllowed ? " must be \"off\", \"low\", \"medium\", \"high\" or \"ultra\"."
                                        : " must be \"off\", \"low\", \"medium\" or \"high\".");
  if (!value->is_string()) throw Failure{refusal};
  const std::string text = choiceText(*value);
  SettingsOverrides::MeshChoice choice;
  if (text != "off") {
    const std::optional<gs::MeshDetail> detail = gs::parseMeshDetail(text);
    // parseMeshDetail is not told about ultraAllowed, so a collider's "ultra" has to be turned
    // down here, with a refusal that does not list it.
    if (!detail || (*detail == gs::MeshDetail::Ultra && !ultraAllowed)) throw Failure{refusal};
    choice = {true, *detail};
  }
  target = choice;
}

// Works as readMeshChoice does, but no size is barred for one of its arguments. "Wide" is
// lower-cased and parsed, while "off" keeps the default choice, whose on is false.
void readFocusChoice(const json& arguments, const char* name,
                     std::optional<SettingsOverrides::FocusChoice>& target) {
  const json* value = member(arguments, name);
  if (!value) return;
  const std::string refusal =
      std::string(name) + " must be \"off\", \"tight\", \"medium\" or \"wide\".";
  if (!value->is_string()) throw Failure{refusal};
  const std::string text = choiceText(*value);
  SettingsOverrides::FocusChoice choice;
  if (text != "off") {
    const std::optional<gs::FocusSize> size = gs::parseFocusSize(text);
    if (!size) throw Failure{refusal};
    choice = {true, *size};
  }
  target = choice;
}

}  // namespace

// Fills a local value, so a throw hands the caller nothing half read. The order of the checks
// decides which refusal is seen: with a bad mapper and a bad cleanup, the mapper's message comes
// back.
SettingsOverrides parseSettingsArguments(const json& arguments) {
  SettingsOverrides o;
  if (const json* value = member(arguments, "solver")) {
    // Only a starting value for parseSolver to overwrite; a name it does not accept throws before
    // Colmap could be stored.
    SolverKind solver = SolverKind::Colmap;
    if (!parseSolver(choiceText(*value), solver))
      throw Failure{"solver must be \"colmap\", \"depmap\" or \"speedmap\"."};
    o.solver = solver;
  }
  if (const json* value = member(arguments, "mapper")) {
    const std::string text = choiceText(*value);
    if (text == "incremental") {
      o.mapper = MapperKind::Incremental;
    } else if (text == "global") {
      o.mapper = MapperKind::Global;
    } else {
      throw Failure{"mapper must be \"incremental\" or \"global\"."};
    }
  }
  // Each name pairs with one optional. A new switch needs a line here, one in an apply method, a
  // schema entry in settingsSchema and a key in settingsSummary.
  readBool(arguments, "depth_guidance", o.depthGuidance);
  readBool(arguments, "normal_guidance", o.normalGuidance);
  readBool(arguments, "fine_growth", o.fineGrowth);
  readBool(arguments, "antialiasing", o.antialiasing);
  readBool(arguments, "exposure_compensation", o.exposureCompensation);
  readBool(arguments, "checkpoint", o.checkpoint);
  readBool(arguments, "auto_mask", o.autoMask);
  readBool(arguments, "lens_edges", o.lensEdges);
  readBool(arguments, "camera_refinement", o.cameraRefinement);
  readBool(arguments, "sharper_growth", o.sharperGrowth);
  readBool(arguments, "local_tone", o.localTone);
  readBool(arguments, "cleanup", o.cleanup);
  readBool(arguments, "occlusion_growth", o.occlusionGrowth);
  readBool(arguments, "paced_growth", o.pacedGrowth);
  if (const json* value = member(arguments, "background")) {
    TrainingSettings::Background background = TrainingSettings::Background::Black;
    if (!parseBackground(choiceText(*value), background))
      throw Failure{"background must be \"black\", \"random\" or \"sky\"."};
    o.background = background;
  }
  if (const json* value = member(arguments, "scan_training")) {
    const std::string text = choiceText(*value);
    if (text == "yours") {
      o.scanTraining = ScanTraining::Yours;
    } else if (text == "both") {
      o.scanTraining = ScanTraining::Both;
    } else {
      throw Failure{"scan_training must be \"yours\" or \"both\"."};
    }
  }
  readMeshChoice(arguments, "collider", false, o.collider);
  readMeshChoice(arguments, "textured_mesh", true, o.texturedMesh);
  if (const json* value = member(arguments, "texture_size")) {
    // Unsigned values are capped at 2^30 before the cast, since one beyond the long long range
    // would come out changed. 2^30 is not an accepted size, so a capped value is still refused.
    // Negative integers take the second branch; text, and 4096.0, which is held as floating point,
    // become 0 and are refused as well.
    const long long size = value->is_number_unsigned()  ? static_cast<long long>(std::min<std::uint64_t>(value->get<std::uint64_t>(), 1u << 30))
                           : value->is_number_integer() ? value->get<long long>()
                                                        : 0;
    if (size != 2048 && size != 4096 && size != 8192)
      throw Failure{"texture_size must be 2048, 4096 or 8192."};
    o.textureSize = static_cast<int>(size);
  }
  // Same sizes, different destinations: focus goes to the training settings and dense_focus to the
  // sparse settings.
  readFocusChoice(arguments, "focus", o.focus);
  readFocusChoice(arguments, "dense_focus", o.denseFocus);
  // These limits appear again in the refusal texts and in settingsSchema, so a change of range has
  // to reach all of them.
  readNumber(arguments, "exposure", -2, 2, "exposure must be a number of stops from -2 to 2.",
             o.exposure);
  readNumber(arguments, "temperature", -100, 100, "temperature must be a number from -100 to 100.",
             o.temperature);
  readNumber(arguments, "tint", -100, 100, "tint must be a number from -100 to 100.", o.tint);
  readNumber(arguments, "contrast", -100, 100, "contrast must be a number from -100 to 100.",
             o.contrast);
  readNumber(arguments, "saturation", -100, 100, "saturation must be a number from -100 to 100.",
             o.saturation);
  if (const json* value = member(arguments, "match_photo")) {
    if (!value->is_string()) throw Failure{"match_photo must be a photo's file name, or \"average\"."};
    const std::string text = value->get<std::string>();
    // Only the comparison ignores case; a file name keeps its own, which matters on file systems
    // that tell case apart. "Average" becomes an empty text in a filled optional, so applying it
    // clears a photo chosen earlier, while an absent argument keeps that photo.
    o.matchPhoto = lowerAscii(text) == "average" ? std::string() : text;
  }
  return o;
}

void SettingsOverrides::applyToTraining(TrainingSettings& t) const {
  // The test asks whether the optional holds something, not what it holds, so an explicit false or
  // 0 is written too: cleanup false turns cleanup off, and an empty cleanup leaves it as it was.
  const auto set = [](const auto& value, auto& target) {
    if (value) target = *value;
  };
  set(depthGuidance, t.depthGuidance);
  set(normalGuidance, t.normalGuidance);
  set(fineGrowth, t.fineGrowth);
  set(occlusionGrowth, t.occlusionGrowth);
  set(pacedGrowth, t.pacedGrowth);
  set(antialiasing, t.antialiasing);
  set(exposureCompensation, t.exposureCompensation);
  set(background, t.backgroundMode);
  set(cameraRefinement, t.cameraRefinement);
  set(sharperGrowth, t.sharperGrowth);
  set(localTone, t.localTone);
  set(cleanup, t.cleanup);
  set(exposure, t.sceneExposure);
  set(temperature, t.sceneTemperature);
  set(tint, t.sceneTint);
  set(contrast, t.sceneContrast);
  set(saturation, t.sceneSaturation);
  set(matchPhoto, t.sceneMatchPhoto);
  set(checkpoint, t.saveCheckpoint);
  set(textureSize, t.textureSize);
  // "off" keeps the detail chosen before, so switching back on restores it.
  if (collider) {
    t.exportCollider = collider->on;
    // An off choice still carries the default Medium, and copying it would replace a stored High.
    // After "high" and then "off", the project holds the export off and the detail High.
    if (collider->on) t.colliderDetail = collider->detail;
  }
  if (texturedMesh) {
    t.exportTexturedMesh = texturedMesh->on;
    if (texturedMesh->on) t.texturedMeshDetail = texturedMesh->detail;
  }
  if (focus) {
    t.focusRegion = focus->on;
    if (focus->on) t.focusSize = focus->size;
  }
}

// lensEdges is an optional bool, so the plain test is for presence and an explicit false is still
// written. Dense focus follows the mesh rule: off leaves the stored size alone.
void SettingsOverrides::applyToSparse(SparseSettings& s) const {
  if (solver) s.solver = *solver;
  if (mapper) s.mapper = *mapper;
  if (lensEdges) s.lensEdges = *lensEdges;
  if (scanTraining) s.scanTraining = *scanTraining;
  if (denseFocus) {
    s.denseFocus = denseFocus->on;
    if (denseFocus->on) s.denseFocusSize = denseFocus->size;
  }
}

// The three apply methods cover separate groups of settings, so a caller that wants every argument
// to count has to call all three.
void SettingsOverrides::applyToIngest(IngestSettings& ingest) const {
  if (autoMask) ingest.autoMask = *autoMask;
}

// The technique is not part of SettingsOverrides, so the caller has to store it itself. An absent
// one returns nullopt, which lets the caller tell no choice from a choice of vanilla.
std::optional<gs::Technique> techniqueArg(const json& arguments) {
  const std::optional<std::string> text = stringArg(arguments, "technique");
  if (!text) return std::nullopt;
  const std::optional<gs::Technique> technique = gs::parseTechnique(*text);
  if (!technique) throw Failure{"technique must be \"vanilla\" or \"mcmc\"."};
  return technique;
}

// Kept apart from settingsSchema, so a tool that offers both has to add this one itself. The names
// listed have to be ones parseTechnique accepts.
json techniqueSchema() {
  return choiceSchema(
      "Training technique. vanilla (default) grows splats where detail is missing, as far as "
      "the scene needs and memory allows; mcmc moves a fixed budget of splats, with predictable "
      "memory.",
      {"vanilla", "mcmc"});
}

// Takes the properties by value and returns the extended copy, so a tool can put its own arguments
// in first; an entry with one of these names would be replaced. withCameraSolve changes only what
// is described: parseSettingsArguments reads the camera-solve arguments either way.
json settingsSchema(json properties, bool withCameraSolve) {
  // meshDetails is the collider's list and the base of the textured mesh's; focusSizes serves both
  // focus and dense_focus. "off" is listed because the readers treat it as a choice, distinct from
  // leaving the argument out.
  const std::vector<std::string> meshDetails{"off", "low", "medium", "high"};
  const std::vector<std::string> focusSizes{"off", "tight", "medium", "wide"};
  if (withCameraSolve) {
    // The default named in a description is only text; nothing here sets it. Leaving the argument
    // out leaves its optional empty, so the project keeps the value it has.
    properties["solver"] = choiceSchema(
        "What places the cameras. colmap (default) is the proven choice. depmap uses depth maps: "
        "it copes with captures that barely move or repeat viewpoints, and adds a dense point "
        "cloud for training to start from. Not for fisheye footage. speedmap is a quick check of "
        "coverage for testing only: rough cameras, the frames it could not place, and a softer "
        "test scene trained from them unless the project already has a full solve, which it "
        "keeps and trains from instead.",
        {"colmap", "depmap", "speedmap"});
    properties["mapper"] = choiceSchema(
        "COLMAP's mapper, when solver is colmap. incremental (default) adds images one at a "
        "time: the most robust. global (GLOMAP) solves every camera at once: faster, more so on "
        "large captures, but a weakly connected capture can come out in pieces.",
        {"incremental", "global"});
    properties["dense_focus"] = choiceSchema(
        "Depmap only: measure its dense points three times as densely on the subject the cameras "
        "look toward (up to half of them), so training starts with far more there. Sizes as for "
        "focus. Moves nothing during training. Default off.",
        focusSizes);
    properties["auto_mask"] = booleanSchema(
        "360 and fisheye footage: find what carries the camera — the stick or helmet, the drone, "
        "the person holding it — and leave it out of the solve and training. People being filmed "
        "are kept. Default true.");
    properties["lens_edges"] = booleanSchema(
        "Fisheye footage (an Insta360 .insv or .insp): train each frame as five views covering "
        "nearly all of the lens, up and down included, instead of one down it (about 120°). Each "
        "view then trains a fifth as often, so it needs more iterations. Default true.");
    properties["scan_training"] = choiceSchema(
        "A lidar scan (E57) with footage of your own: what trains. yours (default): your photos "
        "and video; the scanner's photos only place them. both: the scanner's photos train too — "
        "more views, usually softer pictures.",
        {"yours", "both"});
  }
  properties["depth_guidance"] = booleanSchema(
      "Pull the scene's depth toward Depmap depth maps: cleaner geometry, fewer floaters. Steps "
      "take about 40% longer. Default off.");
  properties["normal_guidance"] = booleanSchema(
      "Turn the splats to match Depmap's normal maps: better-oriented surfaces, mainly for a mesh "
      "or collider export. One more render per step. Default off.");
  properties["fine_growth"] = booleanSchema(
      "Vanilla only: add splats more readily and for longer. The option that adds detail; roughly "
      "four times the splats and 2.5 times the training time. Best with sharper_growth. Default "
      "off.");
  properties["occlusion_growth"] = booleanSchema(
      "Vanilla only: judge where to add splats from the photos each splat is drawn in, not every "
      "photo it is in frame for. Behind walls and pillars it is in frame and adds nothing, which "
      "held growth back. More splats on large indoor captures with many photos. Default off.");
  properties["paced_growth"] = booleanSchema(
      "Vanilla only: time the opacity resets and growth by passes through the photos rather than "
      "steps. Past 300 photos they are spaced by photos / 200, and growth runs longer; each reset "
      "otherwise removes much of what grew on a large capture. No change under 300 photos. Best "
      "with depth_guidance and normal_guidance; without them the extra splats are noisy. Default "
      "off.");
  properties["antialiasing"] = booleanSchema(
      "Mip-Splatting's 3D filter, built into the exported scene: fewer artefacts when viewing "
      "closer than the photos were taken. Default off.");
  properties["exposure_compensation"] = booleanSchema(
      "Learn a brightness and colour correction per photo, for footage whose exposure drifts. No "
      "use on a steady capture. Default off.");
  properties["background"] = choiceSchema(
      "What the splats train over where they leave a photo uncovered. sky (default for new "
      "projects): a background learned with the scene, a colour per direction — sky and distant "
      "scenery are left to it instead of being filled with splats that float in front of the "
      "cameras. Quillane's viewer draws it; another splat viewer shows the near field as trained "
      "but an empty band along the horizon, where the learned sky painted the far ground, with "
      "its own background showing through. black: splats for everything, so the scene looks "
      "whole in any viewer, at the price of sky splats floating in front of the cameras. random: "
      "a new colour each step, so dark surfaces come out solid over any background — for objects "
      "and rooms; on open outdoor scenes it fills the sky with large blobs.",
      {"black", "random", "sky"});
  properties["camera_refinement"] = booleanSchema(
      "Let each training camera turn and shift slightly to fit its photo while training: for "
      "cameras placed by phone tracking, such as Nimbrel imports. Default off.");
  properties["sharper_growth"] = booleanSchema(
      "Vanilla only: add splats by AbsGS's statistic, so large splats over fine texture are "
      "split. Default on for a new project.");
  // The replacement is not settled while parsing: given this and exposure_compensation together,
  // both are stored and both are applied.
  properties["local_tone"] = booleanSchema(
      "Learn a per-photo correction that varies across the frame and with brightness (a "
      "bilateral grid), for phone HDR and local tone mapping. Replaces exposure_compensation. "
      "Default off.");
  properties["cleanup"] = booleanSchema(
      "Stop splats stretching into spikes more than five times as long as they are wide: fewer "
      "streaks from new angles. Default on for a new project.");
  properties["focus"] = choiceSchema(
      "Move splats from the background to the subject the cameras look toward: up to 40% of the "
      "splats outside it. The size is how far the subject reaches: tight half way to the "
      "cameras, medium out to them, wide half as far again. For captures that circle something; "
      "it does nothing when the cameras share no centre. Default off.",
      focusSizes);
  // The bounds tell the client the range, and readNumber enforces the same one, since a schema
  // alone does not stop a value outside it from being sent.
  properties["exposure"] = numberSchema(
      "Brighten or darken the exported scene, in stops (-2 to 2). Baked into scene.ply, "
      "scene.splat and scene.glb. Default 0.",
      -2.0, 2.0);
  properties["temperature"] = numberSchema(
      "White balance of the exported scene: warmer (up to 100, more yellow) or cooler (down to "
      "-100, more blue), brightness unchanged. Baked in like exposure. Default 0.",
      -100.0, 100.0);
  properties["tint"] = numberSchema(
      "White balance of the exported scene: toward magenta (up to 100) or green (down to -100), "
      "brightness unchanged. Default 0.",
      -100.0, 100.0);
  properties["contrast"] = numberSchema(
      "Contrast of the exported scene: up to 100 for twice as much, down to -100 for half, about "
      "mid-grey. Even, not a curve: strong values clip highlights and shadows. Default 0.",
      -100.0, 100.0);
  properties["saturation"] = numberSchema(
      "Colour strength of the exported scene: up to 100 for twice as strong, down to -100 for "
      "black and white; brightness unchanged. Default 0.",
      -100.0, 100.0);
  // Free text, because the file names differ from project to project. The parser checks only that
  // it is a string, not that such a photo exists.
  properties["match_photo"] = stringSchema(
      "Give the exported scene the exposure and colour of one photo, by its file name in the "
      "dataset (for example f00012.jpg), instead of the photos' average. Needs "
      "exposure_compensation in the same run. \"average\" goes back to the average.");
  properties["checkpoint"] = booleanSchema(
      "Leave output/checkpoint.vesk when the run ends or is stopped, so quillane_train can "
      "continue it later with resume. About 700 MB per million splats. Default true.");
  properties["collider"] = choiceSchema(
      "Also export collider.obj, a low-poly collision mesh: about 10k, 50k or 200k triangles. "
      "Default off.",
      meshDetails);
  // A copy, so that adding "ultra" leaves the shared list, and with it the collider's choices, at
  // four entries.
  std::vector<std::string> texturedDetails = meshDetails;
  texturedDetails.push_back("ultra");
  properties["textured_mesh"] = choiceSchema(
      "Also export scene.glb, a textured mesh: about 100k, 250k or 600k triangles, or ultra: "
      "1.2M, several times as long (pair it with texture_size 8192). Solid things come out well; "
      "foliage, hair and glass do not. Default off.",
      texturedDetails);
  // Written out because the enum holds integers, while choiceSchema is given texts. nlohmann::json
  // makes this an object because each inner list is a pair that starts with a string; one entry of
  // another shape would turn the whole into an array.
  properties["texture_size"] = {
      {"description",
       "The textured mesh's texture, in pixels a side: 2048, 4096 (default) or 8192, the "
       "sharpest — some viewers and engines cap textures at 4096."},
      {"enum", {2048, 4096, 8192}},
      {"type", "integer"}};
  return properties;
}

}  // namespace vesk
