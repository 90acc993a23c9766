#include "depth/ort_library.h"

#include "core/app_folders.h"
#include "core/text.h"
#include "platform/dynamic_library.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <cstdlib>
#include <new>
#include <utility>

namespace vesk::depth {

namespace {

constexpr std::uint32_t kApiVersion = 20;
// Reported for every way the search can fail: no file, a library that does not open, a missing
// export or an API version it does not serve.
constexpr const char* kNotFound = "ONNX Runtime was not found (tools/depth, or beside COLMAP)";

using DmlExport = OrtStatus* (*)(OrtSessionOptions*, int);
using ApiBaseExport = const OrtApiBase* (*)();

// Guards both slots below. All three are function-local statics, built on first use, so static
// initialisers in other files can already call in.
std::mutex& seamMutex() {
  static std::mutex mutex;
  return mutex;
}
std::string& toolsOverride() {
  static std::string folder;
  return folder;
}
std::optional<GpuStandIn>& standInSlot() {
  static std::optional<GpuStandIn> slot;
  return slot;
}

// The error_code overload makes a path that cannot be examined count as "no" instead of throwing.
bool isRegularFile(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(pathFromUtf8(path), ignored);
}

}  // namespace

std::vector<std::string> ortLibraryCandidates(const std::string& toolsFolder) {
  const std::filesystem::path tools = pathFromUtf8(toolsFolder);
  return {utf8FromPath(tools / "depth" / "libonnxruntime.so"),
          utf8FromPath(tools / "colmap" / "bin" / "libonnxruntime.so")};
}

// Goes through the candidates in order and passes over each one that fails a step, so a broken
// first copy does not hide a working second one. On success loadError stays empty; otherwise api
// stays null.
OrtLibrary loadOrtLibrary(const std::vector<std::string>& candidates) {
  OrtLibrary record;
  for (const std::string& candidate : candidates) {
    if (!isRegularFile(candidate)) continue;
    std::optional<DynamicLibrary> library = DynamicLibrary::open(candidate);
    if (!library) continue;
    const auto apiBase = reinterpret_cast<ApiBaseExport>(library->symbol("OrtGetApiBase"));
    const auto dml =
        reinterpret_cast<DmlExport>(library->symbol("OrtSessionOptionsAppendExecutionProvider_DML"));
    if (!apiBase) continue;
    const OrtApiBase* base = apiBase();
    const OrtApi* api = base ? base->GetApi(kApiVersion) : nullptr;
    // A library that loaded stays loaded: unloading ONNX Runtime is not safe.
    library->keepLoaded();
    // GetApi gives null for a version the library does not know. keepLoaded has already run by
    // then, so such a library stays in the process while the search goes on.
    if (!api) continue;
    record.api = api;
    if (dml) record.appendGpu = dml;
    record.path = candidate;
    return record;
  }
  record.loadError = kNotFound;
  return record;
}

OrtLibrary& ortLibrary() {
  // The static's initialisation lets one thread load while other first callers wait. The record is
  // never deleted, so it remains usable while other statics are being destroyed at exit.
  static OrtLibrary* record = new OrtLibrary(loadOrtLibrary(ortLibraryCandidates(toolsDir())));
  return *record;
}

const OrtApi* ortApi() { return ortLibrary().api; }

std::string ortLoadError() { return ortLibrary().loadError; }

std::string toolsDir() {
  {
    // The override is copied into the return value while the lock is still held, so a concurrent
    // setToolsDir cannot change the string midway.
    std::lock_guard lock(seamMutex());
    if (!toolsOverride().empty()) return toolsOverride();
  }
  return utf8FromPath(pathFromUtf8(executableDir()) / "tools");
}

void setToolsDir(const std::string& folder) {
  std::lock_guard lock(seamMutex());
  toolsOverride() = folder;
}

void checkStatus(const OrtApi* api, OrtStatus* status, const std::string& name) {
  if (!status) return;
  // The message belongs to the status, so it is copied before the status is released.
  const std::string text = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  throw std::runtime_error(name + ": " + text);
}

void checkDepmapStatus(const OrtApi* api, OrtStatus* status) { checkStatus(api, status, "Depmap"); }

// The position in the list is the device index: a match with the third entry gives 2. An empty
// list always gives 0.
int adapterIndexFor(const std::optional<std::array<std::uint8_t, 8>>& preferred,
                    const std::vector<std::array<std::uint8_t, 8>>& adapters) {
  if (!preferred) return 0;
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    if (adapters[i] == *preferred) return static_cast<int>(i);
  }
  return 0;
}

void setGpuStandIn(std::optional<GpuStandIn> standIn) {
  std::lock_guard lock(seamMutex());
  standInSlot() = std::move(standIn);
}

