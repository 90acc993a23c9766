// MCP request lines, as the server reads them from standard input, answered as it answers them.
#include "cli/mcp_server.h"
#include "fuzz/fuzz_support.h"
#include "platform/environment.h"

#include <string>

namespace {

// Preferences, logs and anything a tool writes stay in the scratch folder.
const bool kHome = (vesk::setEnvironmentValue("XDG_CONFIG_HOME", vesk::fuzz::scratch().string()),
                    vesk::setEnvironmentValue("HOME", vesk::fuzz::scratch().string()),
                    std::filesystem::current_path(vesk::fuzz::scratch()), true);

// One request per file, from the handshake to an unknown method whose params are an array. The
// batch request names an input that does not exist, relative to the scratch folder that kHome made
// the current one.
void writeSeeds(const std::filesystem::path& folder) {
  // This is a path inside the scratch folder of the process writing the seeds. That folder is
  // removed when it exits, so a later run asks for projects in a folder that is gone.
  const std::string projects = (vesk::fuzz::scratch() / "projects").string();
  const char* lines[][2] = {
      {"initialize", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
                     R"("capabilities":{},"clientInfo":{"name":"seed","version":"1"}}})"},
      {"initialized", R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {"ping", R"({"jsonrpc":"2.0","id":"a","method":"ping"})"},
      {"tools", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"},
      {"resources", R"({"jsonrpc":"2.0","id":3,"method":"resources/list","params":{}})"},
      {"advice", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"quillane_capture_advice",)"
                 R"("arguments":{"capture":"video"}}})"},
      {"status", R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"quillane_job_status",)"
                 R"("arguments":{"job_id":"job-00000000"}}})"},
      {"batch", R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"quillane_create_batch",)"
                R"("arguments":{"destination":"out","inputs":["nothing-here"]}}})"},
      {"unknown", R"({"jsonrpc":"2.0","id":7,"method":"nope","params":[1,2]})"},
  };
  for (const auto& [name, line] : lines) vesk::fuzz::writeFile(folder / name, std::string(line) + "\n");
  vesk::fuzz::writeFile(folder / "projects",
                        R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"quillane_list_projects",)"
                        R"("arguments":{"folder":")" + projects + "\"}}}\n");
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kHome;
  // A new server for each input, so no session or job carries over and a finding can be repeated
  // from its input alone.
  vesk::Server server(-1);  // no replies written; a started job is stopped when it goes
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  // At most 8 lines bound the time of one run. Because start may equal the size, a final newline
  // hands the server one more, empty line: after "ping\n" start is 5, the size, and the next
  // substr is "".
  for (int lines = 0; start <= text.size() && lines < 8; ++lines) {
    const std::size_t end = text.find('\n', start);
    // On the last line end is npos; the count is then far too large and substr cuts it to the rest
    // of the text.
    const nlohmann::json reply = server.handleLine(text.substr(start, end - start));
    // A reply can echo bytes that are not UTF-8, on which dump throws by default; replace
    // substitutes them instead. A null reply means there is nothing to send.
    if (!reply.is_null()) (void)reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return 0;
}
