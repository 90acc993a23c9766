/*
 * Saves the scan's view placements as JSON beside the frames and reads them back. Writing replaces
 * the file through a temporary one, and reading checks types, ranges and names before a record is
 * handed on. A record that fails a check is left out without an error, so callers see fewer
 * records, not an exception. The file name built for writing must keep to the pattern that reading
 * looks for.
 */
#include "scan/scan_record.h"

#include "core/file_replace.h"
#include "core/ingest_error.h"
#include "core/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vesk {

namespace {

using nlohmann::json;

// The suffix has nine characters, so the length test keeps the subtraction from going below zero
// and, with the dot, leaves .scan.json as the shortest match. A plain scan.json is not accepted.
bool isRecordName(const std::string& name) {
  const std::string suffix = "scan.json";
  return name.size() > 9 && name[0] == '.' &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Names in a record are joined to the frames folder: one that is absolute or climbs out of it
// could make later stages read or write elsewhere.
bool isSafeRelativeName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  // A colon in second place marks a Windows drive, as in C:x, which would replace the folder when
  // joined.
  if (name.size() > 1 && name[1] == ':') return false;
  return name.find("..") == std::string::npos;
}

// The JSON library writes NaN and infinity as null, so a record saved with such a value is refused
// here when read.
double numberAt(const json& value) {
  if (!value.is_number()) throw std::runtime_error("not a number");
  return value.get<double>();
}

std::int32_t integerAt(const json& value) {
  const double v = numberAt(value);
  // Converting a double outside the int range is undefined, so the range is tested first; the
  // negated form also catches NaN. Fractions are cut off: 2.7 reads as 2.
  if (!(v >= -2147483648.0 && v <= 2147483647.0)) throw std::runtime_error("out of range");
  return static_cast<std::int32_t>(v);
}

// The result refers to text inside the JSON value and is valid only while that value lives.
const std::string& stringAt(const json& value) {
  if (!value.is_string()) throw std::runtime_error("not a string");
  return value.get_ref<const std::string&>();
}

// Required fields are fetched with at, which throws when they are missing. The fields panorama, up
// and capture may be absent, so records without them still load.
ScanRecord parseRecord(const json& root) {
  ScanRecord record;
  record.source = stringAt(root.at("source"));
  record.cloud = integerAt(root.at("cloud"));
  record.size = integerAt(root.at("size"));
  record.focal = numberAt(root.at("focal"));
  const json& views = root.at("views");
  if (!views.is_array()) throw std::runtime_error("views");
  for (const json& v : views) {
    ScanRecord::View view;
    view.name = stringAt(v.at("name"));
    if (!isSafeRelativeName(view.name)) throw std::runtime_error("name");
    if (const auto it = v.find("panorama"); it != v.end()) view.panorama = stringAt(*it);
    const json& rotation = v.at("rotation");
    const json& translation = v.at("translation");
    // Extra elements are ignored, but too few would be read past the end below.
    if (!rotation.is_array() || rotation.size() < 4 || !translation.is_array() || translation.size() < 3)
      throw std::runtime_error("pose");
    for (int k = 0; k < 4; ++k) view.rotation[k] = numberAt(rotation[k]);
    for (int k = 0; k < 3; ++k) view.translation[k] = numberAt(translation[k]);
    record.views.push_back(std::move(view));
  }
  // An up of the wrong shape counts as absent, while one with three entries that are not numbers
  // makes the record fail.
  if (const auto up = root.find("up"); up != root.end() && up->is_array() && up->size() == 3)
    record.up = std::array<double, 3>{numberAt((*up)[0]), numberAt((*up)[1]), numberAt((*up)[2])};
  // Once a capture object is present, its four fields are required, and a missing one discards the
  // whole record.
  if (const auto c = root.find("capture"); c != root.end() && c->is_object()) {
    ScanRecord::Capture capture;
    capture.data = stringAt(c->at("data"));
    capture.video = stringAt(c->at("video"));
    capture.frameRate = numberAt(c->at("frameRate"));
    const json& times = c->at("times");
    // Times come either keyed by frame name or as a plain list, whose positions become the names:
    // [0.0, 0.5] gives "0" at 0.0 and "1" at 0.5.
    if (times.is_object()) {
      for (const auto& [name, value] : times.items()) capture.times[name] = numberAt(value);
    } else if (times.is_array()) {
      for (std::size_t i = 0; i < times.size(); ++i) capture.times[std::to_string(i)] = numberAt(times[i]);
    } else {
      throw std::runtime_error("times");
    }
    // Checked after both forms are read, since the keys are held to the same rule as view names.
    for (const auto& entry : capture.times)
      if (!isSafeRelativeName(entry.first)) throw std::runtime_error("frame name");
    record.capture = std::move(capture);
  }
  return record;
}

}  // namespace

