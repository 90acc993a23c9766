/*
 * Converts a Project to project.json text and back. Loading reads a size-limited file, parses it,
 * then passes each key through small typed readers that leave their target alone when the key is
 * missing or has the wrong type; the settings sections are read last. Saving builds a fresh JSON
 * object from the same key names, turns it into text and hands that to the file replacement. A key
 * renamed on one side must be renamed on the other, or its value is silently lost on the next
 * load.
 */
#include "core/project_file.h"

#include "platform/error.h"
#include "core/bounded_file.h"
#include "core/file_replace.h"
#include "core/project_paths.h"
#include "core/text.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

namespace vesk {

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Far above any real project (a few kB), low enough that a wrong file cannot exhaust memory.
constexpr std::uint64_t kMaxProjectFileBytes = std::uint64_t{64} << 20;

// The name a project takes from its folder when the file gives none: a real folder's own name,
// else the last component's stem. Project creation names new projects by the same rule.
std::string nameFromFolder(const std::string& folder) {
  // symlink_status does not follow links, so a link to a folder takes the stem rule below. For a
  // last component "scan.v2", a real folder gives "scan.v2", while a link or a missing path gives
  // "scan".
  fs::path path = pathFromUtf8(folder);
  // With an error code the status query reports failure here instead of throwing, and the name
  // then comes from the stem.
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (!error && fs::is_directory(status)) {
    // Trailing separators must go first: filename() of "a/b/" is empty, while "a/b" gives "b". The
    // size test keeps one character, so a bare root stays "/" and gets no name.
    std::string text = utf8FromPath(path);
    while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    if (text == "/") return "";
    return utf8FromPath(fs::path(text).filename());
  }
  return utf8FromPath(path.filename().stem());
}

// Looks a key up without throwing. Null means the key is absent or the value is not an object, so
// callers need no type check of their own first. The pointer refers into the object and holds only
// while that object lives unchanged. A key holding JSON null still gives a non-null pointer, which
// the callers' type tests then turn away.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Converts booleans and numbers to int, limiting them to int's range: 3000000000 becomes
// 2147483647, -2.7 becomes -2 and true becomes 1. Strings, arrays, objects and null give nullopt,
// which readInt takes as "keep the field".
std::optional<int> asInt(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Tested before the signed case because the library also reports unsigned numbers as integers,
  // and a value above the signed 64-bit maximum would turn negative if read as signed.
  if (v.is_number_unsigned()) return static_cast<int>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT_MAX));
  if (v.is_number_integer())
    return static_cast<int>(std::clamp<std::int64_t>(v.get<std::int64_t>(), INT_MIN, INT_MAX));
  if (v.is_number_float()) {
    // Truncated toward zero; clamped first, as a double outside int's range has no int value.
    const double d = std::trunc(v.get<double>());
    return static_cast<int>(std::clamp(d, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
  }
  return std::nullopt;
}

// The field is written only after a successful conversion, so whatever the caller put there
// beforehand acts as the default. The other typed readers below follow the same pattern.
void readInt(const Json& section, const char* key, int& field) {
  if (const Json* v = member(section, key))
    if (auto value = asInt(*v)) field = *value;
}

// Accepts true and false as 1 and 0, which readDouble does not.
void readFloat(const Json& section, const char* key, float& field) {
  const Json* v = member(section, key);
  if (!v) return;
  if (v->is_boolean()) field = v->get<bool>() ? 1.0f : 0.0f;
  else if (v->is_number()) field = static_cast<float>(v->get<double>());
}

void readDouble(const Json& section, const char* key, double& field) {
  if (const Json* v = member(section, key); v && v->is_number()) field = v->get<double>();
}

// Takes any JSON number, so a count written as 5e6, which the parser stores as a floating-point
// value, still gives 5000000.
void readUnsigned64(const Json& section, const char* key, std::uint64_t& field) {
  const Json* v = member(section, key);
  if (!v) return;
  if (v->is_number_unsigned()) {
    field = v->get<std::uint64_t>();
  } else if (v->is_number_integer()) {
    field = static_cast<std::uint64_t>(v->get<std::int64_t>());
  } else if (v->is_number_float()) {
    const double d = v->get<double>();
    // The large constant rounds to 2^64 as a double, one above the largest 64-bit value. Comparing
    // with >= therefore catches every double that has no unsigned 64-bit equivalent before the
    // cast, whose result would otherwise be undefined.
    field = d <= 0.0 ? 0 : d >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(d);
  }
}

// Only a JSON true or false counts. A 0 or 1 leaves the flag as it was, although readInt does
// accept booleans as numbers.
void readFlag(const Json& section, const char* key, bool& field) {
  if (const Json* v = member(section, key); v && v->is_boolean()) field = v->get<bool>();
}

void readString(const Json& section, const char* key, std::string& field) {
  if (const Json* v = member(section, key); v && v->is_string()) field = v->get<std::string>();
}

// The text of an enumeration key, or the fallback when it is missing or not a string.
std::string readName(const Json& section, const char* key, const std::string& fallback) {
  if (const Json* v = member(section, key); v && v->is_string()) return v->get<std::string>();
  return fallback;
}

// Filters element by element instead of rejecting the list: ["a", 3, "b"] gives "a" and "b". A
// null pointer or a value that is not an array gives an empty list, so the result of member() can
// be passed straight in.
std::vector<std::string> stringElements(const Json* v) {
  std::vector<std::string> out;
  if (v && v->is_array())
    for (const Json& e : *v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Every field here keeps the record's value when its key is missing, so an empty section changes
// nothing. The sparse and training readers differ, as some of their fields are set to fixed
// values.
void readIngest(const Json& s, IngestSettings& r) {
  readInt(s, "targetFrameCount", r.targetFrameCount);
  readInt(s, "maxDimension", r.maxDimension);
  readFlag(s, "blurRejection", r.blurRejection);
  readDouble(s, "blurThreshold", r.blurThreshold);
  readInt(s, "jpegQuality", r.jpegQuality);
  readInt(s, "viewsPerFrame", r.viewsPerFrame);
  readDouble(s, "fieldOfView", r.fieldOfView);
  readInt(s, "viewResolution", r.viewResolution);
  readFlag(s, "includePoles", r.includePoles);
  readDouble(s, "pitchOffset", r.pitchOffset);
  readDouble(s, "fisheyeFieldOfView", r.fisheyeFieldOfView);
  readDouble(s, "fisheyeMaskBelow", r.fisheyeMaskBelow);
  readDouble(s, "fisheyeCropBottom", r.fisheyeCropBottom);
  readDouble(s, "fisheyeEdgeMargin", r.fisheyeEdgeMargin);
  readDouble(s, "fisheyeCropEdges", r.fisheyeCropEdges);
  readFlag(s, "autoMask", r.autoMask);
}

void readSparse(const Json& s, SparseSettings& r) {
  // The fallback is the name of the matcher already in the record, so a missing key asks for the
  // current matcher again rather than a fixed one.
  parseMatcher(readName(s, "matcher", matcherName(r.matcher)), r);
  readString(s, "cameraModel", r.cameraModel);
  readFlag(s, "singleCamera", r.singleCamera);
  readInt(s, "maxImageSize", r.maxImageSize);
  readInt(s, "maxFeatures", r.maxFeatures);
  readFlag(s, "useGPU", r.useGPU);
  readFlag(s, "gpuMatching", r.gpuMatching);
  // Only the exact text "global" selects the global mapper. A missing or unknown name selects the
  // incremental one even if the record held the other before the call; scanTraining works the same
  // way with "both".
  r.mapper = readName(s, "mapper", "incremental") == "global" ? MapperKind::Global : MapperKind::Incremental;
  readFlag(s, "liveView", r.liveView);
  if (!parseSolver(readName(s, "solver", "colmap"), r.solver)) r.solver = SolverKind::Colmap;
  readFlag(s, "densePoints", r.densePoints);
  readFlag(s, "denseFocus", r.denseFocus);
  // A missing key and an unknown name differ here: the first reads as "medium", the second leaves
  // the record's size unchanged. The focusSize of the training section behaves alike.
  if (auto size = gs::parseFocusSize(readName(s, "denseFocusSize", "medium"))) r.denseFocusSize = *size;
  readInt(s, "sequentialOverlap", r.sequentialOverlap);
  readString(s, "vocabTreePath", r.vocabTreePath);
  r.scanTraining = readName(s, "scanTraining", "yours") == "both" ? ScanTraining::Both : ScanTraining::Yours;
  // Set before the read so that a section without this key gets true, whatever the record held.
  r.lensEdges = true;
  readFlag(s, "lensEdges", r.lensEdges);
}

// Missing and unknown names both end as Medium, so the record's earlier detail never survives a
// read.
gs::MeshDetail readDetail(const Json& s, const char* key) {
  return gs::parseMeshDetail(readName(s, key, "medium")).value_or(gs::MeshDetail::Medium);
}

void readTraining(const Json& s, TrainingSettings& r) {
  // A missing key selects MCMC, while a name parseTechnique does not know keeps the record's
  // technique.
  if (auto technique = gs::parseTechnique(readName(s, "technique", "mcmc"))) r.technique = *technique;
  readInt(s, "iterations", r.iterations);
  readInt(s, "shDegree", r.shDegree);
  readInt(s, "numDownscales", r.numDownscales);
  readFloat(s, "ssimWeight", r.ssimWeight);
  readInt(s, "refineEvery", r.refineEvery);
  readFlag(s, "evalMode", r.evalMode);
  readInt(s, "testEvery", r.testEvery);
  readFlag(s, "exportPLY", r.exportPLY);
  readFlag(s, "exportSplat", r.exportSplat);
  readUnsigned64(s, "splatBudget", r.splatBudget);
  readInt(s, "trainingResolution", r.trainingResolution);

  // Black is the starting value, so a missing background, or one with an element that is neither
  // number nor boolean, sets all three channels to 0. An accepted array is copied only as far as
  // it goes: [0.5] sets the first channel and leaves the other two as the record had them, and
  // elements after the third are ignored.
  Json background = Json::array({0, 0, 0});
  if (const Json* v = member(s, "background"); v && v->is_array() &&
      std::all_of(v->begin(), v->end(), [](const Json& e) { return e.is_number() || e.is_boolean(); }))
    background = *v;
  for (std::size_t i = 0; i < 3 && i < background.size(); ++i)
    r.background[i] = background[i].is_boolean() ? (background[i].get<bool>() ? 1.0f : 0.0f)
                                                  : static_cast<float>(background[i].get<double>());

  readFlag(s, "visualizerEnabled", r.visualizerEnabled);
  readFlag(s, "continueFromCheckpoint", r.continueFromCheckpoint);
  readFlag(s, "exportTexturedMesh", r.exportTexturedMesh);
  r.texturedMeshDetail = readDetail(s, "texturedMeshDetail");
  readInt(s, "textureSize", r.textureSize);
  // Limits the size to 2048, 4096 or 8192; a value such as 3000 becomes 4096.
  if (r.textureSize != 2048 && r.textureSize != 8192) r.textureSize = 4096;
  readFlag(s, "exportCollider", r.exportCollider);
  r.colliderDetail = readDetail(s, "colliderDetail");
  // The collider goes no higher than High, although the textured mesh may use Ultra through the
  // same readDetail.
  if (r.colliderDetail == gs::MeshDetail::Ultra) r.colliderDetail = gs::MeshDetail::High;
  readFlag(s, "saveCheckpoint", r.saveCheckpoint);
  readFlag(s, "depthGuidance", r.depthGuidance);
  readFlag(s, "normalGuidance", r.normalGuidance);
  readFlag(s, "focusRegion", r.focusRegion);
  if (auto size = gs::parseFocusSize(readName(s, "focusSize", "medium"))) r.focusSize = *size;
  readFlag(s, "fineGrowth", r.fineGrowth);
  // These newer switches read as off from sections written before they existed.
  for (bool* flag : {&r.occlusionGrowth, &r.pacedGrowth, &r.cameraRefinement, &r.sharperGrowth,
                     &r.localTone, &r.cleanup})
    *flag = false;
  readFlag(s, "occlusionGrowth", r.occlusionGrowth);
  readFlag(s, "pacedGrowth", r.pacedGrowth);
  // This switch and exposureCompensation are not in the reset above, so without a key they keep
  // the record's value.
  readFlag(s, "antialiasing", r.antialiasing);
  readFlag(s, "exposureCompensation", r.exposureCompensation);
  if (!parseBackground(readName(s, "backgroundMode", "black"), r.backgroundMode))
    r.backgroundMode = TrainingSettings::Background::Black;
  readFlag(s, "cameraRefinement", r.cameraRefinement);
  readFlag(s, "sharperGrowth", r.sharperGrowth);
  readFlag(s, "localTone", r.localTone);
  readFlag(s, "cleanup", r.cleanup);
  readDouble(s, "sceneExposure", r.sceneExposure);
  readDouble(s, "sceneTemperature", r.sceneTemperature);
  readDouble(s, "sceneTint", r.sceneTint);
  readDouble(s, "sceneContrast", r.sceneContrast);
  readDouble(s, "sceneSaturation", r.sceneSaturation);
  readString(s, "sceneMatchPhoto", r.sceneMatchPhoto);
}

CameraGroup readGroup(const Json& g) {
  CameraGroup group;
  readString(g, "name", group.name);
  readString(g, "cameraModel", group.cameraModel);
  readString(g, "cameraParams", group.cameraParams);
  readFlag(g, "usesFisheyeMask", group.usesFisheyeMask);
  readFlag(g, "imageFolder", group.imageFolder);
  readFlag(g, "cameraOfFolder", group.cameraOfFolder);
  // The image list is taken whole or not at all: one element that is not a string leaves it empty.
  // The originals below are filtered entry by entry instead.
  if (const Json* images = member(g, "images");
      images && images->is_array() && std::all_of(images->begin(), images->end(), [](const Json& e) { return e.is_string(); }))
    group.images = images->get<std::vector<std::string>>();
  if (const Json* originals = member(g, "originals"); originals && originals->is_object())
    for (const auto& [frame, source] : originals->items())
      if (source.is_string()) group.originals[frame] = source.get<std::string>();
  readString(g, "kind", group.kind);
  // Derives the kind for groups stored without one, and the order of the tests decides. A PINHOLE
  // group with camera parameters is "video360" even when imageFolder is set; with empty parameters
  // it becomes "images" or "video" depending on that flag.
  if (group.kind.empty()) {
    if (group.cameraModel == "OPENCV_FISHEYE") group.kind = "dualfisheye";
    else if (group.cameraModel == "PINHOLE" && !group.cameraParams.empty()) group.kind = "video360";
    else if (group.imageFolder) group.kind = "images";
    else group.kind = "video";
  }
  return group;
}

// The counterpart of readGroup. It writes the kind as readGroup settled it, so a derived kind is
// stored explicitly from the next save on.
Json groupJson(const CameraGroup& group) {
  return Json{{"cameraModel", group.cameraModel},   {"cameraOfFolder", group.cameraOfFolder},
              {"cameraParams", group.cameraParams}, {"imageFolder", group.imageFolder},
              {"images", group.images},             {"kind", group.kind},
              {"name", group.name},                 {"originals", Json(group.originals)},
              {"usesFisheyeMask", group.usesFisheyeMask}};
}

// The three settings sections sit at the top level beside the name and inputs, which is why
// loadProject can hand its whole root object to readSettings. Optional values are left out when
// unset, and loading then keeps the Project's own defaults. The folder is not stored, as
// loadProject takes it from its argument.
Json projectJson(const Project& p) {
  Json j = writeSettings(p.ingest, p.sparse, p.training);
  j["name"] = p.name;
  j["createdAt"] = p.createdAt;
  j["inputs"] = Json::array();
  for (const InputSource& input : p.inputs)
    j["inputs"].push_back(Json{{"path", input.path}, {"kind", inputKindId(input.kind)}});
  if (!p.externalDataset.empty()) j["externalDataset"] = p.externalDataset;
  // Stored as a plain array in the order fx, fy, cx, cy, which loadProject reads back by position.
  // The order must not change, since nothing in the file labels the four numbers.
  if (p.knownIntrinsics)
    j["knownIntrinsics"] = {p.knownIntrinsics->fx, p.knownIntrinsics->fy, p.knownIntrinsics->cx,
                            p.knownIntrinsics->cy};
  if (!p.viewUp.empty()) j["viewUp"] = p.viewUp;
  if (!p.excludedFrames.empty()) j["excludedFrames"] = p.excludedFrames;
  // Written even when the list is empty, unlike excludedFrames, because an empty list and no list
  // are different states and both must survive a reload.
  if (p.solveExcludedFrames) j["solveExcludedFrames"] = *p.solveExcludedFrames;
  // lensSize is stored inside this object, so it is written only when there is at least one group.
  if (!p.groups.empty()) {
    Json groups = Json::array();
    for (const CameraGroup& group : p.groups) groups.push_back(groupJson(group));
    j["extraction"] = Json{{"groups", std::move(groups)}, {"lensSize", p.lensSize}};
  }
  return j;
}

}  // namespace

// Writes every field without leaving out defaults, so a reload does not depend on the fallbacks in
// the readers. Enumerations are stored by name, not number, so reordering an enumeration does not
// change the meaning of existing files; each name must stay one that the matching parser accepts.
Json writeSettings(const IngestSettings& i, const SparseSettings& s, const TrainingSettings& t) {
  Json ingest{
      {"targetFrameCount", i.targetFrameCount}, {"maxDimension", i.maxDimension},
      {"blurRejection", i.blurRejection},       {"blurThreshold", i.blurThreshold},
      {"jpegQuality", i.jpegQuality},           {"viewsPerFrame", i.viewsPerFrame},
      {"fieldOfView", i.fieldOfView},           {"viewResolution", i.viewResolution},
      {"includePoles", i.includePoles},         {"pitchOffset", i.pitchOffset},
      {"fisheyeFieldOfView", i.fisheyeFieldOfView}, {"fisheyeMaskBelow", i.fisheyeMaskBelow},
      {"fisheyeCropBottom", i.fisheyeCropBottom},   {"fisheyeEdgeMargin", i.fisheyeEdgeMargin},
      {"fisheyeCropEdges", i.fisheyeCropEdges},     {"autoMask", i.autoMask}};
  Json sparse{
      {"matcher", matcherName(s.matcher)},   {"cameraModel", s.cameraModel},
      {"singleCamera", s.singleCamera},      {"maxImageSize", s.maxImageSize},
      {"maxFeatures", s.maxFeatures},        {"useGPU", s.useGPU},
      {"gpuMatching", s.gpuMatching},        {"mapper", mapperName(s.mapper)},
      {"liveView", s.liveView},              {"solver", solverName(s.solver)},
      {"densePoints", s.densePoints},        {"denseFocus", s.denseFocus},
      {"denseFocusSize", gs::focusSizeName(s.denseFocusSize)},
      {"sequentialOverlap", s.sequentialOverlap}, {"vocabTreePath", s.vocabTreePath},
      {"scanTraining", scanTrainingName(s.scanTraining)}, {"lensEdges", s.lensEdges}};
  // Floats are widened to double, which is exact: an ssimWeight of 0.2f is written as
  // 0.20000000298023224 and narrows back to the same float.
  Json training{
      {"technique", gs::techniqueId(t.technique)}, {"iterations", t.iterations},
      {"shDegree", t.shDegree},                    {"numDownscales", t.numDownscales},
      {"ssimWeight", static_cast<double>(t.ssimWeight)}, {"refineEvery", t.refineEvery},
      {"evalMode", t.evalMode},                    {"testEvery", t.testEvery},
      {"exportPLY", t.exportPLY},                  {"exportSplat", t.exportSplat},
      {"splatBudget", t.splatBudget},              {"trainingResolution", t.trainingResolution},
      {"background", {static_cast<double>(t.background[0]), static_cast<double>(t.background[1]),
                      static_cast<double>(t.background[2])}},
      {"visualizerEnabled", t.visualizerEnabled},  {"continueFromCheckpoint", t.continueFromCheckpoint},
      {"exportTexturedMesh", t.exportTexturedMesh},
      {"texturedMeshDetail", gs::meshDetailName(t.texturedMeshDetail)},
      {"textureSize", t.textureSize},              {"exportCollider", t.exportCollider},
      {"colliderDetail", gs::meshDetailName(t.colliderDetail)},
      {"saveCheckpoint", t.saveCheckpoint},        {"depthGuidance", t.depthGuidance},
      {"normalGuidance", t.normalGuidance},        {"focusRegion", t.focusRegion},
      {"focusSize", gs::focusSizeName(t.focusSize)}, {"fineGrowth", t.fineGrowth},
      {"occlusionGrowth", t.occlusionGrowth},      {"pacedGrowth", t.pacedGrowth},
      {"antialiasing", t.antialiasing},            {"exposureCompensation", t.exposureCompensation},
      {"backgroundMode", backgroundName(t.backgroundMode)},
      {"cameraRefinement", t.cameraRefinement},    {"sharperGrowth", t.sharperGrowth},
      {"localTone", t.localTone},                  {"cleanup", t.cleanup},
      {"sceneExposure", t.sceneExposure},          {"sceneTemperature", t.sceneTemperature},
      {"sceneTint", t.sceneTint},                  {"sceneContrast", t.sceneContrast},
      {"sceneSaturation", t.sceneSaturation},      {"sceneMatchPhoto", t.sceneMatchPhoto}};
  return Json{{"ingest", std::move(ingest)}, {"sparse", std::move(sparse)}, {"training", std::move(training)}};
}

void readSettings(const Json& value, IngestSettings& ingest, SparseSettings& sparse,
                  TrainingSettings& training) {
  const Json empty = Json::object();
  // value() is what raises the JSON library's own type error for a non-object.
  if (!value.is_object()) (void)value.value("ingest", empty);
  // A missing section, or one that is not an object, is replaced by the empty object, so its
  // reader still runs and still applies the fixed fallbacks. The explicit reference return type
  // avoids copying a section; it refers either into value or to the local empty object, both of
  // which outlive the calls below.
  const auto section = [&](const char* key) -> const Json& {
    const Json* v = member(value, key);
    return v && v->is_object() ? *v : empty;
  };
  readIngest(section("ingest"), ingest);
  readSparse(section("sparse"), sparse);
  readTraining(section("training"), training);
}

std::string utcTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills the caller's struct rather than a shared static one, so concurrent calls do not
  // overwrite each other. With a four-digit year the text takes 20 characters plus the terminator,
  // well within the buffer.
  gmtime_r(&now, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

Project loadProject(const std::string& folder) {
  Project project;
  project.folder = folder;
  const std::string name = "project.json in " + folder;
  const std::optional<std::string> text =
      readBoundedFile(projectJsonPath(folder), name, kMaxProjectFileBytes, "project");
  if (!text) throw Error("No project.json in " + folder);
  // Only builds the error; each caller throws it, so the exits stay visible where they happen.
  const auto damaged = [&](const std::string& reason) { return Error(name + " is damaged: " + reason); };
  Json j;
  // out_of_range derives from the library's general exception, so its handler must come first or
  // it would never be reached.
  try {
    j = Json::parse(*text);
  } catch (const Json::out_of_range&) {  // a number past a double, such as 9e999
    throw damaged("a number in it is out of range.");
  } catch (const Json::exception&) {  // a syntax error, or text that is not UTF-8
    throw damaged("it is not valid JSON.");
  }
  // Text such as [] or 5 is valid JSON and gets this far. Rejecting it here also means
  // readSettings below cannot raise its type error for the root.
  if (!j.is_object()) throw damaged("it does not hold a JSON object.");

  // An empty string counts as a given name and is kept; the folder's name is used only when the
  // key is missing or not a string.
  if (const Json* v = member(j, "name"); v && v->is_string()) project.name = v->get<std::string>();
  else project.name = nameFromFolder(folder);
  readString(j, "createdAt", project.createdAt);
  readString(j, "externalDataset", project.externalDataset);
  project.excludedFrames = stringElements(member(j, "excludedFrames"));
  // Stays unset unless the file holds an array, so "no list" remains distinct from an empty one.
  if (const Json* v = member(j, "solveExcludedFrames"); v && v->is_array())
    project.solveExcludedFrames = stringElements(v);
  if (const Json* v = member(j, "inputs"); v && v->is_array()) {
    for (const Json& e : *v) {
      // An entry that is not an object, or has no path text, ends with an empty path and is
      // dropped without an error.
      InputSource input;
      readString(e, "path", input.path);
      parseInputKind(readName(e, "kind", "images"), input.kind);
      if (!input.path.empty()) project.inputs.push_back(std::move(input));
    }
  }
  // An array of another length is ignored, but four elements with one that is not a number stop
  // the load. This is the only key whose content is refused rather than replaced by a default.
  if (const Json* v = member(j, "knownIntrinsics"); v && v->is_array() && v->size() == 4) {
    double values[4];
    for (std::size_t i = 0; i < 4; ++i) {
      const Json& e = (*v)[i];
      if (!e.is_number()) throw damaged("its knownIntrinsics are not all numbers.");
      values[i] = e.get<double>();
    }
    // The camera model is not in the file, so every reloaded set of intrinsics is marked PINHOLE.
    project.knownIntrinsics = KnownIntrinsics{values[0], values[1], values[2], values[3], "PINHOLE"};
  }
  if (const Json* v = member(j, "viewUp"); v && v->is_array()) {
    // Elements that are not numbers are dropped before counting, so only lists with exactly three
    // numbers are used; [0, 1] leaves viewUp at its default.
    std::vector<float> up;
    for (const Json& e : *v)
      if (e.is_number()) up.push_back(static_cast<float>(e.get<double>()));
    if (up.size() == 3) project.viewUp = up;
  }
  if (const Json* v = member(j, "extraction"); v && v->is_object()) {
    // Once an extraction object exists, a missing lensSize means 0 rather than the Project's
    // default.
    project.lensSize = 0;
    readInt(*v, "lensSize", project.lensSize);
    if (const Json* groups = member(*v, "groups"); groups && groups->is_array())
      for (const Json& g : *groups) project.groups.push_back(readGroup(g));
  }
  readSettings(j, project.ingest, project.sparse, project.training);
  return project;
}

// The text is built only from this Project, so keys in the old file that loadProject does not read
// are gone after a save. The dump indents by two spaces and keeps non-ASCII characters as UTF-8
// instead of escaping them.
void Project::save() const {
  const std::string path = projectJsonPath(folder);
  // Dumped before any file is touched: text that is not UTF-8 fails here and changes nothing.
  const std::string text = projectJson(*this).dump(2, ' ', false);
  // The old file is never deleted first, so a failure keeps it; a failed rename keeps the new text.
  replaceFile(path, text,
              {.suffix = ".tmp",
               .openFailed = "Cannot write {path}",
               .writeFailed = "Cannot write {path} (disk full?)",
               .renameFailed = "Cannot write {path} ({reason}); the new text is in {temporary}"});
}

}  // namespace vesk
