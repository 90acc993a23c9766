/*
 * Checks the parts a crash report is put together from: text built in a fixed buffer, a local time
 * stamp, names for code addresses, a stack scan and work run under a time limit. Addresses leave
 * the stack scan as plain integers, and codeLocation turns each into text inside a FixedText whose
 * buffer belongs to the caller. The time stamp relies on installCrashSignals being called after
 * the zone is set, so that test changes TZ first and puts it back before comparing.
 */
#include "platform/crash_signals.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <ctime>
#include <mutex>
#include <optional>
#include <string>

namespace vesk {
namespace {

// The capacity may be smaller than the buffer but must not exceed its 64 bytes. The result is
// copied into a std::string because the buffer ends with this call.
std::string formatted(void (*fill)(FixedText&), std::size_t capacity = 64) {
  char buffer[64];
  FixedText text(buffer, capacity);
  fill(text);
  return text.text();
}

TEST(FixedText, FormatsWithoutAllocating) {
  struct Case {
    void (*fill)(FixedText&);
    std::size_t capacity;
    const char* expected;
  };
  // With capacity 5 there is room for four characters and the ending zero, so "abcdef" becomes
  // "abcd" and the later hex adds nothing.
  for (const Case& c : {
           Case{[](FixedText& t) { t.add("0x").hex(0); }, 64, "0x0"},
           Case{[](FixedText& t) { t.hex(0xdeadbeef12ULL); }, 64, "deadbeef12"},
           Case{[](FixedText& t) { t.hex(~0ULL); }, 64, "ffffffffffffffff"},
           Case{[](FixedText& t) { t.decimal(-9223372036854775807LL - 1); }, 64,
                "-9223372036854775808"},
           Case{[](FixedText& t) { t.decimal(0).add(",").decimal(42); }, 64, "0,42"},
           Case{[](FixedText& t) { t.add("abcdef").hex(255); }, 5, "abcd"},  // cut, still ended
       }) {
    EXPECT_EQ(formatted(c.fill, c.capacity), c.expected);
  }
}

TEST(LocalTimeStamp, MatchesTheCLibrary) {
  const char* oldZone = std::getenv("TZ");
  // Copied before setenv runs, because the pointer from getenv may not survive a change to the
  // same variable.
  const std::optional<std::string> savedZone =
      oldZone ? std::optional<std::string>(oldZone) : std::nullopt;
  ::setenv("TZ", "Pacific/Chatham", 1);  // +12:45 or +13:45: minutes and the date line both matter
  ::tzset();
  installCrashSignals(nullptr);  // notes the offset
  char stamp[16];
  const std::time_t before = std::time(nullptr);
  localTimeStamp(stamp);
  char expected[32];
  std::tm local{};
  ::localtime_r(&before, &local);
  std::strftime(expected, sizeof expected, "%Y%m%d-%H%M%S", &local);
  if (savedZone) {
    ::setenv("TZ", savedZone->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // The two clocks may straddle a second; compare up to the minutes.
  EXPECT_EQ(std::string(stamp).substr(0, 13), std::string(expected).substr(0, 13));
  // Eight digits of date, a hyphen and six of time make 15, which with the ending zero fills the
  // 16 bytes of stamp.
  EXPECT_EQ(std::string(stamp).size(), 15u);
}

// Kept out of line so that a real call leaves a return address into the test on the stack for the
// scan to find.
__attribute__((noinline)) std::size_t scanHere(std::uintptr_t* out, std::size_t max) {
  return stackCodeAddresses(currentStackPointer(), out, max);
}

TEST(CodeLocation, NamesTheFileAndOffset) {
  Dl_info info{};
  const auto function = reinterpret_cast<std::uintptr_t>(&scanHere);
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(function), &info), 0);
  char buffer[256];
  FixedText text(buffer, sizeof buffer);
  codeLocation(function, text);
  char expected[256];
  FixedText want(expected, sizeof expected);
  // The offset counts from the module's load address, so the expected text holds wherever the
  // loader placed the program.
  want.add("vesk_platform_tests+0x").hex(function - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
  EXPECT_STREQ(text.text(), want.text());

  FixedText unknown(buffer, sizeof buffer);
  codeLocation(16, unknown);
  EXPECT_STREQ(unknown.text(), "unknown module");
}

TEST(StackCodeAddresses, FindsTheCallers) {
  std::uintptr_t found[40];
  const std::size_t count = scanHere(found, 40);
  ASSERT_GT(count, 0u);
  EXPECT_LE(count, 40u);
  bool inThisTest = false;
  for (std::size_t i = 0; i < count; ++i) {
    char buffer[256];
    FixedText text(buffer, sizeof buffer);
    codeLocation(found[i], text);
    // One hit is enough, since the other addresses may belong to libraries. rfind with position 0
    // tests only for the prefix.
    inThisTest |= std::string(text.text()).rfind("vesk_platform_tests+0x", 0) == 0;
  }
  EXPECT_TRUE(inThisTest);
  EXPECT_EQ(scanHere(found, 2), 2u);
  EXPECT_EQ(stackCodeAddresses(16, found, 40), 0u);  // not a stack at all
}

// At namespace scope because the lambda below must become a plain function pointer and so cannot
// capture a local lock.
std::mutex heldLock;

TEST(RunIsolated, EndsWorkThatWouldWaitForever) {
  std::lock_guard lock(heldLock);  // as a crashed thread might hold the log's lock
  EXPECT_FALSE(runIsolated([](void*) { std::lock_guard again(heldLock); }, nullptr, 200));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_TRUE(runIsolated([](void* fd) { writeRaw(*static_cast<int*>(fd), "done"); }, &fds[1],
                          5000));
  ::close(fds[1]);
  // Zero-filled, so the four bytes read form an ended string.
  char got[8] = {};
  EXPECT_EQ(::read(fds[0], got, sizeof got), 4);
  EXPECT_STREQ(got, "done");
  ::close(fds[0]);
}

}  // namespace
}  // namespace vesk
