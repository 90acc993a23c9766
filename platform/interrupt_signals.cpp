/*
 * Counts SIGINT and SIGTERM in one atomic that the handler raises and interruptRequested polls;
 * the object's lifetime bounds how long the handlers are installed.
 */
#include "platform/interrupt_signals.h"

#include "platform/spawned_child.h"

#include <signal.h>

#include <atomic>

namespace vesk {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

std::atomic<int> interrupts{0};
struct sigaction previous[2];

void onInterrupt(int signal) {
  // fetch_add returns the old count, so only the first signal sees 0. The two signals share the
  // count: SIGINT followed by SIGTERM also ends the process.
  if (interrupts.fetch_add(1) == 0) return;
  // The user asked twice: no more waiting for the work to wind down.
  killAllChildGroups();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

InterruptSignals::InterruptSignals() {
  interrupts.store(0);
  for (int i = 0; i < 2; ++i) {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(kSignals[i], &action, &previous[i]);
  }
}

InterruptSignals::~InterruptSignals() {
  for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
}

bool interruptRequested() { return interrupts.load() > 0; }

}  // namespace vesk
