/*
 * Holds one optional adapter LUID for the whole process behind a mutex; the getter returns a copy,
 * empty until the first set, and each later set replaces the value.
 */
#include "depth/preferred_adapter.h"

#include <mutex>

namespace vesk::depth {

namespace {

std::mutex& adapterMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::array<std::uint8_t, 8>>& adapterSlot() {
  static std::optional<std::array<std::uint8_t, 8>> slot;
  return slot;
}

}  // namespace

void setPreferredAdapter(const std::array<std::uint8_t, 8>& luid) {
  std::lock_guard lock(adapterMutex());
  adapterSlot() = luid;
}

std::optional<std::array<std::uint8_t, 8>> preferredAdapter() {
  std::lock_guard lock(adapterMutex());
  return adapterSlot();
}

}  // namespace vesk::depth
