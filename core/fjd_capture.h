#pragma once

#include "platform/error.h"

#include <optional>
#include <string>
#include <string_view>

// An FJD scanner capture: a ".las.tgz" archive (the points and the ".fjdata" data file), or a
// ".las" cloud with its ".fjdata" beside it, and the Insta360 video filmed with the scan. The name
// rules live here, where the project record and input classification can ask them; the readers
// (data file, archive, locating the parts) are in scan/.
namespace vesk::FJDCapture {

// A capture that cannot be read; the text is the sentence shown to the user, beginning with a
// file name.
class Failure : public Error {
 public:
  using Error::Error;
};

// ASCII letters lowered, byte by byte.
std::string lowered(std::string_view text);
// The UTF-8 file name of a UTF-8 path.
std::string leafName(std::string_view utf8Path);
// Never throws.
bool isRegularFile(std::string_view utf8Path);

// By name: ".fjdata" or ".las.tgz"; a ".las" only with a regular ".fjdata" of its stem beside it.
bool isCaptureFile(std::string_view utf8Path);
// The scanner's raw files, which only FJD's software reads.
bool isRawData(std::string_view utf8Path);
// Ends in ".las" but not ".trajectory.las" (exact bytes).
bool isPointsLasName(std::string_view name);
// The path beside it with the same stem (".las.tgz", ".fjdata" or ".las" cut off) and the
// extension: Scan1.LAS.TGZ with "fjdata" gives Scan1.fjdata.
std::string siblingPath(std::string_view utf8Path, std::string_view extension);
// The capture file of a folder the user opened: its first ".fjdata", else its first ".las.tgz",
// in byte order, hidden names left out.
std::optional<std::string> findInFolder(const std::string& utf8Folder);

std::string rawDataMessage(const std::string& name);
std::string pointsOnlyMessage(const std::string& name);

}  // namespace vesk::FJDCapture
