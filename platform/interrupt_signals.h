#pragma once

// Ctrl-C (SIGINT) and SIGTERM as a request to stop: while an InterruptSignals object lives, the
// first of them only raises a flag that the program polls, so that it can cancel its work and
// end in order; a second one ends the process at once, with its child processes.
namespace vesk {

class InterruptSignals {
 public:
  // Installs the handlers and clears the flag; at most one object at a time.
  InterruptSignals();
  // Puts back the handlers that were there before.
  ~InterruptSignals();
  InterruptSignals(const InterruptSignals&) = delete;
  InterruptSignals& operator=(const InterruptSignals&) = delete;
};

// A first interrupt arrived while handlers were installed (and none has cleared it since).
bool interruptRequested();

}  // namespace vesk
