#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

// The user's preferences, kept in settings.json in the application folder. A plain record owned
// by the windowed program's application object or by the command dispatcher; no lock.
struct Preferences {
  std::string colmapPath;     // COLMAP executable or its folder; empty means search
  std::string ffmpegPath;     // the same for ffmpeg
  std::string lastDirectory;  // the folder last used in a file or folder dialog
  std::vector<std::string> recentProjects;  // most recent first, at most 10
  std::int32_t deviceIndex = -1;             // Vulkan device; -1 lets the system choose
  bool visualizer = true;                    // the viewer switch handed to the engine
  bool frameGalleryShowsMasks = true;        // the Frames view draws each frame's mask
  float uiScale = 0.0f;   // interface scale; 0 or less means the monitor's own content scale
  float textSize = 1.0f;  // factor on the interface scale for text and controls

  // Never fails: a missing or damaged file gives the defaults, or what was read before the damage.
  static Preferences load();
  // Writes all nine keys; a file that cannot be written is quietly left as it was.
  void save() const;
  // Moves or puts the folder at the head of recentProjects (byte-wise equal entries go). Does not
  // save.
  void addRecentProject(const std::string& folder);
};

}  // namespace vesk
