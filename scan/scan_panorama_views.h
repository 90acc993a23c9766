#pragma once

#include "core/extraction_result.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace vesk {

class AutoMasker;
class LogStore;
struct IngestSettings;
struct ScanRecord;

// Re-projects an E57 scan's panoramas into pinhole views in `outDir`, masks the scanner and its
// operator, and fills the scan record. Throws IngestError.
ExtractionResult scanPanoramaViews(ExtractionResult result, const std::string& e57Path,
                                   const std::string& outDir, const IngestSettings& settings,
                                   const std::string& namePrefix, const std::string& masksFolder,
                                   ScanRecord& record, const AutoMasker* personModel,
                                   LogStore* log,
                                   const std::function<void(const std::string&,
                                                            std::optional<double>)>& progress,
                                   const std::atomic<bool>* cancel);

}  // namespace vesk
