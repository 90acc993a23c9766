#pragma once

#include "gs/train/trainer_options.h"
#include "pipeline/train_job.h"
#include "pipeline/train_status.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

// The project's training report, output/training.log: one block appended per run that got as
// far as its exports, read back to learn how many splats an earlier run of the same kind ended
// with. Neither the writer nor the reader reports a failure.
namespace vesk {

// Appends ", " + word (just the word to an empty list) when on is set.
void appendOption(std::string& list, bool on, const std::string& word);

// The run's switches that shape the result, in a fixed order, joined by ", "; empty when none
// applies. The run's "Options: " log line uses the same list.
std::string optionsList(const gs::TrainerOptions& options);

// "options     " + the list + "\n", or empty when the list is empty.
std::string optionsLine(const gs::TrainerOptions& options);

// "native" when the training resolution is below 1, else the number.
std::string resolutionText(std::int32_t trainingResolution);

// The block of one run, written at the local time given; device is the GPU's one-line
// description.
std::string trainingReportBlock(const TrainJob& job, const TrainStatus& status,
                                const std::string& device, std::time_t when);

// Appends the run's block to the job's report path, created when missing. Nothing happens when
// the path is empty or the file cannot be opened.
void writeTrainingReport(const TrainJob& job, const TrainStatus& status,
                         const std::string& device);

// The final splat count of the last earlier run in the report that finished ("Done") all of
// the given iterations with the same technique, resolution and growth switches; none when the
// report cannot be read or holds no such run.
std::optional<std::uint64_t> readTrainingLog(const std::string& reportPath,
                                             const std::string& technique,
                                             std::int32_t iterations,
                                             const std::string& resolution, bool finerGrowth,
                                             bool occlusionGrowth, bool pacedGrowth);

}  // namespace vesk
