#pragma once

#include "core/project.h"
#include "core/input_kind.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How a path the user opened becomes the inputs of a project, and the media listings behind it.
// Every caller classifies media only through these; all are reentrant.
namespace vesk {

// Lower case with the dot, built once per process.
const std::vector<std::string>& imageExtensions();
const std::vector<std::string>& videoExtensions();

// The extension as the file-system library reads it (from the last dot of the file name, dot
// included; empty when none), lower-cased byte by byte (ASCII letters only).
std::string lowerExtension(std::string_view utf8Path);
bool isVideoFile(std::string_view utf8Path);

// Every regular file under the folder, at any depth, that is a video (videos) or a photo,
// sorted by byte order. Hidden names, project folders and the non-frame parts of phone captures
// are left out. A missing or unreadable folder gives what was found, never an error.
std::vector<std::string> listMediaFiles(const std::string& folder, bool videos);
std::vector<std::string> listFilesWithExtensions(const std::string& folder,
                                                 const std::vector<std::string>& extensions);
std::vector<std::string> listInspPhotos(const std::string& folder);

// At least 80 % of a sample of at most 39 photos (about 20 for large folders) are 2:1.
bool isEquirectPhotoFolder(const std::string& folder);

// video360, dualfisheye or video, from the probe; video when the file cannot be probed.
InputKind videoKindOf(const std::string& path);

// The inputs a file or folder that the user opened stands for; never empty.
std::vector<InputSource> inputsAt(const std::string& path);

// One input for a path, of the given kind (an unknown kind text gives images) or, when the
// text is empty, detected. Throws std::filesystem::filesystem_error when the path cannot be
// made absolute.
InputSource resolveInput(const std::string& path, const std::string& kindText);

// Why a video input cannot be read, or nothing.
std::optional<std::string> videoInputProblem(const InputSource& input);

// True for an empty list or one whose first input is footage (video, video360, dualfisheye).
bool startsWithVideo(const std::vector<InputSource>& inputs);

// A scan input that is a scanner capture.
bool isFjdCapture(const InputSource& input);
// Dual-fisheye footage or photos, or a scanner capture (whose footage is a dual-fisheye clip).
bool isDualFisheyeInput(const InputSource& input);

}  // namespace vesk
