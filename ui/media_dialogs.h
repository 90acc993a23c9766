#pragma once

#include <string>

// The choosers of the interface. Both wait for the person; an empty answer means cancelled.
// When no chooser can be shown (zenity missing, no display) they throw an Error whose text says
// why, for the window to show.
namespace vesk::ui {

// One file, or with "Use This Folder" a folder chosen in a folder chooser opened at the same
// starting place.
std::string openMediaDialog(const std::string& title, const std::string& startFolder);
std::string pickFolder(const std::string& title, const std::string& startFolder);

}  // namespace vesk::ui
