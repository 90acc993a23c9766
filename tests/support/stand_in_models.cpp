#include "tests/support/stand_in_models.h"

#include "core/app_folders.h"
#include "core/child_process.h"
#include "depth/ort_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

namespace vesk::testsupport {

namespace {

namespace fs = std::filesystem;

// The model maker, run with Debian's python3-onnx (opset 17).
constexpr const char* kScript = R"PY(
# Stand-in models with the real models' input and output names and shapes.
#   depth <out> [focal] [variant]: depth from the blue channel as inverse depth (z = 255 / blue),
#     points on a pinhole of the given canvas-relative focal, normal (R/127.5-1, G/127.5-1, 1),
#     valid where blue >= 1. Variants: ok, inf (z = 255 / blue unguarded), nomask, wrongsize,
#     wronginput.
#   person <out>: a person where red stands out: (R - (G + B) / 2) / 128.
import sys
import numpy as np
import onnx
from onnx import helper, TensorProto, numpy_helper

W, H = 924, 616
A = 0.8311498070063092
B = 0.5537997088936947


def const(name, array):
    return numpy_helper.from_array(np.asarray(array, dtype=np.float32), name)


def ints(name, values):
    return numpy_helper.from_array(np.asarray(values, dtype=np.int64), name)


def channel(nodes, index, out, source="image"):
    nodes.append(helper.make_node("Slice", [source, "c%d_s" % index, "c%d_e" % index, "axis1"], [out]))


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def depth(path, focal, variant):
    h_in, w_in = (H, W) if variant != "wronginput" else (308, 462)
    inits = [ints("axis1", [1]), const("k255", 255.0), const("half", 0.5), const("one", 1.0),
             const("k127", 127.5), const("zero", 0.0), const("inv_f", 1.0 / focal)]
    for c in range(3):
        inits += [ints("c%d_s" % c, [c]), ints("c%d_e" % c, [c + 1])]
    xs = np.arange(W, dtype=np.float64)
    ys = np.arange(H, dtype=np.float64)
    u = np.tile(2 * A * xs / 923 - A, (H, 1)).reshape(1, 1, H, W)
    v = np.tile((2 * B * ys / 615 - B)[:, None], (1, W)).reshape(1, 1, H, W)
    inits += [const("u", u), const("v", v)]
    nodes = []
    for c, name in enumerate(["r", "g", "b"]):
        channel(nodes, c, name)
    if variant == "inf":
        nodes.append(helper.make_node("Div", ["k255", "b"], ["z"]))
    else:
        nodes.append(helper.make_node("Max", ["b", "half"], ["bsafe"]))
        nodes.append(helper.make_node("Div", ["k255", "bsafe"], ["z"]))
    nodes.append(helper.make_node("Mul", ["z", "inv_f"], ["zf"]))
    nodes.append(helper.make_node("Mul", ["u", "zf"], ["px"]))
    nodes.append(helper.make_node("Mul", ["v", "zf"], ["py"]))
    nodes.append(helper.make_node("Concat", ["px", "py", "z"], ["p4"], axis=1))
    nodes.append(helper.make_node("Transpose", ["p4"], ["points_t"], perm=[0, 2, 3, 1]))
    inits.append(ints("shape3", [H, W, 3]))
    inits.append(ints("shape1", [H, W] if variant != "wrongsize" else [H, W - 1]))
    nodes.append(helper.make_node("Reshape", ["points_t", "shape3"], ["points"]))
    nodes.append(helper.make_node("Div", ["r", "k127"], ["r1"]))
    nodes.append(helper.make_node("Sub", ["r1", "one"], ["nx"]))
    nodes.append(helper.make_node("Div", ["g", "k127"], ["g1"]))
    nodes.append(helper.make_node("Sub", ["g1", "one"], ["ny"]))
    nodes.append(helper.make_node("Mul", ["ny", "zero"], ["ny0"]))
    nodes.append(helper.make_node("Add", ["ny0", "one"], ["nz"]))
    nodes.append(helper.make_node("Concat", ["nx", "ny", "nz"], ["n4"], axis=1))
    nodes.append(helper.make_node("Transpose", ["n4"], ["normal_t"], perm=[0, 2, 3, 1]))
    nodes.append(helper.make_node("Reshape", ["normal_t", "shape3"], ["normal"]))
    nodes.append(helper.make_node("GreaterOrEqual", ["b", "one"], ["valid"]))
    nodes.append(helper.make_node("Cast", ["valid"], ["mask_f"], to=TensorProto.FLOAT))
    if variant == "wrongsize":
        inits += [ints("sl_s", [0]), ints("sl_e", [W - 1]), ints("axis3", [3])]
        nodes.append(helper.make_node("Slice", ["mask_f", "sl_s", "sl_e", "axis3"], ["mask_cut"]))
        nodes.append(helper.make_node("Reshape", ["mask_cut", "shape1"], ["mask"]))
    else:
        nodes.append(helper.make_node("Reshape", ["mask_f", "shape1"], ["mask"]))
    mask_name = "mask" if variant != "nomask" else "valid_pixels"
    if variant == "nomask":
        nodes.append(helper.make_node("Identity", ["mask"], [mask_name]))
    outputs = [helper.make_tensor_value_info("points", TensorProto.FLOAT, [H, W, 3]),
               helper.make_tensor_value_info("normal", TensorProto.FLOAT, [H, W, 3]),
               helper.make_tensor_value_info(mask_name, TensorProto.FLOAT,
                                             [H, W - 1] if variant == "wrongsize" else [H, W])]
    inputs = [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, h_in, w_in])]
    if variant == "wronginput":
        # The real canvas no longer fits the fixed constants: keep the graph valid at this size.
        u2 = np.zeros((1, 1, h_in, w_in)); inits = [i for i in inits if i.name not in ("u", "v")]
        inits += [const("u", u2), const("v", u2)]
    save(helper.make_graph(nodes, "depth", inputs, outputs, inits), path)