void beforeGpuRun() {
  std::function<void()> hook;
  {
    std::lock_guard lock(seamMutex());
    // The hook is copied under the lock and called after it is released. The mutex is not
    // recursive, so a hook that called setGpuStandIn would otherwise deadlock.
    if (standInSlot()) hook = standInSlot()->beforeRun;
  }
  if (hook) hook();
}

// Tries the GPU when asked and calls itself once with wantGpu false if that session cannot be
// created. The second call leaves usesGpu false, so it cannot recurse again.
OrtSession* createSession(OrtEnv* env, const std::string& modelPath, bool wantGpu,
                          bool& usesGpu, const std::string& name) {
  const OrtApi* api = ortApi();
  if (!api) throw std::runtime_error(name + " cannot run: " + ortLoadError() + ".");
  OrtSessionOptions* options = nullptr;
  checkStatus(api, api->CreateSessionOptions(&options), name);
  OrtStatus* ignored = api->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL);
  // A refused optimisation level is tolerated, but its status must still be freed.
  if (ignored) api->ReleaseStatus(ignored);
  usesGpu = false;

  GpuProviderAppend append = ortLibrary().appendGpu;
  {
    std::lock_guard lock(seamMutex());
    if (standInSlot()) append = standInSlot()->append;
  }
  if (wantGpu && append) {
    // DirectML requires memory patterns off and sequential execution, so both are set before the
    // provider is appended.
    for (OrtStatus* status :
         {api->DisableMemPattern(options), api->SetSessionExecutionMode(options, ORT_SEQUENTIAL)}) {
      if (status) api->ReleaseStatus(status);
    }
    // This platform has no adapter list to search: the GPU the engine uses is adapter 0.
    const int index = adapterIndexFor(preferredAdapter(), {});
    // A provider that refuses leaves usesGpu false, and the same options go on to make a CPU
    // session.
    if (OrtStatus* status = append(options, index)) {
      api->ReleaseStatus(status);
    } else {
      usesGpu = true;
    }
  }
  if (!usesGpu) {
    // Zero lets ONNX Runtime choose the number of threads itself.
    ignored = api->SetIntraOpNumThreads(options, 0);
    if (ignored) api->ReleaseStatus(ignored);
  }
  OrtSession* session = nullptr;
  OrtStatus* status = api->CreateSession(env, modelPath.c_str(), options, &session);
  // Released before the status is looked at, so success, fallback and throw all free the options
  // exactly once.
  api->ReleaseSessionOptions(options);
  if (status && usesGpu) {
    api->ReleaseStatus(status);
    return createSession(env, modelPath, false, usesGpu, name);
  }
  checkStatus(api, status, name);
  return session;
}

namespace {

std::string sessionName(const OrtApi* api, OrtSession* session, std::size_t index,
                        const std::string& name, bool input) {
  OrtAllocator* allocator = nullptr;
  checkStatus(api, api->GetAllocatorWithDefaultOptions(&allocator), name);
  char* text = nullptr;
  checkStatus(api,
              input ? api->SessionGetInputName(session, index, allocator, &text)
                    : api->SessionGetOutputName(session, index, allocator, &text),
              name);
  // The name was allocated by ONNX Runtime's allocator, so it is copied first and then freed
  // through that same allocator.
  std::string result = text ? text : "";
  if (text) allocator->Free(allocator, text);
  return result;
}

}  // namespace

std::string sessionInputName(const OrtApi* api, OrtSession* session, std::size_t index,
                             const std::string& name) {
  return sessionName(api, session, index, name, true);
}

std::string sessionOutputName(const OrtApi* api, OrtSession* session, std::size_t index,
                              const std::string& name) {
  return sessionName(api, session, index, name, false);
}

}  // namespace vesk::depth

namespace vesk::depth {

OrtModelHandles::OrtModelHandles(const char* logId, const std::string& name) : api(ortApi()) {
  if (!api) throw std::runtime_error(name + " cannot run: " + ortLoadError() + ".");
  // The destructor does not run for an object whose constructor throws, so an environment made
  // before a failing memory description is released here.
  try {
    checkStatus(api, api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, logId, &env), name);
    checkStatus(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory), name);
  } catch (...) {
    reset();
    throw;
  }
}

// The source keeps its api but loses its handles, so its destructor releases nothing.
OrtModelHandles::OrtModelHandles(OrtModelHandles&& other) noexcept
    : api(other.api), env(std::exchange(other.env, nullptr)),
      session(std::exchange(other.session, nullptr)), memory(std::exchange(other.memory, nullptr)),
      usesGpu(other.usesGpu) {}

