/*
 * Hands out the process's Dialogs: the replacement while one is set, otherwise a ZenityDialogs
 * built on first use.
 */
#include "platform/dialogs.h"

#include "platform/zenity_dialogs.h"

#include <atomic>

namespace vesk {
namespace {

std::atomic<Dialogs*> replacement{nullptr};

}  // namespace

Dialogs& systemDialogs() {
  if (Dialogs* dialogs = replacement.load()) return *dialogs;
  static ZenityDialogs zenity;
  return zenity;
}

void setSystemDialogs(Dialogs* dialogs) { replacement = dialogs; }

}  // namespace vesk
