// The ten tools: what "tools/list" offers and where "tools/call" sends each name.
#include "cli/instructions_text.h"
#include "cli/mcp_arguments.h"
#include "cli/mcp_server.h"
#include "cli/settings_overrides.h"

namespace vesk {

using json = nlohmann::json;

// Builds the list anew for each request. Each entry has a name, a description, the properties of
// its arguments and the names that are required. The names must match those compared in callTool:
// one offered here but absent there would be answered with "Unknown tool".
json Server::toolList() const {
  json tools = json::array();

  // The tools with settings follow one pattern: their own properties are filled in first, then
  // moved into settingsSchema, so the local object must not be used afterwards. The flag is true
  // for the two tools that start from captures, and false for import and train, which start from a
  // finished camera solve.
  json run = json::object();
  run["media"] = stringSchema(
      "File or folder of photos, video, 360° video or photos, Insta360 .insv or .insp, or a lidar "
      "scan (.e57) — alone or in a folder with footage of the same walk — or the folder of an FJD "
      "scanner's capture (.las.tgz and .insv). A folder's photos and every video under it, "
      "subfolders included, become one project");
  run["out"] = stringSchema(
      "Parent folder. A project folder named after the capture is created inside it — the exact "
      "path is returned as `project`.");
  run["iterations"] = integerSchema("Training iterations (default 7000; the app offers up to 100000)");
  run["max_dimension"] = integerSchema("Longest edge of each extracted frame, in pixels");
  run["technique"] = techniqueSchema();
  // Only media and out are required; the other properties may be left out of a call.
  tools.push_back(toolEntry(
      "quillane_run",
      "Build a Gaussian Splat from photos or video. Starts a job and returns immediately; poll "
      "quillane_job_status until it finishes.",
      settingsSchema(std::move(run), true), {"media", "out"}));

  // Asks for the folder above the model because training needs the images as well as the cameras.
  // The description says so in capitals since a client may otherwise pass sparse/0.
  json import = json::object();
  import["reconstruction"] = stringSchema(
      "The folder holding BOTH images/ and the sparse model — not the sparse/0 folder itself");
  import["out"] = stringSchema(
      "Parent folder. A project folder is created inside it — the exact path is returned as "
      "`project`.");
  import["iterations"] = integerSchema("Training iterations");
  import["technique"] = techniqueSchema();
  // Points to quillane_train because the two are easily confused: this one creates a project
  // around the reconstruction, that one works inside an existing project.
  tools.push_back(toolEntry(
      "quillane_import",
      "Wrap a COLMAP reconstruction solved elsewhere in a NEW project and train it, skipping "
      "frame extraction and camera solving. To train a project that already exists, use "
      "quillane_train.",
      settingsSchema(std::move(import), false), {"reconstruction", "out"}));

  // There is no "out" here, as the project folder is both the input and the place of the result.
  json train = json::object();
  train["project"] = stringSchema("An existing project folder, the one holding project.json");
  train["iterations"] = integerSchema("Training iterations");
  train["technique"] = techniqueSchema();
  // iterations is a total, not an addition: with a checkpoint at step 7000, 3000 more steps are
  // asked for as 10000.
  train["resume"] = booleanSchema(
      "Continue from the checkpoint the last run left (output/checkpoint.vesk) instead of "
      "starting over. iterations must be above its step.");
  tools.push_back(toolEntry(
      "quillane_train",
      "Train a project that already exists, in place — for training again with more iterations, "
      "or after changing settings. Nothing is copied and the frames and camera solve are reused.",
      settingsSchema(std::move(train), false), {"project"}));

  // The iterations and technique given here apply to every item of the queue.
  json batch = json::object();
  batch["folder"] = stringSchema(
      "A folder of captures — each subfolder holding images, video or a reconstruction becomes "
      "one project");
  batch["destination"] = stringSchema("Where the projects and batch.json are written");
  batch["iterations"] = integerSchema("Training iterations for every item");
  batch["technique"] = techniqueSchema();
  // First half of a two-step path: this tool writes batch.json, and quillane_batch takes that
  // file, or its folder, to do the building.
  tools.push_back(toolEntry(
      "quillane_create_batch",
      "Compose a batch queue from a folder of captures and write batch.json, WITHOUT building "
      "anything. Each capture inside the folder becomes one project. Open the file in the app's "
      "Batch window to review settings and start it, or pass it to quillane_batch to run "
      "headlessly.",
      settingsSchema(std::move(batch), true), {"folder", "destination"}));

  // The queue file is the only argument, so no settings schema is merged in.
  tools.push_back(toolEntry(
      "quillane_batch",
      "Run a queue saved by the app. Finished projects are skipped and failed ones retried, and "
      "the queue file records progress as it goes.",
      {{"batch", stringSchema("A batch.json, or the folder holding one")}}, {"batch"}));
  // This tool and the next both take the id that starting a job returned. This one is meant for
  // repeated polling, the next for fetching the outcome once.
  tools.push_back(toolEntry(
      "quillane_job_status", "How a job is getting on: stage, iteration, splat count, elapsed time.",
      {{"job", stringSchema("Job id returned when the work was started")}}, {"job"}));
  tools.push_back(toolEntry(
      "quillane_job_result",
      "The finished result of a job — output paths, splat count, quality — or why it failed.",
      {{"job", stringSchema("Job id")}}, {"job"}));
  // listProjects limits the answer to 200 projects and does not go below its depth limit, so a
  // search from a very high folder may not show everything.
  tools.push_back(toolEntry("quillane_list_projects",
                            "Find Quillane projects under a folder and summarise each.",
                            {{"folder", stringSchema("Folder to search")}}, {"folder"}));
  tools.push_back(toolEntry(
      "quillane_project_info",
      "Everything known about one project: frames, registered images, splat count, quality, "
      "output files and checkpoint.",
      {{"project", stringSchema("A project folder, the one holding project.json")}}, {"project"}));
  // The empty last list means that no argument is required.
  tools.push_back(toolEntry("quillane_capture_advice",
                            "How to shoot a capture that reconstructs well. Ask before filming.",
                            {{"aerial", booleanSchema("Include drone-specific guidance")}}, {}));
  return tools;
}

// Compares names exactly, including case, and runs the handler on the calling thread, so the next
// request waits until it returns. The JSON returned becomes the text of the reply in handle, and a
// Failure thrown from any branch becomes a result marked isError.
json Server::callTool(const std::string& name, const json& arguments) {
  if (name == "quillane_run") return runCapture(arguments);
  if (name == "quillane_import") return runImport(arguments);
  if (name == "quillane_train") return runTrain(arguments);
  if (name == "quillane_create_batch") return createBatch(arguments);
  if (name == "quillane_batch") return runBatch(arguments);
  // Status and result share one handler; the flag says whether the job's result is wanted too.
  if (name == "quillane_job_status") return jobResult(arguments, false);
  if (name == "quillane_job_result") return jobResult(arguments, true);
  if (name == "quillane_list_projects") return listProjects(arguments);
  // projectInfo takes a plain folder because listProjects calls it for each project found, so the
  // argument is checked and extracted here.
  if (name == "quillane_project_info") return projectInfo(requiredPathArg(arguments, "project"));
  // The double braces make an object with the single member "advice".
  if (name == "quillane_capture_advice") return {{"advice", captureAdvice(isTrue(arguments, "aerial"))}};
  // A call without a usable name arrives as an empty string and ends here as well. echoed keeps a
  // very long name from filling the message.
  throw Failure{"Unknown tool: " + echoed(name)};
}

}  // namespace vesk
