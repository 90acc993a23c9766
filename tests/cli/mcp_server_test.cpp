/*
 * Sends JSON-RPC requests to an in-process server and compares the replies, in most places word
 * for word, so a changed message text or key shows up as a failure. The fixture lays out photos,
 * projects and reconstructions in a temporary folder, then passes requests to the server and
 * unwraps the reply down to the tool's own JSON or its error text. Framing tests enter one layer
 * higher, with raw lines, and a few call the argument, settings and file URI helpers directly.
 * Inputs must exist before the request that reads them, and several tests keep changing one
 * project between requests, so their steps depend on order.
 */
#include "cli/mcp_server.h"

#include "cli/instructions_text.h"
#include "cli/mcp_arguments.h"
#include "cli/mcp_resources.h"
#include "cli/settings_overrides.h"
#include "core/project_file.h"
#include "core/text.h"
#include "files/project_creation.h"
#include "tests/support/fifo.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tiny_reconstruction.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::readBytes;
using testsupport::writeBytes;

// The three UTF-8 bytes of an em dash, written as escapes so the expected messages do not depend
// on the source file's encoding. As a std::string it also lets neighbouring literals be joined
// with +.
const std::string kDash = "\xE2\x80\x94";

// GoogleTest builds a new fixture object for each test, so server_ starts fresh and no job or
// other state held in it carries over. The base class supplies dir_ and path().
class McpServerTest : public testsupport::TempFolderTest {
 protected:
  // The id is fixed at 7, which is why expected replies in the tests spell out "id":7. Tests of a
  // missing, null or odd id have to call handle() themselves.
  json call(const std::string& method, const json& params = json::object()) {
    return server_.handle({{"id", 7}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
  }
  // The tool's JSON result, or {"error": text} for an error result.
  json tool(const std::string& name, const json& arguments = json::object()) {
    const json reply = call("tools/call", {{"arguments", arguments}, {"name", name}});
    // at() throws when "result" is missing, so a protocol-level error reply fails the test here.
    // Only errors reported inside a tool result reach the isError branch.
    const json& result = reply.at("result");
    const std::string text = result.at("content").at(0).at("text");
    if (result.value("isError", false)) return {{"error", text}};
    // A successful result must leave isError out altogether; sending it as false would fail here.
    EXPECT_FALSE(result.contains("isError"));
    return json::parse(text);
  }
  std::string error(const std::string& name, const json& arguments) {
    // The placeholder makes an unexpected success readable in a failed comparison. A test that
    // only needs some refusal compares against it with EXPECT_NE.
    return tool(name, arguments).value("error", "(no error)");
  }
  // One byte is enough for a photo, because these tests need image files to be recognised but not
  // decoded. Missing parent folders are made, so names may contain slashes.
  std::string file(const std::string& name, const std::string& bytes = "x") {
    fs::create_directories((dir_ / name).parent_path());
    writeBytes(path(name), bytes);
    return path(name);
  }
  std::string folder(const std::string& name) {
    fs::create_directories(dir_ / name);
    return path(name);
  }
  std::string reconstruction(const std::string& name) {
    return testsupport::writeTinyReconstruction(path(name));
  }
  // A project made from one photo folder, as quillane_run leaves it before any stage ran.
  std::string project(const std::string& name) {
    // The photo must be on disk before createProject runs on its folder. Photos go beside
    // "projects", not inside it, so listing that folder meets project folders only. Callers use
    // the returned folder, since its name is chosen by createProject.
    file(name + "_photos/a.jpg");
    return createProject({{path(name + "_photos"), InputKind::Images}}, folder("projects"),
                         path(name + "_photos"))
        .folder;
  }

  Server server_{-1};
};

TEST_F(McpServerTest, MethodsRepliesAndErrors) {
  struct Case {
    json params;
    std::string version;
  };
  // A version the server knows is echoed. An unknown, empty, non-string or absent one falls back
  // to 2024-11-05, so "2099-01-01" and the number 3 get the same answer and neither is an error.
  for (const Case& c : {Case{{{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
                        Case{{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
                        Case{{{"protocolVersion", "2099-01-01"}}, "2024-11-05"},
                        Case{{{"protocolVersion", ""}}, "2024-11-05"},
                        Case{{{"protocolVersion", 3}}, "2024-11-05"}, Case{json::object(), "2024-11-05"}}) {
    const json result = call("initialize", c.params).at("result");
    EXPECT_EQ(result["protocolVersion"], c.version);
    EXPECT_EQ(result["instructions"], instructionsText());
    EXPECT_EQ(result["serverInfo"], (json{{"name", "quillane"}, {"version", "1.3.2"}}));
  }
  // Without an id a message is a notification and gets no reply, seen here as a null JSON value.
  // That holds even for the tools/call below, whose missing arguments would otherwise produce an
  // error.
  EXPECT_EQ(server_.handle({{"method", "ping"}}), nullptr);
  EXPECT_EQ(server_.handle({{"method", "tools/call"}, {"params", {{"name", "quillane_run"}}}}), nullptr);
  // An id that is present but null still counts as a request and is answered. Comparing dumped
  // text is stable because nlohmann::json keeps object keys in alphabetical order.
  EXPECT_EQ(server_.handle({{"id", nullptr}, {"method", "ping"}}).dump(),
            R"({"id":null,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(call("nope").dump(),
            R"({"error":{"code":-32601,"message":"Unknown method: nope"},"id":7,"jsonrpc":"2.0"})");
  // The request has no method, and the array id comes back unchanged in the error.
  EXPECT_EQ(server_.handle({{"id", {1, 2}}}).dump(),
            R"({"error":{"code":-32600,"message":"Invalid request"},"id":[1,2],"jsonrpc":"2.0"})");
  // A method that is not a string makes the whole request invalid (-32600), which differs from a
  // well-formed but unknown name (-32601).
  EXPECT_EQ(server_.handle({{"id", 1}, {"method", 5}})["error"]["code"], -32600);
  EXPECT_EQ(call("resources/templates/list")["result"], (json{{"resourceTemplates", json::array()}}));
  // Tool names are case-sensitive. The refusal arrives as a tool result with isError set, not as a
  // JSON-RPC error, otherwise error() would throw.
  EXPECT_EQ(error("Quillane_run", json::object()), "Unknown tool: Quillane_run");
}

TEST_F(McpServerTest, InstructionsAreAsciiIn80Columns) {
  const std::string& text = instructionsText();
  // Comparing addresses, not text, shows that both calls return the same object.
  EXPECT_EQ(&text, &instructionsText());  // built once
  // The loop below collects a line only when it meets its newline, so without a final newline the
  // last line would escape every later check.
  ASSERT_EQ(text.back(), '\n');
  std::size_t start = 0, at = 0;
  std::vector<std::string> lines;
  while ((at = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), 80u) << line;
    // The range 32 to 126 also rules out tabs and carriage returns. Since every character is then
    // one byte, the size check above really counts columns.
    for (const char c : line) EXPECT_TRUE(c >= 32 && c < 127) << line;
  }
  std::size_t heading = 0;
  for (const char* name : {"CHOOSING A TOOL", "WHERE THINGS GO", "RUNS TAKE MINUTES", "BEFORE YOU GUESS, LOOK",
                           "SETTINGS WORTH KNOWING", "360 AND FISHEYE FOOTAGE", "LIDAR SCANS", "WHAT NOT TO DO"}) {
    // The search starts at the heading found before, so the headings must appear in this order,
    // each as a whole line. Moving a section in the text means moving its name in the list too.
    const auto found = std::find(lines.begin() + static_cast<long>(heading), lines.end(), name);
    ASSERT_NE(found, lines.end()) << name;
    heading = static_cast<std::size_t>(found - lines.begin());
  }
  // Every section in full: a guide, not a list of headings.
  EXPECT_GE(lines.size(), 270u);
  EXPECT_GE(text.size(), 16000u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{
                "Do not re-run a full build to change training settings - use quillane_train.",
                "Do not invent project paths - read them from a tool result.",
                "Do not start a second build while one is running.",
                "Do not claim a run finished until job_status says so."}));
}

// What the assistant is told about the background is what new projects and batch items do, and
// what such a scene looks like in other viewers.
TEST_F(McpServerTest, BackgroundAdviceMatchesTheDefault) {
  // Taken from a default-constructed TrainingSettings, so changing the default in code fails this
  // test until the three texts are updated.
  const std::string fallback = backgroundName(TrainingSettings{}.backgroundMode);
  const json tools = call("tools/list")["result"]["tools"];
  // The instructions as running text: line breaks and indents become single spaces.
  std::string spaced;
  // A phrase wrapped over two lines would not be found by a plain search. Here "a\n   b" turns
  // into "a b": the newline becomes a space and the spaces after it are dropped.
  for (char c : instructionsText()) {
    if (c == '\n') c = ' ';
    if (c == ' ' && !spaced.empty() && spaced.back() == ' ') continue;
    spaced += c;
  }
  // Indexes 0 and 3 rely on the tool order that the ToolTable test pins down.
  for (const auto& [where, text] :
       std::vector<std::pair<std::string, std::string>>{
           {"instructions", spaced},
           {"quillane_run", tools[0]["inputSchema"]["properties"]["background"]["description"]},
           {"quillane_create_batch", tools[3]["inputSchema"]["properties"]["background"]["description"]}}) {
    SCOPED_TRACE(where);
    EXPECT_NE(text.find(fallback + " (default"), std::string::npos) << text;
    // These two phrases would describe a different default. If black ever became the default, this
    // check would contradict the one above and would have to change with it.
    EXPECT_EQ(text.find("black (default"), std::string::npos);
    EXPECT_EQ(text.find("draws (default)"), std::string::npos);
    EXPECT_NE(text.find("empty band along the horizon"), std::string::npos);
  }
}

TEST_F(McpServerTest, LinesFramingAndDepth) {
  const std::string notJson = R"({"error":{"code":-32700,"message":"Not JSON"},"id":null,"jsonrpc":"2.0"})";
  const std::string invalid = R"({"error":{"code":-32600,"message":"Invalid request"},"id":null,"jsonrpc":"2.0"})";
  struct Case {
    std::string line;
    std::string reply;  // empty: nothing is sent
  };
  // Blank lines are ignored and whitespace after a message is accepted, but other trailing text is
  // not. In a batch each bad entry gets its own error, while an empty batch gets one bare error
  // object instead of an array. A batch of notifications gets no reply, and a mixed one answers
  // only the entries with an id. The 100000 nested arrays are well-formed JSON and still refused,
  // so nesting has a limit; the small nested id in the last case stays below it.
  const std::vector<Case> cases{
      {" \t ", ""},
      {"", ""},
      {R"({"id":"a","method":"ping"})" "\r\n \t", R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {"{", notJson},
      {R"({"id":1,"method":"ping"} x)", notJson},
      {"\"\xFF\"", notJson},
      {"[1,2]", "[" + invalid + "," + invalid + "]"},
      {"[]", invalid},
      {"[ ]", invalid},
      {R"([{"method":"ping"}])", ""},
      {R"([{"id":1,"method":"ping"},{"method":"ping"}])", R"([{"id":1,"jsonrpc":"2.0","result":{}}])"},
      {std::string(100000, '[') + std::string(100000, ']'), notJson},
      {R"({"id":[[[[1]]]],"method":"ping"})", R"({"id":[[[[1]]]],"jsonrpc":"2.0","result":{}})"},
  };
  for (const Case& c : cases) {
    // Cut to 40 bytes because one of the lines is 200000 bytes long and would flood a failure
    // message.
    SCOPED_TRACE(c.line.substr(0, 40));
    const json reply = server_.handleLine(c.line);
    // A null reply stands for silence and is compared as an empty string, since dump() would turn
    // it into the word null.
    EXPECT_EQ(reply.is_null() ? "" : reply.dump(), c.reply);
  }
}

// Whatever a client sends, the reply stays short, valid UTF-8, and the server reads on.
TEST_F(McpServerTest, HostileLines) {
  // A two-byte UTF-8 character, chosen so that a cut by byte count can land in the middle of it.
  const std::string accented = "\xC3\xA9";
  std::string longName = "a";
  for (int i = 0; i < 100; ++i) longName += accented;
  // The echoed name may hold 64 bytes. One "a" and 31 accented letters make 1 + 62 = 63 bytes; the
  // next letter would fill bytes 64 and 65, so the cut has to step back to 63 to keep the text
  // valid UTF-8.
  std::string cutName = "a";
  for (int i = 0; i < 31; ++i) cutName += accented;
  struct Case {
    std::string line;
    std::string message;
  };
  // The first line holds over 2 << 20 = 2097152 bytes, twice the permitted 1048576, and is refused
  // for its length. The second is within that limit, so it is parsed and only the echoed method
  // name is shortened.
  const std::vector<Case> cases{
      {R"({"id":1,"method":")" + std::string(2 << 20, 'x') + R"("})",
       "Not JSON: a request line may hold at most 1048576 bytes."},
      {R"({"id":1,"method":")" + std::string(100000, 'm') + R"("})",
       "Unknown method: " + std::string(64, 'm') + "..."},
      {R"({"id":1,"method":")" + longName + R"("})", "Unknown method: " + cutName + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    const std::string text = server_.replyText(c.line);
    ASSERT_FALSE(text.empty());
    EXPECT_LT(text.size(), 300u);
    // replyText returns the reply as it goes out, including the newline that ends it; handleLine
    // returns bare JSON.
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(json::parse(text)["error"]["message"], c.message);
  }
  // Tool names are shortened to the same 64 bytes as method names.
  EXPECT_EQ(error(std::string(1000, 'q'), json::object()), "Unknown tool: " + std::string(64, 'q') + "...");

  // A line without end is read only up to the limit; the line after it is served.
  std::istringstream input(std::string(3 << 20, '{') + "\n" + R"({"id":2,"method":"ping"})" + "\n" +
                           R"({"id":3,"method":"ping"})");
  std::vector<std::string> replies;
  std::string line;
  while (Server::readLine(input, line)) {
    // One byte beyond the limit may be returned, which is enough to tell an overlong line that was
    // cut from one that just fits.
    EXPECT_LE(line.size(), Server::kLongestLine + 1);
    replies.push_back(server_.replyText(line));
  }
  // Three lines must give exactly three replies. If the rest of the 3 MiB line were handed back in
  // pieces, there would be more. The last line has no newline and is still served.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(json::parse(replies[0])["error"]["code"], -32700);
  EXPECT_EQ(replies[1], R"({"id":2,"jsonrpc":"2.0","result":{}})" "\n");
  EXPECT_EQ(replies[2], R"({"id":3,"jsonrpc":"2.0","result":{}})" "\n");
}

TEST_F(McpServerTest, ToolTable) {
  const json tools = call("tools/list")["result"]["tools"];
  std::vector<std::string> names;
  for (const json& tool : tools) {
    names.push_back(tool["name"]);
    // "required" must be an array even for a tool that requires nothing; the last tool in the
    // table has an empty one.
    EXPECT_TRUE(tool["inputSchema"]["required"].is_array());
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
  }
  // The order matters as well as the names, because tests here pick schemas by index. A new tool
  // placed before the end shifts those indexes.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "quillane_run", "quillane_import", "quillane_train", "quillane_create_batch",
                       "quillane_batch", "quillane_job_status", "quillane_job_result",
                       "quillane_list_projects", "quillane_project_info", "quillane_capture_advice"}));
  EXPECT_EQ(tools[0]["inputSchema"]["required"], (json{"media", "out"}));
  EXPECT_EQ(tools[9]["inputSchema"]["required"], json::array());
  const json& run = tools[0]["inputSchema"]["properties"];
  const json& import = tools[1]["inputSchema"]["properties"];
  const json& train = tools[2]["inputSchema"]["properties"];
  const json& batch = tools[3]["inputSchema"]["properties"];
  EXPECT_EQ(run["technique"]["enum"], (json{"vanilla", "mcmc"}));
  // These settings affect how media is solved, so they are offered by the run and batch tools
  // only. Import and train start from a reconstruction that already exists.
  for (const char* solve : {"solver", "mapper", "dense_focus", "auto_mask", "lens_edges", "scan_training"}) {
    SCOPED_TRACE(solve);
    EXPECT_TRUE(run.contains(solve));
    EXPECT_TRUE(batch.contains(solve));
    EXPECT_FALSE(import.contains(solve));
    EXPECT_FALSE(train.contains(solve));
  }
  EXPECT_TRUE(train.contains("resume"));
  // The whole schema entry is compared as text, which also fixes the limits as the floating-point
  // numbers 2.0 and -2.0.
  EXPECT_EQ(run["exposure"].dump(),
            R"({"description":"Brighten or darken the exported scene, in stops (-2 to 2). Baked into scene.ply, scene.splat and scene.glb. Default 0.","maximum":2.0,"minimum":-2.0,"type":"number"})");
  EXPECT_EQ(run["texture_size"]["enum"], (json{2048, 4096, 8192}));
  EXPECT_EQ(run["textured_mesh"]["enum"].back(), "ultra");
  EXPECT_EQ(run["collider"]["enum"].back(), "high");
}

TEST_F(McpServerTest, ArgumentReaders) {
  struct IntCase {
    json value;
    std::optional<int> read;
  };
  // Strings give their leading integer, so " -12x" reads as -12 and "abc" as 0. Fractions are cut
  // toward zero: 15000.9 becomes 15000 and -3.7 becomes -3. 1e12 is held at the largest int,
  // 2147483647. Booleans, null and arrays count as not given.
  for (const IntCase& c : {IntCase{"15000", 15000}, IntCase{" -12x", -12}, IntCase{"abc", 0},
                           IntCase{15000.9, 15000}, IntCase{-3.7, -3}, IntCase{true, std::nullopt},
                           IntCase{nullptr, std::nullopt}, IntCase{json::array(), std::nullopt},
                           IntCase{1e12, 2147483647}}) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(intArg({{"iterations", c.value}}, "iterations"), c.read);
  }
  EXPECT_EQ(intArg(json::object(), "iterations"), std::nullopt);
  // A value of the wrong type and an empty string are both treated as absent. That is why an empty
  // project further down is answered with "project is required".
  EXPECT_EQ(stringArg({{"job", 5}}, "job"), std::nullopt);
  EXPECT_EQ(stringArg({{"job", ""}}, "job"), std::nullopt);

  // Must come before the pathArg calls, which expand "~" from HOME. Pointing it into the temporary
  // folder makes the result predictable on any machine.
  setenv("HOME", path("home").c_str(), 1);
  // The path is tidied as text: the doubled slash, the "a/.." pair and the trailing slash
  // disappear, and none of these folders has to exist. The next check shows that the root keeps
  // its only slash.
  EXPECT_EQ(pathArg({{"media", "~/clips//a/../b/"}}, "media"), path("home") + "/clips/b");
  EXPECT_EQ(pathArg({{"media", "/"}}, "media"), "/");
  EXPECT_EQ(error("quillane_project_info", {{"project", ""}}), "project is required");

  // Only a real JSON true adds the two aerial lines to the usual five; the string "true" counts as
  // not set.
  for (const auto& [arguments, lines] :
       std::vector<std::pair<json, std::size_t>>{{json::object(), 5},
                                                 {{{"aerial", false}}, 5},
                                                 {{{"aerial", "true"}}, 5},
                                                 {{{"aerial", true}}, 7}}) {
    SCOPED_TRACE(arguments.dump());
    EXPECT_EQ(tool("quillane_capture_advice", arguments)["advice"].size(), lines);
  }
  // The literal is split after \x93 because a hex escape takes in every hex digit that follows, so
  // the 8 and 0 of "80%" would be read as part of it.
  EXPECT_EQ(tool("quillane_capture_advice")["advice"][0], "Keep 60\xE2\x80\x93" "80% overlap between neighbouring views.");
}

TEST_F(McpServerTest, SettingsArguments) {
  struct Case {
    json arguments;
    std::string refusal;  // empty: accepted
  };
  // Words match in any letter case, as "DepMap" and "ULTRA" show. With both solver and mapper
  // wrong, solver is the one named, so the order of the checks is fixed. texture_size accepts
  // integers only, refusing even 4096.0, while exposure accepts whole and fractional numbers with
  // both ends of its range included. The last case passes because this parser ignores technique
  // and unknown keys.
  const std::vector<Case> cases{
      {{{"solver", "DepMap"}}, ""},
      {{{"solver", 1}}, R"(solver must be "colmap", "depmap" or "speedmap".)"},
      {{{"solver", "x"}, {"mapper", "y"}}, R"(solver must be "colmap", "depmap" or "speedmap".)"},
      {{{"mapper", "y"}}, R"(mapper must be "incremental" or "global".)"},
      {{{"depth_guidance", "true"}}, "depth_guidance must be true or false."},
      {{{"paced_growth", 1}}, "paced_growth must be true or false."},
      {{{"collider", "ultra"}}, R"(collider must be "off", "low", "medium" or "high".)"},
      {{{"textured_mesh", "ULTRA"}}, ""},
      {{{"textured_mesh", "huge"}}, R"(textured_mesh must be "off", "low", "medium", "high" or "ultra".)"},
      {{{"texture_size", 4096}}, ""},
      {{{"texture_size", 4096.0}}, "texture_size must be 2048, 4096 or 8192."},
      {{{"texture_size", "4096"}}, "texture_size must be 2048, 4096 or 8192."},
      {{{"exposure", 2}}, ""},
      {{{"exposure", -2.0}}, ""},
      {{{"exposure", 2.01}}, "exposure must be a number of stops from -2 to 2."},
      {{{"saturation", -100}}, ""},
      {{{"tint", "5"}}, "tint must be a number from -100 to 100."},
      {{{"focus", "near"}}, R"(focus must be "off", "tight", "medium" or "wide".)"},
      {{{"dense_focus", "Wide"}}, ""},
      {{{"background", "white"}}, R"(background must be "black", "random" or "sky".)"},
      {{{"scan_training", "mine"}}, R"(scan_training must be "yours" or "both".)"},
      {{{"match_photo", 3}}, R"(match_photo must be a photo's file name, or "average".)"},
      {{{"technique", 3}, {"no_such_setting", 1}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    // Stays empty when nothing is thrown, which is how the table marks accepted arguments.
    std::string refusal;
    try {
      parseSettingsArguments(c.arguments);
    } catch (const Failure& failure) {
      refusal = failure.message;
    }
    EXPECT_EQ(refusal, c.refusal);
  }
  EXPECT_EQ(techniqueArg({{"technique", 3}}), std::nullopt);
  EXPECT_EQ(techniqueArg({{"technique", "MCMC"}}), gs::Technique::MCMC);

  // "off" keeps the chosen detail, so switching back on restores it; "average" clears the photo.
  TrainingSettings training;
  // Set beforehand so that "average" has a photo name to clear.
  training.sceneMatchPhoto = "f00001.jpg";
  parseSettingsArguments({{"collider", "high"}}).applyToTraining(training);
  // Applied on top of the previous call, which shows that only the settings named in a call
  // change: the collider detail chosen above has to survive this one.
  parseSettingsArguments({{"collider", "off"}, {"match_photo", "AVERAGE"}, {"contrast", 12.5}})
      .applyToTraining(training);
  EXPECT_FALSE(training.exportCollider);
  EXPECT_EQ(training.colliderDetail, gs::MeshDetail::High);
  EXPECT_EQ(training.sceneMatchPhoto, "");
  EXPECT_EQ(training.sceneContrast, 12.5);
  // Only the word "average" is matched in any letter case. A file name keeps the case it was
  // given.
  parseSettingsArguments({{"match_photo", "F00012.JPG"}}).applyToTraining(training);
  EXPECT_EQ(training.sceneMatchPhoto, "F00012.JPG");
  SparseSettings sparse;
  parseSettingsArguments({{"solver", "speedmap"}, {"dense_focus", "tight"}}).applyToSparse(sparse);
  EXPECT_EQ(sparse.solver, SolverKind::Speedmap);
  // One argument fills two fields: any size turns the focus on, and the size itself is stored
  // separately.
  EXPECT_TRUE(sparse.denseFocus);
  EXPECT_EQ(sparse.denseFocusSize, gs::FocusSize::Tight);
}

TEST_F(McpServerTest, FileUris) {
  // Slashes stay, while the space, "#", "%" and both bytes of the accented letter are escaped one
  // byte at a time. "%" has to become %25 or the URI would not decode back to the same path.
  EXPECT_EQ(fileUri("/data/Scans/hall quillane/\xC3\xBC#%/output/training.log"),
            "file:///data/Scans/hall%20quillane/%C3%BC%23%25/output/training.log");
  // Backslashes become slashes, and a third slash goes before the drive letter. Reading such a URI
  // drops that slash again, as "D:/Scans" shows below.
  EXPECT_EQ(fileUri("D:\\Scans\\hall_quillane\\output\\training.log"),
            "file:///D:/Scans/hall_quillane/output/training.log");
  EXPECT_EQ(pathFromFileUri("file:///data/a%20b/%C3%BC"), "/data/a b/\xC3\xBC");
  EXPECT_EQ(pathFromFileUri("file:///D:/Scans"), "D:/Scans");
  // Text without the file scheme is taken as a path and returned unchanged.
  EXPECT_EQ(pathFromFileUri("/plain/path"), "/plain/path");
  // An escape must be two hex digits and must not give a zero byte, which would end the path early
  // in C file calls. "%4" and "%" break off too soon, and "%zz" and "%0g" are not hexadecimal.
  for (const char* refused : {"file:///etc/passwd%00/training.log", "file:///a%zz", "file:///a%4",
                              "file:///a%", "file:///a%0g"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(pathFromFileUri(refused), std::nullopt);
  }
}

// Only a project's own training report can be read, whatever the URI says.
TEST_F(McpServerTest, ResourcesListAndRead) {
  // The space in the name makes sure that escaping is exercised on the way out in the listing and
  // on the way back in when the URI is read.
  const std::string spaced = project("hall way");
  writeBytes(spaced + "/output/training.log", "held-out PSNR 20.0 SSIM 0.5\n");
  fs::create_directories(dir_ / "loose" / "output");
  file("loose/output/training.log", "not a project's");
  file("projects/other.txt");

  const json listed = call("resources/list", {{"folder", path("projects")}})["result"]["resources"];
  ASSERT_EQ(listed.size(), 1u);
  const std::string uri = listed[0]["uri"];
  EXPECT_EQ(uri, fileUri(spaced + "/output/training.log"));
  EXPECT_NE(uri.find("hall%20way"), std::string::npos);
  // The label uses the name of the project's folder, which can differ from the project's own name.
  EXPECT_EQ(listed[0]["name"], fs::path(spaced).filename().string() + " training log");
  EXPECT_EQ(listed[0]["mimeType"], "text/plain");
  // A client may name the folder as a path or as a file URI, with the same result. A folder that
  // does not exist gives an empty list, not an error.
  EXPECT_EQ(call("resources/list", {{"uri", fileUri(path("projects"))}})["result"]["resources"], listed);
  EXPECT_EQ(call("resources/list", {{"folder", path("nowhere")}})["result"]["resources"], json::array());

  const json read = call("resources/read", {{"uri", uri}})["result"]["contents"];
  EXPECT_EQ(read, json::array({{{"mimeType", "text/plain"},
                                {"text", "held-out PSNR 20.0 SSIM 0.5\n"},
                                {"uri", uri}}}));
  struct Case {
    json params;
    std::string message;
  };
  const std::string onlyLog = "Only training.log can be read.";
  const std::string onlyProject =
      "Only the training.log in the output folder of a Quillane project can be read.";
  // The file name is checked first, so /etc/passwd gets the training.log message. Only then is the
  // folder judged, and the ".." case shows that starting with a project's path is not enough if
  // the rest leads out of it. A bad escape is refused with the URI quoted back.
  for (const Case& c : {Case{json::object(), "uri is required"}, Case{{{"uri", 4}}, "uri is required"},
                        Case{{{"uri", fileUri(spaced + "/project.json")}}, onlyLog},
                        Case{{{"uri", "file:///etc/passwd"}}, onlyLog},
                        Case{{{"uri", fileUri(path("loose/output/training.log"))}}, onlyProject},
                        Case{{{"uri", fileUri(spaced + "/output/../../loose/output/training.log")}}, onlyProject},
                        Case{{{"uri", "file:///etc/passwd%00/training.log"}},
                             "The uri file:///etc/passwd%00/training.log holds a percent escape that "
                             "is not a byte of a path."}}) {
    SCOPED_TRACE(c.params.dump());
    const json reply = call("resources/read", c.params);
    EXPECT_EQ(reply["error"]["code"], -32602);
    EXPECT_EQ(reply["error"]["message"], c.message);
  }

  // The listing offers only what reading serves: no log outside a project, no link leaving one.
  EXPECT_EQ(call("resources/list", {{"folder", dir_.string()}})["result"]["resources"], listed);
  // A link named training.log inside a project that points elsewhere is not the report.
  fs::remove(spaced + "/output/training.log");
  // create_symlink fails if the name is taken, so the real log is removed first. The link's target
  // exists and can be read, so the refusal below comes from where it leads and not from a missing
  // file.
  fs::create_symlink(path("loose/output/training.log"), spaced + "/output/training.log");
  EXPECT_EQ(call("resources/read", {{"uri", uri}})["error"]["message"], onlyProject);
  EXPECT_EQ(call("resources/list", {{"folder", dir_.string()}})["result"]["resources"], json::array());
  // A project not trained yet says so, rather than that it is no project.
  fs::remove(spaced + "/output/training.log");
  EXPECT_EQ(call("resources/read", {{"uri", uri}})["error"]["message"],
            fs::path(spaced).filename().string() + " has no training.log yet " + kDash +
                " it is written when a training run of the project ends.");
}

TEST_F(McpServerTest, ResourceListingStopsAt200) {
  // An empty project.json object and an empty log are enough for a folder to be listed. 250 of
  // them go past the limit by 50, and the surplus is dropped without an error.
  for (int i = 0; i < 250; ++i) {
    file("many/p" + std::to_string(i) + "/project.json", "{}");
    file("many/p" + std::to_string(i) + "/output/training.log", "");
  }
  EXPECT_EQ(call("resources/list", {{"folder", path("many")}})["result"]["resources"].size(), 200u);
}

TEST_F(McpServerTest, ProjectListingAndInformation) {
  const std::string fresh = project("yard");
  const json info = tool("quillane_project_info", {{"project", fresh}});
  EXPECT_EQ(info["project"], fresh);
  EXPECT_EQ(info["name"], "yard_photos");
  EXPECT_EQ(info["frames"], 0);
  EXPECT_EQ(info["has_reconstruction"], false);
  EXPECT_EQ(info["registered_images"], 0);
  EXPECT_EQ(info["technique"], "vanilla");
  EXPECT_EQ(info["inputs"], (json::array({{{"kind", "Image folder"}, {"path", path("yard_photos")}}})));
  // An exact count, so adding or removing a reported setting has to be reflected here.
  EXPECT_EQ(info["settings"].size(), 22u);
  // Values that do not exist yet are left out of the answer altogether, not sent as null or zero.
  for (const char* absent : {"ply", "splats", "checkpoint", "training_log", "psnr", "scan", "speedmap"})
    EXPECT_FALSE(info.contains(absent)) << absent;

  // Outputs, a report with two held-out lines, a file that is no checkpoint, a look and a mesh.
  Project edited = loadProject(fresh);
  // save() takes no path, so the project has to know its folder before it is called.
  edited.folder = fresh;
  edited.training.exportTexturedMesh = true;
  edited.training.texturedMeshDetail = gs::MeshDetail::High;
  edited.training.textureSize = 8192;
  edited.training.sceneExposure = 0.5;
  edited.save();
  writeBytes(fresh + "/output/training.log",
             "held-out PSNR 20.0 SSIM 0.5\nheld-out PSNR 27.5 SSIM 0.91 L1 0.02\nsteps 7000\n");
  writeBytes(fresh + "/output/checkpoint.vesk", "not a checkpoint");
  writeBytes(fresh + "/output/scene.ply", "ply\nformat binary_little_endian 1.0\nelement vertex 3\nend_header\n");
  const json after = tool("quillane_project_info", {{"project", fresh}});
  // The log holds two held-out lines and the last one counts: 27.5 and 0.91, not 20.0 and 0.5.
  EXPECT_EQ(after["psnr"], 27.5);
  EXPECT_EQ(after["ssim"], 0.91);
  EXPECT_EQ(after["ply"], fresh + "/output/scene.ply");
  // A file with the checkpoint's name is not enough; its content must be recognised before it is
  // reported.
  EXPECT_FALSE(after.contains("checkpoint"));
  EXPECT_EQ(after["settings"]["textured_mesh"], "high");
  EXPECT_EQ(after["settings"]["texture_size"], 8192);
  EXPECT_EQ(after["settings"]["exposure"], 0.5);
  // The exposure changed above is reported, while the untouched temperature stays out.
  EXPECT_FALSE(after["settings"].contains("temperature"));
  EXPECT_NE(error("quillane_project_info", {{"project", path("yard_photos")}}), "(no error)");

  // When the folder asked about is itself a project, it is the one listed.
  EXPECT_EQ(tool("quillane_list_projects", {{"folder", fresh}})["projects"][0]["project"], fresh);
  // Listing: project folders are not entered, hidden folders and the eighth level are skipped.
  fs::create_directories(fs::path(fresh) / "inner");
  // A copy of a valid project.json, here and in the two places below, so that only the location
  // can keep these folders out of the listing.
  writeBytes(fresh + "/inner/project.json", readBytes(fresh + "/project.json"));
  fs::path deep = dir_ / "projects" / "a/b/c/d/e/f/g/h";  // the eighth level
  fs::create_directories(deep);
  writeBytes(utf8FromPath(deep / "project.json"), readBytes(fresh + "/project.json"));
  fs::create_directories(dir_ / "projects" / ".hidden");
  writeBytes(path("projects/.hidden/project.json"), readBytes(fresh + "/project.json"));
  const json listing = tool("quillane_list_projects", {{"folder", path("projects")}});
  // Of the four folders that now hold a project.json, only the real project is left.
  ASSERT_EQ(listing["projects"].size(), 1u);
  EXPECT_EQ(listing["projects"][0]["project"], fresh);
  EXPECT_EQ(error("quillane_list_projects", {{"folder", path("nowhere")}}), "No such folder: " + path("nowhere"));
  EXPECT_EQ(error("quillane_list_projects", json::object()), "folder is required");
}

// A project.json that is a FIFO is refused at once, so the server reads on and answers a ping;
// a damaged one is named in the project tools' own words.
TEST_F(McpServerTest, AProjectFileThatIsAFifoOrDamagedGetsASentence) {
  const std::string piped = folder("piped");
  const testsupport::Fifo fifo(piped + "/project.json");
  std::string info, pong;
  // Opening a FIFO for reading normally blocks until something opens it for writing, and here
  // nothing does. The body finishes only if the server looks at the file type before it opens the
  // file.
  EXPECT_TRUE(fifo.endsWithoutAWriter([&] {
    info = error("quillane_project_info", {{"project", piped}});
    pong = server_.handle({{"id", 8}, {"method", "ping"}}).dump();
  }));
  EXPECT_EQ(info, "project.json in " + piped + " could not be read: it is not a regular file.");
  EXPECT_EQ(pong, R"({"id":8,"jsonrpc":"2.0","result":{}})");

  const std::string damaged = project("damaged");
  // 9e999 is valid JSON syntax but too large for a double, so the parser reports a range problem,
  // not a syntax error. Both tools must turn it into the same sentence.
  writeBytes(damaged + "/project.json", R"({"training": {"iterations": 9e999}})");
  for (const char* name : {"quillane_project_info", "quillane_train"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error(name, {{"project", damaged}}),
              "project.json in " + damaged + " is damaged: a number in it is out of range.");
  }
}

// A two-frame 16 x 16 clip in the plain YUV4MPEG2 form, which the video probe reads whatever the
// extension says.
std::string tinyClip() {
  // With 4:2:0 colour a frame needs 16 x 16 = 256 brightness bytes and two planes of 64, so 384 in
  // all. The value 0x80 fills it with mid grey.
  const std::string frame = "FRAME\n" + std::string(16 * 16 * 3 / 2, '\x80');
  return "YUV4MPEG2 W16 H16 F10:1 Ip A1:1 C420jpeg\n" + frame + frame;
}

TEST_F(McpServerTest, ComposingABatch) {
  // Folders "a" and "b" become one item each. A name that ends in "_quillane" is skipped, but a
  // folder called just "_quillane" is kept. The hidden folder is skipped, and the photo under
  // "deeper" lies too far down to be found.
  for (const char* photo : {"caps/b/1.jpg", "caps/a/1.jpg", "caps/c_quillane/1.jpg", "caps/.hidden/1.jpg",
                            "caps/_quillane/1.jpg", "caps/mixed/1.jpg", "caps/deeper/inner/more/1.jpg"})
    file(photo);
  // A folder of clips alone gives one item per clip, whereas "mixed", with a photo and a clip,
  // becomes a single item.
  for (const char* clip : {"caps/mixed/v.mp4", "caps/clips/z.mp4", "caps/clips/m.mov", "caps/clips/a.mp4"})
    file(clip, tinyClip());
  // Damaged footage is left out and named, as the run tool would refuse it.
  for (const char* damaged : {"caps/damaged/cut.mp4", "caps/half/1.jpg", "caps/half/cut.mov"})
    file(damaged, "not a video");
  reconstruction("caps/solved");
  const std::string out = path("out/batch");
  // The 0 iterations are not refused but raised to 1, as the loop over the items checks.
  const json made = tool("quillane_create_batch", {{"folder", path("caps")},
                                                   {"destination", out},
                                                   {"iterations", 0},
                                                   {"technique", "mcmc"},
                                                   {"collider", "low"}});
  ASSERT_FALSE(made.contains("error")) << made;
  EXPECT_EQ(made["batch"], out + "/batch.json");
  // The eight are "_quillane", "a", "b", three clips, "mixed" and "solved". They follow the order
  // of the folder names, so the clips of "clips" stand between "b" and "mixed", sorted among
  // themselves.
  EXPECT_EQ(made["projects"], 8);
  std::vector<std::string> names;
  for (const json& item : made["items"]) {
    names.push_back(item["name"]);
    EXPECT_EQ(item["iterations"], 1);
    EXPECT_EQ(item["technique"], "mcmc");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"_quillane", "a", "b", "a.mp4", "m.mov", "z.mp4",
                                             "mixed", "solved"}));
  // A damaged clip in a folder of clips is named by its own path. In "half" the photo beside it is
  // fine, yet the whole folder is left out, so the path names the folder and the problem names the
  // clip.
  EXPECT_EQ(made["left_out"],
            (json::array({{{"path", path("caps/damaged/cut.mp4")},
                           {"problem", "Could not read video metadata from " + path("caps/damaged/cut.mp4") + "."}},
                          {{"path", path("caps/half")},
                           {"problem", "Could not read video metadata from " + path("caps/half/cut.mov") + "."}}})));
  EXPECT_EQ(made["items"][7]["kind"], "reconstruction " + kDash + " trains only");
  EXPECT_EQ(made["items"][1]["kind"], "Image folder");

  BatchQueue queue;
  // Reads the written file back, which checks that the settings arguments reached the stored items
  // and not just the reply.
  queue.read(out);
  ASSERT_EQ(queue.items.size(), 8u);
  EXPECT_TRUE(queue.items[0].training.exportCollider);
  EXPECT_EQ(queue.items[0].training.colliderDetail, gs::MeshDetail::Low);

  // A folder that holds a capture itself is the one item; a second call replaces the file.
  const json single = tool("quillane_create_batch", {{"folder", path("caps/mixed")}, {"destination", out}});
  EXPECT_EQ(single["projects"], 1);
  EXPECT_EQ(single["items"][0]["iterations"], TrainingSettings{}.iterations);
  EXPECT_FALSE(single.contains("left_out"));
  // The same queue object is used again, so reading must replace the eight items it held and not
  // add to them.
  queue.read(out);
  EXPECT_EQ(queue.items.size(), 1u);

  // The search covers the folder and those directly inside it. The only photo here is two levels
  // down, in "inner/more".
  EXPECT_EQ(error("quillane_create_batch", {{"folder", path("caps/deeper")}, {"destination", out}}),
            "Nothing to queue in " + path("caps/deeper") + " " + kDash +
                " no images, video or reconstruction in it or the folders inside it.");
  EXPECT_EQ(error("quillane_create_batch", {{"folder", path("caps/damaged")}, {"destination", path("kept")}}),
            "Nothing to queue in " + path("caps/damaged") + ": Could not read video metadata from " +
                path("caps/damaged/cut.mp4") + ".");
  // A refused batch must not create its destination. The same is checked below for a settings
  // argument out of range.
  EXPECT_FALSE(fs::exists(dir_ / "kept"));
  EXPECT_EQ(error("quillane_create_batch", {{"folder", path("none")}, {"destination", out}}),
            "No such folder: " + path("none"));
  EXPECT_EQ(error("quillane_create_batch", {{"folder", path("caps")}}), "destination is required");
  EXPECT_EQ(error("quillane_create_batch",
                  {{"folder", path("caps")}, {"destination", path("untouched")}, {"exposure", 9}}),
            "exposure must be a number of stops from -2 to 2.");
  EXPECT_FALSE(fs::exists(dir_ / "untouched"));
  // A destination that cannot hold a batch.json is an error, never a success.
  const std::string blocked = file("blocked");
  // The destination is an ordinary file, so no batch.json can be created inside it. Only part of
  // the message is compared, which leaves room for a reason after it.
  EXPECT_NE(error("quillane_create_batch", {{"folder", path("caps")}, {"destination", blocked}}).find(
                "Could not write " + blocked + "/batch.json"),
            std::string::npos);
}

// Refusals a building tool gives before any job starts; none leaves a project folder behind.
TEST_F(McpServerTest, BuildingToolRefusals) {
  const std::string solved = reconstruction("solved");
  const std::string out = path("out");
  const std::string fresh = project("plain");
  const std::string photos = folder("photos");
  file("photos/a.jpg");
  const std::string empty = folder("empty");
  struct Case {
    std::string tool;
    json arguments;
    std::string message;
  };
  // The second case has both a wrong solver and missing media and expects the solver message, so
  // settings are checked before the disk. A reconstruction given as media and a project given for
  // import are each pointed to the right tool. A job given as the number 5 counts as absent, the
  // same as no job at all.
  const std::vector<Case> cases{
      {"quillane_run", {{"out", out}}, "media is required"},
      {"quillane_run", {{"media", path("missing")}, {"out", out}, {"solver", "x"}},
       R"(solver must be "colmap", "depmap" or "speedmap".)"},
      {"quillane_run", {{"media", path("missing")}, {"out", out}}, "No such file or folder: " + path("missing")},
      {"quillane_run", {{"media", solved}, {"out", out}},
       solved + " holds a COLMAP reconstruction " + kDash + " use quillane_import for it."},
      {"quillane_run", {{"media", empty}, {"out", out}},
       empty + " is not a folder of images or videos, or a video Quillane reads."},
      {"quillane_run", {{"media", photos}, {"out", out}, {"technique", "fast"}},
       R"(technique must be "vanilla" or "mcmc".)"},
      {"quillane_import", {{"reconstruction", path("missing")}, {"out", out}}, "No such folder: " + path("missing")},
      {"quillane_import", {{"reconstruction", fresh}, {"out", out}},
       fresh + " is already a Quillane project " + kDash + " call quillane_train on it instead."},
      {"quillane_import", {{"reconstruction", photos}, {"out", out}},
       "No COLMAP model in " + photos + " " + kDash + " expected cameras.bin in sparse/0 or beside it."},
      {"quillane_import", {{"reconstruction", solved + "/sparse/0"}, {"out", out}},
       "Found a model in " + solved + "/sparse/0 but no images/ beside it. Pass the folder holding "
       "both images/ and the sparse model, not the model folder itself."},
      {"quillane_train", {{"project", photos}},
       photos + " is not a Quillane project " + kDash + " no project.json. Use quillane_run to "
       "build one from media, or quillane_import for a reconstruction solved elsewhere."},
      {"quillane_train", {{"project", fresh}}, "plain_photos has no reconstruction to train from."},
      {"quillane_batch", {{"batch", photos}}, "No batch.json in " + photos},
      {"quillane_job_status", {{"job", 5}}, "job is required"},
      {"quillane_job_result", json::object(), "job is required"},
      {"quillane_job_status", {{"job", "job-00000000"}},
       "No job job-00000000. Jobs live only as long as this server, so one started by an earlier "
       "session is gone."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    EXPECT_EQ(error(c.tool, c.arguments), c.message);
  }
  // Checked after the whole loop because every run and import case shares this output folder, and
  // a single one creating it would fail here.
  EXPECT_FALSE(fs::exists(dir_ / "out"));

  // Resuming needs a checkpoint; the settings of a refused call are not saved.
  const std::string trained = folder("trained");
  // An imported reconstruction can be trained but has no checkpoint yet, so the call below gets
  // past the reconstruction check and fails on resume alone.
  Project imported = importDataset(solved, trained);
  EXPECT_EQ(error("quillane_train", {{"project", imported.folder}, {"resume", true}, {"iterations", 99}}),
            imported.name + " has no checkpoint to resume from; train without resume.");
  // Loaded from disk again, since the copy in memory could not show whether the refused call had
  // saved its 99 iterations.
  EXPECT_NE(loadProject(imported.folder).training.iterations, 99);
}

}  // namespace
}  // namespace vesk
