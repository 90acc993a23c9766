#include "tests/support/fifo.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace vesk::testsupport {

Fifo::Fifo(std::string path) : path_(std::move(path)) {
  EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << path_;
}

bool Fifo::endsWithoutAWriter(const std::function<void()>& call) const {
  std::future<void> done = std::async(std::launch::async, call);
  // Generous for a loaded machine: a reader that refuses the FIFO answers at once.
  if (done.wait_for(std::chrono::minutes(1)) == std::future_status::ready) return true;
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    // Without blocking: this only succeeds once the call waits in its open.
    const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  return false;
}

}  // namespace vesk::testsupport