void ScanRecord::write(const std::string& utf8Path) const {
  json root = json::object();
  root["source"] = source;
  root["cloud"] = cloud;
  root["size"] = size;
  root["focal"] = focal;
  json list = json::array();
  for (const View& view : views)
    list.push_back({{"name", view.name},
                    {"panorama", view.panorama},
                    {"rotation", {view.rotation[0], view.rotation[1], view.rotation[2], view.rotation[3]}},
                    {"translation", {view.translation[0], view.translation[1], view.translation[2]}}});
  root["views"] = std::move(list);
  // Left out when unset, which the reader takes as having no up.
  if (up) root["up"] = {(*up)[0], (*up)[1], (*up)[2]};
  if (capture) {
    json times = json::object();
    for (const auto& [name, seconds] : capture->times) times[name] = seconds;
    root["capture"] = {{"data", capture->data}, {"video", capture->video},
                       {"frameRate", capture->frameRate}, {"times", std::move(times)}};
  }
  // The text goes to a file with this suffix first and is then renamed, so a failed write does not
  // leave half a record under the real name.
  FileReplace how;
  how.suffix = ".tmp";
  how.openFailed = "Could not write {path}";
  how.writeFailed = "Could not write {path}";
  how.renameFailed = "Could not write {path}";
  try {
    // Picture names come from the scanner's file and may not be UTF-8.
    replaceFile(utf8Path, root.dump(-1, ' ', false, json::error_handler_t::replace), how);
  } catch (const std::exception& e) {
    // Failures of any standard kind reach the caller as the ingest error type, with their text
    // kept.
    throw IngestError(e.what());
  }
}

std::vector<ScanRecord> readScanRecords(const std::string& utf8Folder) {
  std::vector<std::string> paths;
  std::error_code error;
  std::filesystem::directory_iterator it(pathFromUtf8(utf8Folder), error);
  // A folder that cannot be opened, such as one not yet made, counts as having no records. An
  // error later in the listing throws, because the list would be incomplete.
  if (error) return {};
  for (const std::filesystem::directory_iterator end; it != end;) {
    try {
      if (isRecordName(utf8FromPath(it->path().filename()))) paths.push_back(utf8FromPath(it->path()));
    } catch (const std::system_error&) {
      // a name that is not UTF-8 is no record of ours
    }
    it.increment(error);
    if (error) throw std::filesystem::filesystem_error("directory_iterator::operator++", error);
  }
  // The file system lists names in no fixed order; sorting makes the order of the records
  // repeatable.
  std::sort(paths.begin(), paths.end());
  std::vector<ScanRecord> records;
  for (const std::string& path : paths) {
    // Each file has its own try, so one damaged record does not cost the others. An empty file
    // also ends up here, because parsing empty text throws.
    try {
      std::ifstream in(pathFromUtf8(path), std::ios::binary);
      if (!in) continue;
      std::ostringstream text;
      text << in.rdbuf();
      records.push_back(parseRecord(json::parse(text.str())));
    } catch (const std::exception&) {
      // a damaged record reads as a missing one
    }
  }
  return records;
}

// The leading dot keeps the folder apart from the pictures; placement finds the masks through this
// same function.
std::string scanMasksFolder(const std::string& utf8Folder) {
  return utf8FromPath(pathFromUtf8(utf8Folder) / ".masks");
}

// A prefix of a_ gives .a_scan.json, and an empty one gives .scan.json; both match the name test
// used in reading.
std::string scanRecordPath(const std::string& utf8Folder, const std::string& prefix) {
  return utf8FromPath(pathFromUtf8(utf8Folder) / pathFromUtf8("." + prefix + "scan.json"));
}

}  // namespace vesk