def person(path):
    inits = [ints("axis1", [1]), const("half", 0.5), const("k128", 128.0)]
    for c in range(3):
        inits += [ints("c%d_s" % c, [c]), ints("c%d_e" % c, [c + 1])]
    nodes = []
    for c, name in enumerate(["r", "g", "b"]):
        channel(nodes, c, name, "input")
    nodes.append(helper.make_node("Add", ["g", "b"], ["gb"]))
    nodes.append(helper.make_node("Mul", ["gb", "half"], ["gbh"]))
    nodes.append(helper.make_node("Sub", ["r", "gbh"], ["diff"]))
    nodes.append(helper.make_node("Div", ["diff", "k128"], ["out"]))
    inputs = [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 512, 512])]
    outputs = [helper.make_tensor_value_info("out", TensorProto.FLOAT, [1, 1, 512, 512])]
    save(helper.make_graph(nodes, "person", inputs, outputs, inits), path)


if __name__ == "__main__":
    if sys.argv[1] == "depth":
        depth(sys.argv[2], float(sys.argv[3]) if len(sys.argv) > 3 else 1.0,
              sys.argv[4] if len(sys.argv) > 4 else "ok")
    else:
        person(sys.argv[2])
)PY";

// Never destroyed: the exit handler that removes it runs after static destructors.
const fs::path& cacheFolder() {
  static const fs::path* folder = [] {
    auto* made = new fs::path(fs::path(temporaryDir()) /
                              ("vesk_stand_in_models-" + std::to_string(::getpid())));
    fs::create_directories(*made);
    std::ofstream(*made / "stand_in_models.py") << kScript;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(cacheFolder(), ignored);
    });
    return made;
  }();
  return *folder;
}

std::string makeModel(const std::vector<std::string>& arguments, const std::string& fileName) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const fs::path file = cacheFolder() / fileName;
  if (fs::is_regular_file(file)) return file.string();
  // stand_in_models.py <kind> <out> [arguments...]
  std::vector<std::string> ordered{(cacheFolder() / "stand_in_models.py").string(), arguments[0],
                                   file.string()};
  ordered.insert(ordered.end(), arguments.begin() + 1, arguments.end());
  std::vector<std::string> lines;
  const ProcessResult result = runProcess("/usr/bin/python3", ordered,
                                          [&](const std::string& line) { lines.push_back(line); });
  if (result.exitCode != 0 || !fs::is_regular_file(file)) {
    std::string text = "The stand-in model " + fileName + " could not be made:";
    for (const std::string& line : lines) text += "\n" + line;
    throw std::runtime_error(text);
  }
  return file.string();
}

}  // namespace

std::string standInDepthModel(double focal, const std::string& variant) {
  const std::string focalText = std::to_string(focal);
  return makeModel({"depth", focalText, variant}, "depth-" + variant + "-" + focalText + ".onnx");
}

std::string standInPersonModel() { return makeModel({"person"}, "person.onnx"); }

void useStandInTools(const std::string& toolsFolder, const StandInModels& models) {
  const fs::path depthFolder = fs::path(toolsFolder) / "depth";
  fs::create_directories(depthFolder);
  // The build places ONNX Runtime beside the test programs; the tools folder links to it.
  const fs::path runtime = fs::path(executableDir()) / "tools" / "depth" / "libonnxruntime.so";
  std::error_code ignored;
  fs::remove(depthFolder / "libonnxruntime.so", ignored);
  fs::create_symlink(runtime, depthFolder / "libonnxruntime.so");
  for (const char* name : {"moge2_vits_normal.onnx", "deeplabv3_mobilenet_v3_person.onnx"})
    fs::remove(depthFolder / name, ignored);
  if (models.depth)
    fs::copy_file(standInDepthModel(models.focal, models.depthVariant),
                  depthFolder / "moge2_vits_normal.onnx");
  if (models.person)
    fs::copy_file(standInPersonModel(), depthFolder / "deeplabv3_mobilenet_v3_person.onnx");
  depth::setToolsDir(toolsFolder);
}

void resetTools() {
  depth::setToolsDir({});
  depth::setGpuStandIn(std::nullopt);
}

}  // namespace vesk::testsupport
