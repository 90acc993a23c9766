#pragma once

#include "depth/preferred_adapter.h"

#include <onnxruntime_c_api.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// ONNX Runtime, loaded once per process from the installation's tools folder, and the small
// session layer that the depth model and the person model share.
namespace vesk::depth {

// The signature of ONNX Runtime's DirectML export: session options, device index.
using GpuProviderAppend = std::function<OrtStatus*(OrtSessionOptions* options, int deviceIndex)>;

struct OrtLibrary {
  const OrtApi* api = nullptr;     // API table of version 20; null when no library served it
  GpuProviderAppend appendGpu;     // the DirectML export; empty when the library lacks it
  std::string loadError;           // empty while api is set
  std::string path;                // the library that was loaded
};

// The process-wide library, loaded on the first call from tools/depth, then beside COLMAP
// (tools/colmap/bin); never unloaded.
OrtLibrary& ortLibrary();
const OrtApi* ortApi();
std::string ortLoadError();

// Loads the first of the candidates (absolute paths of regular files) that serves API version
// 20. A library that loads is kept loaded for the rest of the process.
OrtLibrary loadOrtLibrary(const std::vector<std::string>& candidates);
// The candidates under a tools folder, in the order they are tried.
std::vector<std::string> ortLibraryCandidates(const std::string& toolsFolder);

// The "tools" folder beside the running program, where ONNX Runtime and the models live.
std::string toolsDir();
// Points toolsDir elsewhere (empty: back to the program's own); for tests and embedders.
void setToolsDir(const std::string& folder);

// Throws std::runtime_error "<name>: <ONNX Runtime text>" for a failed status, releasing it.
void checkStatus(const OrtApi* api, OrtStatus* status, const std::string& name);
void checkDepmapStatus(const OrtApi* api, OrtStatus* status);

// A new session on the GPU when wanted and possible, else on the CPU; usesGpu tells which.
// A GPU session that cannot be made is silently made on the CPU instead.
OrtSession* createSession(OrtEnv* env, const std::string& modelPath, bool wantGpu,
                          bool& usesGpu, const std::string& name);
std::string sessionInputName(const OrtApi* api, OrtSession* session, std::size_t index,
                             const std::string& name);
std::string sessionOutputName(const OrtApi* api, OrtSession* session, std::size_t index,
                              const std::string& name);

// What a model object holds of ONNX Runtime, released memory description first, then the
// session, then the environment. Move-only.
class OrtModelHandles {
 public:
  OrtModelHandles() = default;
  // The environment (logging errors only, under logId) and the CPU memory description.
  OrtModelHandles(const char* logId, const std::string& name);
  OrtModelHandles(OrtModelHandles&& other) noexcept;
  OrtModelHandles& operator=(OrtModelHandles&& other) noexcept;
  OrtModelHandles(const OrtModelHandles&) = delete;
  OrtModelHandles& operator=(const OrtModelHandles&) = delete;
  ~OrtModelHandles();

  // Replaces the session: the old one is released before the new one is made.
  void openSession(const std::string& modelPath, bool wantGpu, const std::string& name);
  // Runs the session on one float tensor over data and returns the outputs in the order of
  // outputNames; a failure throws "<name>: <ONNX Runtime text>".
  std::vector<OrtValue*> run(float* data, std::size_t count, const std::vector<std::int64_t>& shape,
                             const std::string& inputName,
                             const std::vector<std::string>& outputNames,
                             const std::string& name) const;
  void release(std::vector<OrtValue*>& values) const;

  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  bool usesGpu = false;

 private:
  void reset();
};

// A float buffer aligned to 32 bytes, for model inputs.
class AlignedFloats {
 public:
  explicit AlignedFloats(std::size_t count);
  AlignedFloats(const AlignedFloats&) = delete;
  AlignedFloats& operator=(const AlignedFloats&) = delete;
  ~AlignedFloats();
  float* data() const { return data_; }
  std::size_t size() const { return count_; }

 private:
  float* data_ = nullptr;
  std::size_t count_ = 0;
};

// Fills a 3-plane canvas of width × height floats with the models' margin colour (124, 116, 104)
// and writes the picture's raw R, G, B values into it with its top left at (left, top).
void fillCanvas(float* canvas, int width, int height, const std::uint8_t* rgb, int pictureWidth,
                int pictureHeight, int left, int top);

// The index of the adapter whose LUID is the preferred one; 0 when there is none or no match.
int adapterIndexFor(const std::optional<std::array<std::uint8_t, 8>>& preferred,
                    const std::vector<std::array<std::uint8_t, 8>>& adapters);

// Test seam for machines without DirectML: a stand-in for the GPU export, so that a CPU
// session counts as a GPU one, and a hook run before every run of such a session (it may throw
// as a failing GPU would). Unset: the library's own export, no hook.
struct GpuStandIn {
  GpuProviderAppend append;
  std::function<void()> beforeRun;
};
void setGpuStandIn(std::optional<GpuStandIn> standIn);
// Runs the stand-in's hook, if any; the models call it before each run on the GPU.
void beforeGpuRun();

}  // namespace vesk::depth
