#include "scan/scan_record.h"

#include "core/text.h"
#include "core/ingest_error.h"

#include <filesystem>
#include <system_error>

namespace vesk {

namespace {
bool isRecordName(const std::string& name) {
  const std::string suffix = "scan.json";
  return name.size() > 9 && name[0] == '.' &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

void ScanRecord::write(const std::string& utf8Path) const {
  throw IngestError("Could not write " + utf8Path +
                    ": writing scan records is not available yet in this build.");
}

std::vector<ScanRecord> readScanRecords(const std::string& utf8Folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries(pathFromUtf8(utf8Folder), error);
  if (error) return {};
  for (const auto& entry : entries) {
    // Nothing writes records yet; one that exists must not pass for a missing one.
    if (isRecordName(utf8FromPath(entry.path().filename())))
      throw IngestError("The scan record " + utf8FromPath(entry.path()) +
                        " could not be read: reading scan records is not available yet in this "
                        "build.");
  }
  return {};
}

std::string scanMasksFolder(const std::string& utf8Folder) {
  return utf8FromPath(pathFromUtf8(utf8Folder) / ".masks");
}

std::string scanRecordPath(const std::string& utf8Folder, const std::string& prefix) {
  return utf8FromPath(pathFromUtf8(utf8Folder) / pathFromUtf8("." + prefix + "scan.json"));
}

}  // namespace vesk
