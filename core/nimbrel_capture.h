#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

// A Nimbrel phone capture: a folder with "capture.json" (what was captured and what the app
// recommends for training), its frames, and "poses.json" with the phone's gravity-aligned pose
// of every frame. Nothing here throws for a bad file.
class NimbrelCapture {
 public:
  struct Recommendation {
    std::optional<int> iterations;       // "iterations"
    std::optional<std::string> technique;  // "technique"
    std::optional<std::string> focus;      // "focus"
    std::optional<bool> depthGuidance;     // "depthGuidance"
    std::optional<std::string> solve;      // "solve"
    std::vector<std::string> notes;        // "notes", text elements only
  };

  struct Info {
    std::string format;  // always "nimbrel.capture"
    std::optional<std::string> kind;
    std::optional<std::string> mode;
    std::optional<bool> posed;
    std::optional<int> depthFrameCount;
    std::optional<Recommendation> recommendation;

    // When the app recommends solving with COLMAP: its note about New from Media, or a sentence
    // saying the phone's tracking slipped; absent otherwise.
    std::optional<std::string> slipNote() const;
  };

  using Up = std::array<double, 3>;
  // The image files of a folder, recursively and sorted, as the media listing gives them.
  using ImageLister = std::function<std::vector<std::string>(const std::string& folder)>;

  // Absent when the folder has no capture.json, it cannot be read or parsed, or its "format" is
  // not "nimbrel.capture". Values of the wrong type are left absent.
  static std::optional<Info> read(const std::string& utf8Folder);
  static bool isCapture(const std::string& utf8Folder) { return read(utf8Folder).has_value(); }
  // The parts of a capture folder that hold frames: "images" and "video.mov".
  static bool isFrameKind(const std::string& name) { return name == "images" || name == "video.mov"; }

  // The phone's up axis in each frame's camera axes, by the photo's own name and by the name the
  // frame gets in a project ("f00001.jpg" on, under "s01/" and so on with several inputs).
  // The lister is the media listing, which lives above this layer.
  static std::map<std::string, Up> frameUps(const std::vector<std::string>& inputs, const ImageLister& listImages);
  // The scene's up: the frames' up axes turned by their rotations (phone camera axes to the
  // model's, row-major), when more than two frames agree (mean resultant length above 0.9).
  static std::optional<Up> sceneUp(const std::vector<std::pair<std::string, std::array<double, 9>>>& frames,
                                   const std::map<std::string, Up>& ups);

  // The member when it has the type: an int also takes a number (truncated) or a bool.
  static std::optional<std::string> optionalString(const nlohmann::json& object, const char* key);
  static std::optional<int> optionalInt(const nlohmann::json& object, const char* key);
  static std::optional<bool> optionalBool(const nlohmann::json& object, const char* key);
};

}  // namespace vesk
