/*
 * Finds the training logs of projects and serves them to the client under file URIs, and lists the
 * projects below a folder. A listing gathers log paths from the recent projects or from a folder
 * walk and turns each into a resource whose uri comes from fileUri. A read decodes such a uri with
 * pathFromFileUri and repeats the isProjectTrainingLog check that the listing applied, since the
 * client may send any path. Both folder walks take errors as codes and end with what they have
 * found so far, while a request that cannot be served throws Failure.
 */
#include "cli/mcp_resources.h"

#include "cli/mcp_arguments.h"
#include "cli/mcp_server.h"
#include "core/project_paths.h"
#include "core/text.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vesk {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Ends a folder walk once this many entries are found. The list built from the recent projects is
// not cut by it.
constexpr std::size_t kMostResults = 200;
// Counted as the iterator's depth() counts, where a direct child of the searched folder is 0. A
// folder at depth 6 is still tested for being a project, but its subfolders are not visited.
constexpr int kDeepestProjectLevel = 6;
constexpr const char* kLogName = "training.log";

// The digit's value from 0 to 15, or -1, so that a bad digit cannot be mistaken for a zero.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

json trainingLogResource(const std::string& logPath) {
  const std::string project =
      utf8FromPath(pathFromUtf8(logPath).parent_path().parent_path().filename());
  return {{"description", "Every run of " + project +
                              ": technique, steps, splats, duration, the settings used, and "
                              "held-out quality for runs that held test views out."},
          {"mimeType", "text/plain"},
          {"name", project + " training log"},
          {"uri", fileUri(logPath)}};
}

bool hidden(const fs::path& path) {
  const std::string name = utf8FromPath(path.filename());
  return !name.empty() && name[0] == '.';
}

}  // namespace

std::string fileUri(const std::string& utf8Path) {
  std::string path = utf8Path;
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string uri = "file://";
  if (path.empty() || path[0] != '/') uri += '/';
  static const char* kHex = "0123456789ABCDEF";
  for (const char c : path) {
    // Where char is signed, bytes from 0x80 up are negative and the shift below would index
    // outside kHex. As unsigned, the two bytes of é, C3 and A9, come out as %C3%A9.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
        std::string_view("/-._~:").find(c) != std::string_view::npos) {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 15];
    }
  }
  return uri;
}

std::optional<std::string> pathFromFileUri(const std::string& uri) {
  // A bare path is decoded too, so a literal percent sign in it has to arrive as %25.
  const std::string text = uri.rfind("file://", 0) == 0 ? uri.substr(7) : uri;
  std::string path;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      path += text[i];
      continue;
    }
    // Only whole escapes of non-zero bytes: a zero byte would cut the path short in the OS and
    // name another file than the one checked.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const char byte = static_cast<char>(high * 16 + low);
    if (byte == '\0') return std::nullopt;
    path += byte;
    // Passes the two digits; the loop's own step passes the percent sign. In "a%20b" the escape
    // starts at 1 and the next character read is the one at 4.
    i += 2;
  }
  // Takes back the slash that fileUri puts before a drive letter: /C:/scans becomes C:/scans.
  if (path.size() > 2 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
  return path;
}

// The tests look at the resolved path, so a link named training.log that leads to some other file
// is refused. weakly_canonical accepts a path whose end does not exist, which leaves a missing log
// to fail at is_regular_file.
bool isProjectTrainingLog(const std::string& utf8Path) {
  std::error_code error;
  const fs::path real = fs::weakly_canonical(pathFromUtf8(utf8Path), error);
  if (error) return false;
  if (real.filename() != kLogName || real.parent_path().filename() != "output") return false;
  return isProjectFolder(utf8FromPath(real.parent_path().parent_path())) &&
         fs::is_regular_file(real, error);
}

// A project's own output/training.log that is not there (yet): it gets its own sentence.
std::optional<std::string> missingLogProject(const std::string& utf8Path) {
  std::error_code error;
  const fs::path path = pathFromUtf8(utf8Path);
  // Looks at the name itself without following it, so a dangling link counts as present and gets
  // the general refusal instead of the "yet" sentence.
  if (fs::exists(fs::symlink_status(path, error))) return std::nullopt;
  const fs::path output = fs::weakly_canonical(path.parent_path(), error);
  if (error || output.filename() != "output") return std::nullopt;
  if (!isProjectFolder(utf8FromPath(output.parent_path()))) return std::nullopt;
  return utf8FromPath(output.parent_path().filename());
}

// A later matching line replaces an earlier one, so a log of several runs yields the values of the
// last. Without a readable file or such a line the object stays as it was, and each key is set
// only when its label is found.
void readHeldOutQuality(const std::string& logPath, json& object) {
  std::ifstream in(pathFromUtf8(logPath), std::ios::binary);
  if (!in) return;
  std::string line, last;
  while (std::getline(in, line)) {
    if (line.size() >= 8 && line.rfind("held-out", 0) == 0) last = line;
  }
  if (last.empty()) return;
  for (const auto& [label, key] : {std::pair{"PSNR ", "psnr"}, std::pair{"SSIM ", "ssim"}}) {
    const std::size_t at = last.find(label);
    // Both labels are five characters long, so the number starts at +5. strtod stops at the first
    // character that cannot belong to it: "PSNR 27.41, SSIM 0.85" gives 27.41 and 0.85.
    if (at != std::string::npos) object[key] = std::strtod(last.c_str() + at + 5, nullptr);
  }
}

