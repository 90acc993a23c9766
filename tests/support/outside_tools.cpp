/*
 * Checks written files with programs outside this code base by running small Node and Python
 * scripts and reading what they print. Each script is saved in the caller's scratch folder, run
 * with the file's path as an argument, and its output collected line by line. The glTF and OBJ
 * checks first look for their npm package and then rely on a marker line printed at the end of the
 * script, so that a script that dies halfway is not mistaken for a good result.
 */
#include "tests/support/outside_tools.h"

#include "core/child_process.h"
#include "tests/support/temp_folder.h"

#include <cstdio>

#include <filesystem>

namespace vesk::testsupport {
namespace {

namespace fs = std::filesystem;

// Two levels above the test data: /r/tests/data leads to /r/.cache/npm/node_modules.
fs::path nodeModules() { return fs::path(VESK_TEST_DATA_DIR).parent_path().parent_path() / ".cache/npm/node_modules"; }

int runNode(const std::string& script, const std::string& file, const std::string& scratchFolder,
            std::vector<std::string>& lines, std::string& error) {
  const std::string scriptPath = (fs::path(scratchFolder) / "outside_tool.js").string();
  writeBytes(scriptPath, script);
  ProcessOptions options;
  // The script lies in the scratch folder, from where require would not find the packages by
  // itself.
  options.environment["NODE_PATH"] = nodeModules().string();
  const ProcessResult result =
      runProcess("node", {scriptPath, file}, [&](const std::string& l) { lines.push_back(l); }, options);
  error = result.error;
  return result.exitCode;
}

}  // namespace

std::vector<std::string> gltfValidatorErrors(const std::string& file, const std::string& scratchFolder) {
  if (!fs::exists(nodeModules() / "gltf-validator")) return {"gltf-validator is not installed"};
  std::vector<std::string> lines;
  std::string error;
  const int code = runNode(
      "const v = require('gltf-validator');\n"
      "const data = new Uint8Array(require('fs').readFileSync(process.argv[2]));\n"
      "v.validateBytes(data).then(r => {\n"
      "  for (const m of r.issues.messages) if (m.severity === 0) console.log('error ' + m.code + ' ' + m.pointer + ' ' + m.message);\n"
      "  console.log('checked ' + r.issues.numErrors);\n"
      "}, e => console.log('error ' + e));\n",
      file, scratchFolder, lines, error);
  std::vector<std::string> errors;
  bool checked = false;
  for (const std::string& l : lines) {
    if (l.rfind("error", 0) == 0) errors.push_back(l);
    // This line comes last and carries the error count, so an empty result needs both a complete
    // run and a count of zero.
    if (l == "checked 0") checked = true;
  }
  if (!checked || code != 0) errors.push_back("the validator did not finish cleanly: " + error);
  return errors;
}

ObjCounts objParserCounts(const std::string& file, const std::string& scratchFolder) {
  ObjCounts counts;
  if (!fs::exists(nodeModules() / "obj-file-parser")) {
    counts.error = "obj-file-parser is not installed";
    return counts;
  }
  std::vector<std::string> lines;
  std::string error;
  const int code = runNode(
      "const P = require('obj-file-parser');\n"
      "const text = require('fs').readFileSync(process.argv[2], 'utf8');\n"
      "const r = new P(text).parse();\n"
      "let v = 0, f = 0;\n"
      "for (const m of r.models) { v += m.vertices.length; f += m.faces.length; }\n"
      "console.log('counts ' + v + ' ' + f);\n",
      file, scratchFolder, lines, error);
  for (const std::string& l : lines)
    if (l.rfind("counts ", 0) == 0) std::sscanf(l.c_str(), "counts %ld %ld", &counts.vertices, &counts.faces);
  // The count starts at -1 and stays there when no counts line arrives, which catches a script
  // that exits with 0 but printed nothing. An OBJ file without vertices gives 0 and passes.
  if (code != 0 || counts.vertices < 0) counts.error = "the parser did not finish cleanly: " + error;
  return counts;
}

int runPython(const std::string& script, const std::vector<std::string>& arguments, std::vector<std::string>& lines,
              const std::string& scratchFolder) {
  const std::string scriptPath = (fs::path(scratchFolder) / "outside_tool.py").string();
  writeBytes(scriptPath, script);
  std::vector<std::string> all{scriptPath};
  all.insert(all.end(), arguments.begin(), arguments.end());
  // The absolute path keeps another python3 earlier on PATH from being picked.
  const ProcessResult result = runProcess("/usr/bin/python3", all, [&](const std::string& l) { lines.push_back(l); });
  return result.exitCode;
}

}  // namespace vesk::testsupport
