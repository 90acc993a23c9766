#pragma once

#include <string>

// The choosers of the interface. Both wait for the person; an empty answer means cancelled.
// When no chooser can be shown (zenity missing, no display) they throw an Error whose text says
// why, for the window to show.
namespace vesk::ui {

// A first question asks "Open File" or "Use This Folder"; then the file chooser with the media
// types, or the folder chooser, opens at the starting place.
std::string openMediaDialog(const std::string& title, const std::string& startFolder);
std::string pickFolder(const std::string& title, const std::string& startFolder);

}  // namespace vesk::ui
