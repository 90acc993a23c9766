#pragma once

#include "cli/mcp_failure.h"
#include "core/log_store.h"
#include "core/preferences.h"
#include "pipeline/batch_queue.h"
#include "pipeline/stage.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vesk {

class Engine;
class Pipeline;
namespace gs {
class VulkanContext;
}

// The MCP server of one "mcp" run: JSON-RPC 2.0, one message a line on standard input and
// output. The main thread reads requests and runs every tool handler; at most one build job runs
// beside it on the job thread. Only the main thread writes replies.
class Server {
 public:
  // One started job; records live in memory until the process ends.
  struct Job {
    std::string id;       // "job-" and eight lower-case hex digits
    std::string kind;     // "run", "import", "train" or "batch"
    std::string project;  // the folder it works on; may be empty
    std::string state;    // "running", then "finished" or "failed"
    std::string detail;   // after the end: "N splats", "done" or the failure's message
    std::chrono::steady_clock::time_point started;
    nlohmann::json result = nlohmann::json::object();
  };
  using Work = std::function<nlohmann::json()>;

  // Serves standard input until it ends; always 0.
  static int mainLoop();

  // Replies go to replyChannel (-1 writes nothing, for tests that only call handle).
  explicit Server(int replyChannel);
  // Stops a running job and joins it, then releases the GPU objects.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The reply to one request value, or null when nothing is to be sent.
  nlohmann::json handle(const nlohmann::json& request);
  // One line of input: its reply (or null). Lines nested too deep or not JSON get -32700.
  nlohmann::json handleLine(const std::string& line);
  static nlohmann::json resultReply(const nlohmann::json& id, nlohmann::json result);
  static nlohmann::json errorReply(const nlohmann::json& id, int code, const std::string& message);
  // The reply as one line; false when it could not be written whole, which ends the run.
  bool writeMessage(const nlohmann::json& reply);

  nlohmann::json toolList() const;
  nlohmann::json callTool(const std::string& name, const nlohmann::json& arguments);
  nlohmann::json listResources(const nlohmann::json& params) const;
  nlohmann::json readResource(const nlohmann::json& params) const;
  nlohmann::json listProjects(const nlohmann::json& arguments) const;
  // Reads files only; usable from any thread.
  static nlohmann::json projectInfo(const std::string& folder);
  nlohmann::json createBatch(const nlohmann::json& arguments);

  nlohmann::json runCapture(const nlohmann::json& arguments);
  nlohmann::json runImport(const nlohmann::json& arguments);
  nlohmann::json runTrain(const nlohmann::json& arguments);
  nlohmann::json runBatch(const nlohmann::json& arguments);
  nlohmann::json jobResult(const nlohmann::json& arguments, bool withResult);

  // Ends a running job (batch stop, pipeline cancel, training stop) and joins its thread.
  void stopJob();

  const Preferences& preferences() const { return preferences_; }
  LogStore& log() { return log_; }

 private:
  void ensureEngine();
  nlohmann::json startJob(const std::string& kind, const std::string& project, Work work);
  static void runJob(Server& server, const std::string& id, const Work& work);
  nlohmann::json jobStatus(const Job& job) const;
  nlohmann::json drive(Stage first);
  nlohmann::json batchJob();
  // Throws the already-running Failure of the building tools when a job runs.
  void refuseWhileRunning(bool batchWording) const;

  // Closes the process's shared GPU context after the engine and pipeline have gone.
  struct SharedContext {
    gs::VulkanContext* context = nullptr;
    ~SharedContext();
  };

  Preferences preferences_;
  LogStore log_;
  int replyChannel_;
  SharedContext context_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<Pipeline> pipeline_;
  BatchQueue batch_;
  mutable std::mutex jobMutex_;  // jobs_, every record, currentJob_, jobThread_
  std::map<std::string, Job> jobs_;
  std::string currentJob_;
  std::thread jobThread_;  // last: joined before the objects it drives go
};

// "[quillane] <text>" and a line feed on standard error, flushed.
void logLine(const std::string& text);

}  // namespace vesk
