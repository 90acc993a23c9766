#pragma once

#include "core/project.h"

#include <nlohmann/json.hpp>

#include <string>

namespace vesk {

// Reads project.json of the folder; the project's folder is the folder exactly as given. The
// reader is tolerant: missing keys, wrong types and unknown names keep defaults or fixed
// fallbacks. Throws Error when the file is missing, not a regular file, larger than 64 MB or
// damaged (not JSON, not an object, known intrinsics that are not numbers), naming the folder.
Project loadProject(const std::string& folder);

// {"ingest": ..., "sparse": ..., "training": ...} with every field of each record.
nlohmann::json writeSettings(const IngestSettings& ingest, const SparseSettings& sparse,
                             const TrainingSettings& training);

// Fills the records from the value's three sections; a field the value does not give keeps the
// record's value or takes its fixed fallback. Throws the JSON library's type error only when the
// value is not an object.
void readSettings(const nlohmann::json& value, IngestSettings& ingest, SparseSettings& sparse,
                  TrainingSettings& training);

// The current time in UTC as "%Y-%m-%dT%H:%M:%SZ".
std::string utcTimestamp();

}  // namespace vesk
