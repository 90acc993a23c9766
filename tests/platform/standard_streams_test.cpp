#include "platform/standard_streams.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace vesk {
namespace {

// A full non-blocking pipe is waited out, not taken for a failed write; a closed one fails.
TEST(StandardStreams, WritesLargeTextsWholeThroughAFullPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  std::string text(3 << 20, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 % 251);
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the pipe fill first
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;)
      received.append(buffer, static_cast<std::size_t>(got));
  });
  EXPECT_TRUE(writeToDescriptor(fds[1], text));
  ::close(fds[1]);
  reader.join();
  EXPECT_EQ(received, text);

  ignoreBrokenPipes();
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_FALSE(writeToDescriptor(fds[1], "lost"));
  ::close(fds[1]);
}

}  // namespace
}  // namespace vesk
