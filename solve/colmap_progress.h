#pragma once

#include "core/progress.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Progress read from COLMAP's console output. COLMAP puts a time stamp and a source location in
// front of its messages, so every marker is matched anywhere in the line; a line that is not
// understood yields nothing and never throws.
namespace vesk {

// Takes one output line of a COLMAP child; gives the step's fraction done when the line says.
using LineParser = std::function<std::optional<double>(const std::string& line)>;

// (done, total) of "Processing image [7/20]", "Processing block [..]" or "Matching block [..]".
// Two groups "[a1/b1, a2/b2]" count an outer loop of b1 steps of b2 inner steps as one sequence.
std::optional<std::pair<std::int32_t, std::int32_t>> bracketCounts(const std::string& line);

// a / b of the first "[a/b]" or "[a/b, ..." of the text, clamped to [0, 1].
std::optional<double> bracketFraction(std::string_view text);

// Reports "Matching features on the CPU done/total" with its fraction; always returns nothing.
std::optional<double> parseMatchingLine(const std::string& line, const ProgressCallback& progress);

// Where vocab_tree_retriever's output stands: the query whose neighbours are being listed.
struct RetrievalParseState {
  std::uint32_t queryId = 0;
  bool queryKnown = false;
};

// Reads one line of vocab_tree_retriever: a query line moves to that query and reports
// label + " i/N", each retrieved neighbour of a known query appends (query id, neighbour id).
void parseRetrievalLine(const std::string& line, const std::map<std::string, std::uint32_t>& ids,
                        RetrievalParseState& state, const ProgressCallback& progress,
                        const std::string& label, std::size_t queryCount,
                        std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs);

// How far one mapper run has got. Times are steady-clock nanoseconds.
struct MapperProgress {
  std::int32_t total = 0;       // images given to the mapper
  std::int32_t earlier = 0;     // registered by the models finished earlier in the run
  std::int32_t registered = 0;  // registered by the model being built
  std::optional<std::int64_t> adjustingSince;  // set while the whole model is adjusted

  MapperProgress() = default;
  explicit MapperProgress(std::int32_t imageCount) : total(imageCount) {}

  std::int32_t shown() const;  // never above total
  double fraction() const;
  // True when the line changed the record.
  bool parseLine(const std::string& line, std::int64_t nowNanoseconds);
  std::string text(std::int64_t nowNanoseconds) const;
};

// Nanoseconds of the clock that MapperProgress is read with.
std::int64_t steadyNanoseconds();

// Updates the record under the run's mutex and reports its text while still holding it, so the
// mapper's ticker thread never sees it half-changed.
void parseMapperLine(const std::string& line, std::mutex& mutex, MapperProgress& record,
                     const ProgressCallback& progress);

// Reports "Registering your frames · value of total" for image_registrator's lines.
void parseRegistrationLine(const std::string& line, const ProgressCallback& progress,
                           std::int32_t total);

// A callable taking a text and a fraction that forwards both to the progress callback.
std::function<void(const std::string&, double)> progressWithFraction(ProgressCallback progress);

}  // namespace vesk
