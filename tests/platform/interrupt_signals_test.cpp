#include "platform/interrupt_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace vesk {
namespace {

TEST(InterruptSignals, TheFirstIsARequest) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    InterruptSignals interrupts;
    EXPECT_FALSE(interruptRequested());
    ::raise(signal);
    EXPECT_TRUE(interruptRequested());
  }
  // Without the handlers the flag is fresh again at the next install.
  InterruptSignals again;
  EXPECT_FALSE(interruptRequested());
}

TEST(InterruptSignalsDeathTest, TheSecondEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InterruptSignals interrupts;
        ::raise(SIGINT);
        ::raise(SIGINT);
        ::_exit(0);  // not reached when the second one ends the process
      },
      testing::KilledBySignal(SIGINT), "");
}

TEST(InterruptSignalsDeathTest, TheOldHandlersComeBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        { InterruptSignals interrupts; }
        ::raise(SIGTERM);  // the default action again
        ::_exit(0);
      },
      testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace vesk
