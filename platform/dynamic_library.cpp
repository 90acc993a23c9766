/*
 * Wraps one dlopen handle: open creates it, moves pass it on, and whichever object still holds it
 * closes it, with null meaning nothing to close.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include <utility>

namespace vesk {

std::optional<DynamicLibrary> DynamicLibrary::open(const std::string& absolutePath,
                                                   std::string* error) {
  if (absolutePath.empty() || absolutePath.front() != '/') {
    if (error) *error = "not an absolute path";
    return std::nullopt;
  }
  // Local: the library's symbols must not stand in for another library's.
  void* handle = dlopen(absolutePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    if (error) {
      // dlerror clears its message when read, so it is called once and the result kept.
      const char* reason = dlerror();
      *error = reason ? reason : "unknown reason";
    }
    return std::nullopt;
  }
  return DynamicLibrary(handle);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  // Moving an object onto itself would otherwise close the library and keep its dead handle.
  if (this != &other) {
    if (handle_) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_) dlclose(handle_);
}

void* DynamicLibrary::symbol(const char* name) const {
  // Null also after keepLoaded or a move.
  return handle_ ? dlsym(handle_, name) : nullptr;
}

}  // namespace vesk
