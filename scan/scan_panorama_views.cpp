#include "scan/scan_panorama_views.h"

#include "core/text.h"
#include "core/ingest_error.h"

namespace vesk {

ExtractionResult scanPanoramaViews(ExtractionResult, const std::string& e57Path,
                                   const std::string&, const IngestSettings&, const std::string&,
                                   const std::string&, ScanRecord&, const AutoMasker*, LogStore*,
                                   const std::function<void(const std::string&,
                                                            std::optional<double>)>&,
                                   const std::atomic<bool>*) {
  throw IngestError("The panoramas of " + fileNameOf(e57Path) +
                    " cannot be turned into views: reading E57 scans is not available yet in "
                    "this build.");
}

}  // namespace vesk
