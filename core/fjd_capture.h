#pragma once

#include "platform/error.h"
#include "core/text.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vesk {

// An FJD scanner capture: a ".las.tgz" archive, or a ".las" cloud with its ".fjdata" trajectory.
class FJDCapture {
 public:
  // A capture that cannot be read; the text is the sentence shown to the user.
  class Failure : public Error {
   public:
    using Error::Error;
  };

  // By name only, except that a bare ".las" counts only with a regular ".fjdata" file beside it.
  // Kept inline: the project record asks it, and the core layer must link without this folder.
  static bool isCaptureFile(std::string_view utf8Path) {
    std::string name = fileNameOf(utf8Path);
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto endsWith = [&](std::string_view suffix) {
      return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (endsWith(".fjdata") || endsWith(".las.tgz")) return true;
    if (!endsWith(".las")) return false;
    try {
      std::filesystem::path trajectory = pathFromUtf8(utf8Path);
      trajectory.replace_extension("fjdata");
      std::error_code ignored;
      return std::filesystem::is_regular_file(trajectory, ignored);
    } catch (const std::system_error&) {
      return false;
    }
  }
};

}  // namespace vesk
