#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The check of a solved model before a dataset is made from it: images whose solved lens makes
// no sense, and images placed far out from the rest of the capture, are left out.
namespace vesk {

struct LeftOutImage {
  std::uint32_t id = 0;
  std::string name;
};

struct ModelCheck {
  std::vector<LeftOutImage> implausible;  // their camera's lens fails lensIsPlausible; by name
  std::vector<LeftOutImage> farOut;       // strays of the others' camera centres; by name
  std::int32_t registered = 0;            // images of the model
  bool multiCamera = false;               // the model has more than one camera
  std::int32_t remaining() const;
};

// Reads the model folder (binary or text). Throws the reader's sentence when it cannot.
ModelCheck checkSolvedModel(const std::string& modelFolder);

// The first five names joined by ", ", with ", ..." when there are six or more.
std::string namesList(const std::vector<std::string>& names);

// The sentence that ends a solve that leaves too few images to train on.
std::string tooFewToTrainText(std::size_t leftOut, std::int32_t remaining, bool multiCamera);
// The warnings about the two kinds of images left out.
std::string implausibleLensWarning(const std::vector<std::string>& names, std::int32_t registered,
                                   bool multiCamera);
std::string farOutWarning(const std::vector<std::string>& names, std::int32_t registered);

}  // namespace vesk
