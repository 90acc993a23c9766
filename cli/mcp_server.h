#pragma once

#include "cli/mcp_failure.h"
#include "core/log_store.h"
#include "core/preferences.h"
#include "pipeline/batch_queue.h"
#include "pipeline/stage.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <iosfwd>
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

  // Longest request line served; a longer one gets -32700 and the next line is read.
  static constexpr std::size_t kLongestLine = std::size_t{1} << 20;
  // Reads one line of standard input up to its line feed (a last line without one counts),
  // keeping at most kLongestLine + 1 bytes of it so that a line without end cannot exhaust
  // memory. False at the end of input.
  static bool readLine(std::istream& in, std::string& line);

  // The reply to one request value, or null when nothing is to be sent.
  nlohmann::json handle(const nlohmann::json& request);
  // One line of input: its reply (or null). Lines too long, nested too deep or not JSON get
  // -32700. Never throws.
  nlohmann::json handleLine(const std::string& line);
  // The bytes sent for one line of input: the reply and its line feed, or empty.
  std::string replyText(const std::string& line);
  // A reply as it goes on the wire: compact, invalid UTF-8 as U+FFFD, one line feed.
  static std::string serialize(const nlohmann::json& reply);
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
  nlohmann::json handleLineText(const std::string& line);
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

// A name the client sent, as an error message repeats it: at most 64 bytes, cut at a character
// boundary and marked "..." when cut.
std::string echoed(const std::string& text);

// "[quillane] <text>" and a line feed on standard error, flushed.
void logLine(const std::string& text);

}  // namespace vesk
