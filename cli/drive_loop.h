#pragma once

#include "core/project.h"
#include "pipeline/stage.h"
#include "pipeline/train_status.h"
#include "solve/speedmap_check.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// How the command line waits for a pipeline run: it polls, prints a progress line now and then
// on standard error, and ends with the outcome (or one JSON object) on standard output.
namespace vesk {

class Engine;
class Pipeline;

// Process-wide console switches, set once by the dispatcher.
extern bool quietOutput;          // "--quiet": no progress lines, no "project: " line
extern int jsonOutputDescriptor;  // the standard output the process started with; -1 until kept

// Runs the open project's stages from..to and polls until the run has ended: 0 success,
// 1 failure or no start, 130 cancelled. A first Ctrl-C or SIGTERM (with InterruptSignals
// installed) cancels the run.
int drive(Pipeline& pipeline, Engine& engine, Stage from, Stage to, bool json);

// Polls every 200 ms until done() holds; at most every 5 seconds hands the active stage, if
// any, to progress(). The first Ctrl-C or SIGTERM (with InterruptSignals installed) calls
// interrupted() once.
void pollRun(Pipeline& pipeline, const std::function<bool()>& done,
             const std::function<void()>& interrupted, const std::function<void(Stage)>& progress);

// Keeps the current standard output for the JSON result and points standard output at standard
// error, so that nothing else printed from now on can spoil the result.
void redirectStdoutForJson();

// The value indented by 2 spaces and a line feed, in one write to the kept standard output (or
// to standard output when none was kept). Throws the JSON library's error for invalid UTF-8.
void printJsonResult(const nlohmann::json& value);

// The text and a line feed on standard error, unless quiet.
void printProgressLine(const std::string& text);

// " (45%)" for 0.456; empty for a negative fraction.
std::string percentSuffix(float fraction);

// The progress line of a run in the Train stage, at most 159 bytes.
std::string trainProgressLine(const TrainStatus& status);

// The result object of a successful run: members in key order, files that do not exist left
// out. sparseText is the Sparse reconstruction stage's status text.
nlohmann::json runResult(const Project& project, const TrainStatus& status,
                         const std::string& sparseText,
                         const std::optional<SpeedmapCheck>& speedmap);

// One sentence for each requested mesh that was not written ("Could not build the mesh collider: "
// and the reason); empty when every requested mesh was written.
std::vector<std::string> meshFailures(const Project& project, const TrainStatus& status);

}  // namespace vesk