void addTrainingLog(std::vector<std::string>& logs, const std::string& projectFolder) {
  const std::string log = trainingLogPath(projectFolder);
  // Only what resources/read serves is offered.
  if (!isProjectTrainingLog(log)) return;
  if (std::find(logs.begin(), logs.end(), log) == logs.end()) logs.push_back(log);
}

// A non-empty "folder" wins over "uri", and with neither the recent projects are used. A uri that
// cannot be decoded gives an empty list, not an error.
json Server::listResources(const json& params) const {
  std::string folder;
  if (const auto given = params.find("folder"); given != params.end() && given->is_string())
    folder = given->get<std::string>();
  if (folder.empty()) {
    if (const auto uri = params.find("uri"); uri != params.end() && uri->is_string()) {
      const std::optional<std::string> path = pathFromFileUri(uri->get<std::string>());
      if (!path) return json::array();
      folder = *path;
    }
  }
  std::vector<std::string> logs;
  if (folder.empty()) {
    // Loads the preferences again for this listing instead of using preferences_, which was filled
    // when the server was constructed.
    for (const std::string& project : Preferences::load().recentProjects) addTrainingLog(logs, project);
  } else {
    std::error_code error;
    fs::recursive_directory_iterator it(pathFromUtf8(folder),
                                        fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator() && logs.size() < kMostResults;
         it.increment(error)) {
      // Kept apart from error, which ends the loop: an entry whose status cannot be read is only
      // skipped.
      std::error_code status;
      if (it->path().filename() == kLogName && it->is_regular_file(status) &&
          isProjectTrainingLog(utf8FromPath(it->path())))
        logs.push_back(utf8FromPath(it->path()));
    }
  }
  json resources = json::array();
  for (const std::string& log : logs) resources.push_back(trainingLogResource(log));
  return resources;
}

json Server::readResource(const json& params) const {
  const auto uriMember = params.find("uri");
  if (uriMember == params.end() || !uriMember->is_string()) throw Failure{"uri is required"};
  const std::string uri = uriMember->get<std::string>();
  const std::optional<std::string> path = pathFromFileUri(uri);
  if (!path) throw Failure{"The uri " + uri + " holds a percent escape that is not a byte of a path."};
  // Compares only the name, before the checks below turn to the disk.
  if (utf8FromPath(pathFromUtf8(*path).filename()) != kLogName)
    throw Failure{std::string("Only ") + kLogName + " can be read."};
  // Has to come before the full check, which a missing log fails as well, but with a message that
  // would not say the log may still appear.
  if (const std::optional<std::string> project = missingLogProject(*path)) {
    throw Failure{*project + " has no " + kLogName + " yet \xE2\x80\x94 it is written when a training " +
                  "run of the project ends."};
  }
  if (!isProjectTrainingLog(*path))
    throw Failure{std::string("Only the ") + kLogName + " in the output folder of a Quillane project can be read."};
  std::ifstream in(pathFromUtf8(*path), std::ios::binary);
  if (!in) throw Failure{"Could not read " + *path};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The uri goes back exactly as the client sent it, not encoded anew. Bytes of the log that are
  // not valid UTF-8 are still in the text here and are replaced when serialize writes the reply.
  return json::array({{{"mimeType", "text/plain"}, {"text", std::move(text)}, {"uri", uri}}});
}

// Walks from the top down and does not enter a project it has found, so a project nested inside
// another is not listed.
json Server::listProjects(const json& arguments) const {
  const std::string folder = requiredPathArg(arguments, "folder");
  std::error_code error;
  if (!fs::is_directory(pathFromUtf8(folder), error)) throw Failure{"No such folder: " + folder};
  json projects = json::array();
  fs::recursive_directory_iterator it(pathFromUtf8(folder),
                                      fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator() && projects.size() < kMostResults;
       it.increment(error)) {
    std::error_code status;
    if (!it->is_directory(status)) continue;
    if (hidden(it->path())) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string path = utf8FromPath(it->path());
    if (isProjectFolder(path)) {
      it.disable_recursion_pending();
      try {
        projects.push_back(projectInfo(path));
      } catch (...) {
        // a project that cannot be described is left out of the listing
      }
      continue;
    }
    if (it.depth() >= kDeepestProjectLevel) it.disable_recursion_pending();
  }
  // The folder itself is considered only when nothing was found below it. Here an exception from
  // projectInfo is not swallowed: it is the only possible entry, so the client gets the reason.
  if (projects.empty() && isProjectFolder(folder)) projects.push_back(projectInfo(folder));
  return {{"folder", folder}, {"projects", std::move(projects)}};
}

}  // namespace vesk
