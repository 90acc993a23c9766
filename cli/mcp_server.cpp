/*
 * Carries JSON-RPC messages between standard input and the server's handlers. mainLoop reads a
 * line, handleLine turns it into a reply or null, and the reply is written before the next line is
 * read, so requests are answered in the order they came. Between them, handleLineText parses the
 * line and unpacks batches, and handle picks the handler by method name. Exceptions become error
 * replies as far inside as possible, where the request's id is still known. Null stands for "send
 * nothing" throughout.
 */
#include "cli/mcp_server.h"

#include "cli/instructions_text.h"
#include "gs/gpu/vulkan_context.h"
#include "pipeline/engine.h"
#include "pipeline/pipeline.h"
#include "platform/standard_streams.h"

#include <cstdio>
#include <istream>
#include <iostream>

namespace vesk {

namespace {

using json = nlohmann::json;

// Deeper JSON is refused before it is parsed: writing a reply walks it recursively.
constexpr int kMaxNesting = 64;

// Counts brackets outside strings without building anything. The 64th open level passes and the
// 65th is refused; the array around a batch counts as one. Mismatched brackets are left to the
// parser.
bool nestedTooDeep(const std::string& line) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string and brackets after it
        // are not counted as structure.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// A listed version is agreed to as asked. A missing, unlisted or non-string one gets the oldest of
// the list, and the client decides whether it can go on.
std::string protocolVersion(const json& params) {
  const auto found = params.find("protocolVersion");
  if (found != params.end() && found->is_string()) {
    const std::string asked = found->get<std::string>();
    for (const char* known : {"2024-11-05", "2025-03-26", "2025-06-18"})
      if (asked == known) return asked;
  }
  return "2024-11-05";
}

json textContent(const std::string& text) {
  return json::array({{{"text", text}, {"type", "text"}}});
}

}  // namespace

std::string echoed(const std::string& text) {
  constexpr std::size_t kLongest = 64;
  if (text.size() <= kLongest) return text;
  // text[cut] is the first byte dropped, and it exists because the text is longer than 64. If a
  // three-byte character fills bytes 63 to 65, byte 64 is a continuation, so the cut moves back to
  // 63 and the whole character goes.
  std::size_t cut = kLongest;
  // Back off continuation bytes so no character is split in two.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

void logLine(const std::string& text) {
  std::fprintf(stderr, "[quillane] %s\n", text.c_str());
  std::fflush(stderr);
}

// Members are destroyed in reverse order of declaration, so engine_ and pipeline_, declared after
// context_, are gone when this runs. Moving context_ below them would close the GPU context under
// live objects.
Server::SharedContext::~SharedContext() {
  if (context) gs::closeVulkanContext();
}

Server::Server(int replyChannel)
    : preferences_(Preferences::load()), log_(5000), replyChannel_(replyChannel) {
  log_.setConsoleEcho(true, 0);
}

// The job thread works on members that are destroyed right after this body, and a std::thread
// still joinable at its destruction ends the process, so the job is stopped first. After mainLoop
// this is the second call, so stopJob has to cope with no job running.
Server::~Server() {
  stopJob();
  batch_.stop.store(true);
}

int Server::mainLoop() {
  ignoreBrokenPipes();
  // Replies get standard output to themselves: anything else printed on it lands on stderr.
  int channel = divertStandardOutputToError();
  // If diverting failed, replies go to descriptor 1, the ordinary standard output.
  if (channel < 0) channel = 1;
  // Has to come before the first read from std::cin; its effect after input or output is up to the
  // implementation.
  std::ios::sync_with_stdio(false);
  Server server(channel);
  logLine("Quillane MCP server ready \xE2\x80\x94 " VESK_VERSION);
  std::string line;
  while (readLine(std::cin, line)) {
    const json reply = server.handleLine(line);
    if (reply.is_null()) continue;
    if (!server.writeMessage(reply)) {
      // Half a line would be glued to the next reply: the stream is lost, so the run ends.
      logLine("a reply could not be written; ending");
      break;
    }
  }
  logLine("client disconnected");
  server.stopJob();
  return 0;
}

json Server::resultReply(const json& id, json result) {
  return {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

json Server::errorReply(const json& id, int code, const std::string& message) {
  return {{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

// Takes single bytes from the buffer because std::getline would store a line of any length. "any"
// tells a last line without a line feed from the end of input: "abc" returns true, and the next
// call false.
bool Server::readLine(std::istream& in, std::string& line) {
  line.clear();
  std::streambuf* source = in.rdbuf();
  bool any = false;
  for (;;) {
    const int c = source->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      return any;
    }
    any = true;
    if (c == '\n') return true;
    // One byte over the limit is enough for handleLine to see that the line was too long. The rest
    // is read and dropped, so the next call starts at the next line.
    if (line.size() <= kLongestLine) line.push_back(static_cast<char>(c));
  }
}

// The default error handler would throw on invalid UTF-8. Line feeds inside strings are written as
// \n escapes, so the one added here is the only one and the message stays on one line.
std::string Server::serialize(const json& reply) {
  return reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

bool Server::writeMessage(const json& reply) {
  if (replyChannel_ < 0) return true;
  return writeToDescriptor(replyChannel_, serialize(reply));
}

std::string Server::replyText(const std::string& line) {
  const json reply = handleLine(line);
  return reply.is_null() ? std::string() : serialize(reply);
}

json Server::handleLine(const std::string& raw) {
  // Measured before trimming: what was cut off the end may not have been blanks.
  if (raw.size() > kLongestLine) {
    return errorReply(nullptr, -32700,
                      "Not JSON: a request line may hold at most " + std::to_string(kLongestLine) +
                          " bytes.");
  }
  // Catches what is thrown outside handle's own try block. The request's id is out of reach here,
  // so these replies carry null.
  try {
    return handleLineText(raw);
  } catch (const Failure& failure) {
    return errorReply(nullptr, -32603, failure.message);
  } catch (const std::exception& error) {
    return errorReply(nullptr, -32603, error.what());
  }
}

json Server::handleLineText(const std::string& raw) {
  std::string line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.pop_back();
  // A blank line is passed over without a reply.
  if (line.find_first_not_of(" \t") == std::string::npos) return nullptr;
  json value;
  try {
    if (nestedTooDeep(line)) return errorReply(nullptr, -32700, "Not JSON");
    value = json::parse(line);
  } catch (const std::exception&) {
    return errorReply(nullptr, -32700, "Not JSON");
  }
  if (!value.is_array()) return handle(value);
  if (value.empty()) return errorReply(nullptr, -32600, "Invalid request");
  json replies = json::array();
  // Elements run one after another, and notifications leave no entry. A batch of three with one
  // notification gets two replies; one of notifications only gets none, not an empty array. An
  // array inside the batch is refused by handle as no object.
  for (const json& element : value) {
    json reply = handle(element);
    if (!reply.is_null()) replies.push_back(std::move(reply));
  }
  if (replies.empty()) return nullptr;
  return replies;
}

json Server::handle(const json& request) {
  if (!request.is_object()) return errorReply(nullptr, -32600, "Invalid request");
  // Only a missing id makes a notification: a request whose id is null is still run and answered.
  const auto idMember = request.find("id");
  if (idMember == request.end()) return nullptr;  // a notification: nothing runs
  const json id = *idMember;
  const auto methodMember = request.find("method");
  if (methodMember == request.end() || !methodMember->is_string())
    return errorReply(id, -32600, "Invalid request");
  const std::string method = methodMember->get<std::string>();
  const auto paramsMember = request.find("params");
  // Params that are missing or not an object become an empty object, so the handlers can look
  // members up without testing the type.
  const json params =
      paramsMember != request.end() && paramsMember->is_object() ? *paramsMember : json::object();

  try {
    if (method == "initialize") {
      return resultReply(id, {{"capabilities", {{"resources", json::object()},
                                                {"tools", json::object()}}},
                              {"instructions", instructionsText()},
                              {"protocolVersion", protocolVersion(params)},
                              {"serverInfo", {{"name", "quillane"}, {"version", VESK_VERSION}}}});
    }
    if (method == "ping") return resultReply(id, json::object());
    if (method == "tools/list") return resultReply(id, {{"tools", toolList()}});
    if (method == "tools/call") {
      const auto name = params.find("name");
      const std::string tool = name != params.end() && name->is_string() ? name->get<std::string>() : "";
      const auto given = params.find("arguments");
      const json arguments = given != params.end() && given->is_object() ? *given : json::object();
      // A failing tool gives an ordinary result marked isError, not a JSON-RPC error, so its
      // message arrives where the tool's output is read. The dump is inside the try because it
      // throws on invalid UTF-8, which is then reported the same way.
      try {
        const json result = callTool(tool, arguments);
        return resultReply(id, {{"content", textContent(result.dump(2, ' ', false))}});
      } catch (const Failure& failure) {
        return resultReply(id, {{"content", textContent(failure.message)}, {"isError", true}});
      } catch (const std::exception& error) {
        return resultReply(id, {{"content", textContent(error.what())}, {"isError", true}});
      }
    }
    if (method == "resources/list") return resultReply(id, {{"resources", listResources(params)}});
    if (method == "resources/templates/list")
      return resultReply(id, {{"resourceTemplates", json::array()}});
    if (method == "resources/read") {
      // A Failure here means the uri cannot be served, so it is reported as invalid params. Other
      // exceptions go on to the outer handlers and come back as -32603.
      try {
        return resultReply(id, {{"contents", readResource(params)}});
      } catch (const Failure& failure) {
        return errorReply(id, -32602, failure.message);
      }
    }
    return errorReply(id, -32601, "Unknown method: " + echoed(method));
  } catch (const Failure& failure) {
    return errorReply(id, -32603, failure.message);
  } catch (const std::exception& error) {
    return errorReply(id, -32603, error.what());
  }
}

}  // namespace vesk
