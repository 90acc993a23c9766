#pragma once

namespace vesk {

struct CommandArguments;
class Engine;
class LogStore;
class Pipeline;

// "batch": runs the queue saved in a batch.json (or a folder holding one) on the command's
// pipeline and engine, prints progress every 5 seconds and a summary at the end, as text or one
// JSON object. Returns 1 when any item failed, else 0. Throws when the queue cannot be read.
int runBatchCommand(const CommandArguments& arguments, LogStore& log, Engine& engine,
                    Pipeline& pipeline, bool json);

}  // namespace vesk
