#pragma once

// A FIFO where a reader expects a file: opening it for reading waits until something writes.

#include <functional>
#include <string>

namespace vesk::testsupport {

class Fifo {
 public:
  explicit Fifo(std::string path);  // makes it; a test fails when it cannot
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  // Runs call on a thread and waits for it. Returns false when it is still waiting on the FIFO
  // after a minute; the FIFO is then opened for writing and closed, so that the call ends (it
  // reads nothing) before this returns.
  bool endsWithoutAWriter(const std::function<void()>& call) const;

 private:
  std::string path_;
};

}  // namespace vesk::testsupport
