#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vesk {

// The description a Nimbrel phone capture leaves in its folder ("capture.json"). Only what
// project import uses is read: the format and the app's training recommendation.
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
    std::optional<Recommendation> recommendation;

    // When the app recommends solving with COLMAP: its note about New from Media, or a sentence
    // saying the phone's tracking slipped; absent otherwise.
    std::optional<std::string> slipNote() const;
  };

  // Absent when the folder has no capture.json, it cannot be read or parsed, or its "format" is
  // not "nimbrel.capture". Values of the wrong type are left absent.
  static std::optional<Info> read(const std::string& utf8Folder);
};

}  // namespace vesk
