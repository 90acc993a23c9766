#pragma once

#include "core/project.h"
#include "files/scene_look.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The texts and rules of the colour-grading controls, and the look files of the open project.
namespace vesk {

// "%+.2f EV"; exactly 0 is "0 EV".
std::string exposureText(float value);
// "black & white" at -100 or below, else the signed amount without words.
std::string saturationText(float value);

// Any of the five values is not 0 (a NaN counts as set) or a photo is matched: Reset can act.
bool gradingIsSet(const TrainingSettings& settings);
// Every one of the twelve numbers within 1e-5: the scene files already carry the look.
bool looksMatch(const gs::SceneLook& a, const gs::SceneLook& b);

// The entries of the "Colour" choice: the photos' average, a matched photo that the last run
// did not learn, then the learned photos in name order; selected is the last entry whose value
// is the matched photo.
struct PhotoChoices {
  std::vector<std::string> labels, values;
  int selected = 0;
};
PhotoChoices photoChoices(const std::string& matched, const std::map<std::string, gs::SceneLook>& photoLooks);

// The open project's look files, checked at most once a second and read again only when they
// or the project change. One per process, used by the interface thread.
struct SceneLooks {
  std::map<std::string, gs::SceneLook> photoLooks;  // output/exposure.json, by photo name
  gs::SceneLook baked;                              // output/look.json; the identity without one
  std::string folder;
  std::int64_t exposureTime = 0, lookTime = 0;  // modification times; 0 for a missing file
  double checkedAt = -1e9;                      // interface clock
};
// now: the interface clock in seconds.
const SceneLooks& sceneLooks(const Project& project, double now);

}  // namespace vesk
