/*
 * Runs a saved batch from the command line: the queue is read, started on the caller's pipeline
 * and engine, and polled until it stops running, after which its items are tallied. Items and
 * folder are read under the queue's mutex, while running, stop and current are loaded and stored
 * without it. The counts decide both the summary and the exit code.
 */
#include "cli/batch_command.h"

#include "cli/command_options.h"
#include "cli/drive_loop.h"
#include "core/log_store.h"
#include "core/text.h"
#include "pipeline/batch_queue.h"
#include "pipeline/pipeline.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>

namespace vesk {

int runBatchCommand(const CommandArguments& arguments, LogStore& log, Engine& engine,
                    Pipeline& pipeline, bool json) {
  BatchQueue queue;
  queue.read(utf8FromPath(std::filesystem::absolute(pathFromUtf8(arguments.positional.front()))));
  std::size_t count = 0;
  std::string folder;
  {
    std::lock_guard lock(queue.mutex);
    count = queue.items.size();
    folder = queue.folder;
  }
  log.add(0, "Batch: " + std::to_string(count) + " projects, writing to " + folder);
  queue.start(pipeline, engine, log);

  pollRun(
      pipeline, [&] { return !queue.running.load(); },
      [&] {
        // A Ctrl-C ends the item in progress and takes no further one.
        printProgressLine("  cancelling the batch");
        // Set before the pipeline is cancelled, so the queue can already see it when the current
        // item ends.
        queue.stop.store(true);
        pipeline.cancel();
      },
      [&](Stage stage) {
        const StageStatus status = pipeline.status(stage);
        // current counts from 0, so the first of three items shows as [1/3].
        printProgressLine("  [" + std::to_string(queue.current.load() + 1) + "/" +
                          std::to_string(count) + "] " + stageName(stage) + ": " + status.text +
                          percentSuffix(status.progress));
      });

  std::size_t finished = 0, failed = 0;
  nlohmann::json items = nlohmann::json::array();
  {
    std::lock_guard lock(queue.mutex);
    // Taken again so the total matches the items walked here.
    count = queue.items.size();
    for (const BatchQueue::Item& item : queue.items) {
      finished += item.state == BatchItemState::Finished;
      // Failures go to standard error in JSON mode too, apart from the result.
      if (item.state == BatchItemState::Failed) {
        ++failed;
        std::fprintf(stderr, "failed: %s \xE2\x80\x94 %s\n", item.title().c_str(),
                     item.note.c_str());
      }
      if (json) {
        items.push_back({{"name", item.title()},
                         {"note", item.note},
                         {"project", item.projectRoot},
                         {"state", batchStateName(item.state)}});
      }
    }
  }
  std::fflush(stderr);
  if (json) {
    printJsonResult({{"failed", failed},
                     {"finished", finished},
                     {"items", std::move(items)},
                     {"projects", count}});
  } else {
    // An item in neither state counts only in the total: of 5 items with 3 finished and 1 failed,
    // this gives "3 of 5 projects finished, 1 failed".
    std::string line = std::to_string(finished) + " of " + std::to_string(count) +
                       " projects finished";
    if (failed != 0) line += ", " + std::to_string(failed) + " failed";
    printProgressLine(line);
  }
  return failed != 0 ? 1 : 0;
}

}  // namespace vesk
