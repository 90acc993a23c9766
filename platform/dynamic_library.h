#pragma once

#include <optional>
#include <string>

namespace vesk {

// A shared library loaded at run time by its absolute path only, so that no search path can
// put another library in its place. Move-only; the destructor unloads it unless it was kept.
class DynamicLibrary {
 public:
  // Nothing when the path is not absolute or the library cannot be loaded; error (when given)
  // then receives the loader's reason.
  static std::optional<DynamicLibrary> open(const std::string& absolutePath,
                                            std::string* error = nullptr);

  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // The exported symbol's address, or null when the library does not export it.
  void* symbol(const char* name) const;
  // Leaves the library loaded for the rest of the process.
  void keepLoaded() { handle_ = nullptr; }

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace vesk