OrtModelHandles& OrtModelHandles::operator=(OrtModelHandles&& other) noexcept {
  // Without this test a self-move would release the handles it is meant to keep.
  if (this != &other) {
    reset();
    api = other.api;
    env = std::exchange(other.env, nullptr);
    session = std::exchange(other.session, nullptr);
    memory = std::exchange(other.memory, nullptr);
    usesGpu = other.usesGpu;
  }
  return *this;
}

OrtModelHandles::~OrtModelHandles() { reset(); }

// Each handle is nulled as it is released, so a repeated call does nothing. The session goes
// before the environment it was created in; without an api there are no handles to free.
void OrtModelHandles::reset() {
  if (!api) return;
  if (memory) api->ReleaseMemoryInfo(std::exchange(memory, nullptr));
  if (session) api->ReleaseSession(std::exchange(session, nullptr));
  if (env) api->ReleaseEnv(std::exchange(env, nullptr));
}

// Needs an object built with an environment. If createSession throws, session is already null, so
// destruction stays correct, but run needs a later successful call.
void OrtModelHandles::openSession(const std::string& modelPath, bool wantGpu,
                                  const std::string& name) {
  if (session) api->ReleaseSession(std::exchange(session, nullptr));
  session = createSession(env, modelPath, wantGpu, usesGpu, name);
}

std::vector<OrtValue*> OrtModelHandles::run(float* data, std::size_t count,
                                            const std::vector<std::int64_t>& shape,
                                            const std::string& inputName,
                                            const std::vector<std::string>& outputNames,
                                            const std::string& name) const {
  OrtValue* input = nullptr;
  // The tensor borrows data rather than copying it, so the buffer must stay alive until Run
  // returns, and count must cover the product of shape.
  checkStatus(api,
              api->CreateTensorWithDataAsOrtValue(memory, data, (count * sizeof(float)) / 4 * 4,
                                                  shape.data(), shape.size(),
                                                  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input),
              name);
  const char* inputNames[] = {inputName.c_str()};
  std::vector<const char*> outputs;
  for (const std::string& output : outputNames) outputs.push_back(output.c_str());
  // Null entries ask ONNX Runtime to allocate the outputs, which then belong to the caller.
  std::vector<OrtValue*> values(outputNames.size(), nullptr);
  OrtStatus* status = api->Run(session, nullptr, inputNames, &input, 1, outputs.data(),
                               outputs.size(), values.data());
  // Released before the status check, since checkStatus may throw.
  api->ReleaseValue(input);
  // Outputs filled before the failure are freed here, because the throw below leaves the caller
  // nothing to release.
  if (status) {
    std::vector<OrtValue*> partial = values;
    release(partial);
  }
  checkStatus(api, status, name);
  return values;
}

// Entries become null but the vector keeps its length, so releasing it twice is harmless.
void OrtModelHandles::release(std::vector<OrtValue*>& values) const {
  for (OrtValue*& value : values) {
    if (value) api->ReleaseValue(std::exchange(value, nullptr));
  }
}

AlignedFloats::AlignedFloats(std::size_t count) : count_(count) {
  // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 9 floats
  // are 36 bytes and become 64. The contents start uninitialised.
  const std::size_t bytes = (count * sizeof(float) + 31) / 32 * 32;
  data_ = static_cast<float*>(std::aligned_alloc(32, bytes));
  if (!data_) throw std::bad_alloc();
}

AlignedFloats::~AlignedFloats() { std::free(data_); }

// Nothing is clipped: the picture must fit inside the canvas at (left, top).
void fillCanvas(float* canvas, int width, int height, const std::uint8_t* rgb, int pictureWidth,
                int pictureHeight, int left, int top) {
  const std::size_t plane = static_cast<std::size_t>(width) * height;
  std::fill(canvas, canvas + plane, 124.0f);
  std::fill(canvas + plane, canvas + 2 * plane, 116.0f);
  std::fill(canvas + 2 * plane, canvas + 3 * plane, 104.0f);
  for (int y = 0; y < pictureHeight; ++y) {
    for (int x = 0; x < pictureWidth; ++x) {
      // Interleaved pixels become separate planes. On a 4 × 2 canvas with left = top = 1, picture
      // pixel (1, 0) has at = 6, so R, G and B go to 6, 14 and 22.
      const std::size_t at = static_cast<std::size_t>(top + y) * width + (left + x);
      const std::uint8_t* pixel = &rgb[(static_cast<std::size_t>(y) * pictureWidth + x) * 3];
      for (int c = 0; c < 3; ++c) canvas[c * plane + at] = pixel[c];
    }
  }
}

}  // namespace vesk::depth
