#pragma once

#include "core/project.h"
#include "core/nimbrel_capture.h"

#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

namespace vesk {

// Something importDataset wants its caller to log: a warning, or information otherwise.
struct ImportNote {
  bool warning = false;
  std::string text;
};

// A new project for the chosen media, scans or captures, saved beside the first input (or the
// name source) unless a destination is given. Throws Error on failure.
Project createProject(const std::vector<InputSource>& inputs, const std::string& destination,
                      const std::string& nameSource);

// The matcher a new project's inputs call for. Stills have no order, so a folder of photos, or
// of 360 stills whose views number at most kMostViewsMatchedExhaustively, has every pair matched;
// anything else is matched along its frames.
Matcher matcherForInputs(const std::vector<InputSource>& inputs, const IngestSettings& ingest);

// A project that trains from an existing COLMAP reconstruction (images and a sparse model).
// notes, when given, is replaced by what the caller should log. Throws Error on failure.
Project importDataset(const std::string& dataset, const std::string& destination,
                      std::vector<ImportNote>* notes = nullptr);

// A folder's own name, or a file's name without its extension.
std::string nameFromPath(const std::string& path);

// parent/leaf, or parent/leaf_2, leaf_3 ... : the first name nothing exists at yet.
std::string uniqueFolderPath(const std::string& parent, const std::string& leaf);

// Like uniqueFolderPath, but makes the folder itself, taking the next name whenever another
// process made one first; the parent is made when missing. When a folder cannot be made for any
// other reason, the name is returned anyway and a later write into it reports the failure.
std::string createUniqueFolder(const std::string& parent, const std::string& leaf);

// The project folder and its frames, COLMAP, dataset and output folders; failures are ignored.
void createProjectFolders(const Project& project);

// Applies a phone capture's training recommendation and describes each change; counts are held
// to what the settings offer.
std::vector<std::string> applyCaptureSuggestions(const NimbrelCapture::Info& capture,
                                                 TrainingSettings& training, bool hasDepthMaps,
                                                 bool hasNormalMaps);

// Entries directly in the folder with the extension ".png" in any case; 0 for a missing folder.
std::size_t countPngFiles(const std::string& folder);

// The iteration counts offered for training, shortest first.
const std::vector<int>& iterationChoices();

// The shortest offered iteration count that trains each of the views timesEach times; the
// longest when none does.
int iterationsForViews(std::uint64_t views, double timesEach);

// Advice when a run trains each view too few times; empty when there is nothing to say.
std::string trainingTimeHint(std::size_t views, int iterations);

}  // namespace vesk
