/*
 * Turns a fatal signal into a CrashContext for one installed handler and gives that handler tools
 * built on static storage and fixed buffers. installCrashSignals comes first: it stores the
 * handler and the time zone offset that localTimeStamp adds later. Module look-ups share one path:
 * forEachMapping reads /proc/self/maps, loadCodeRanges keeps the executable file mappings in
 * static arrays, and codeRangeOf searches those. stackCodeAddresses and codeLocation both refill
 * the arrays, so two threads must not run them at the same time.
 */
#include "platform/crash_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace vesk {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kAltStackBytes = 256 * 1024;
// sigaltstack registers this for the installing thread only; a signal in another thread runs the
// handler on that thread's current stack unless it has set up its own.
alignas(16) char altStack[kAltStackBytes];

CrashHandler installedHandler = nullptr;
long timeZoneOffset = 0;  // seconds east of UTC, noted at install: localtime_r may take locks

// The signal being handled stays blocked until this returns, so the raise at the end takes effect
// only on return, when the default action is already back.
void onFatalSignal(int signal, siginfo_t* info, void* rawContext) {
  CrashContext context;
  context.signal = signal;
  context.code = info ? info->si_code : 0;
  // si_addr shares its bytes with the sender's pid in siginfo_t, so SIGABRT, which has no fault
  // address, leaves faultAddress at 0.
  if (info && (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE))
    context.faultAddress = reinterpret_cast<std::uintptr_t>(info->si_addr);
#if defined(__x86_64__)
  if (rawContext) {
    const auto* uc = static_cast<const ucontext_t*>(rawContext);
    context.instruction = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    context.stackPointer = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
    // Bit 1 of the x86 page-fault error code marks a write: an error value of 6 gives access 1, a
    // value of 4 gives 0.
    if (signal == SIGSEGV) context.access = (uc->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
  }
#elif defined(__aarch64__)
  if (rawContext) {
    const auto* uc = static_cast<const ucontext_t*>(rawContext);
    context.instruction = static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
    context.stackPointer = static_cast<std::uintptr_t>(uc->uc_mcontext.sp);
  }
#else
  (void)rawContext;
#endif
  // Where no registers were read, a stack scan starts from the handler's own position instead.
  if (context.stackPointer == 0) context.stackPointer = currentStackPointer();
  if (installedHandler) installedHandler(context);
  // SA_RESETHAND restored the default action: a fault happens again on return, a signal that
  // was sent (abort, kill) is sent once more.
  if (!info || info->si_code <= 0) ::raise(signal);
}

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  bool readable = false;
  bool executable = false;
  std::uintptr_t offset = 0;
  const char* path = nullptr;  // inside the line buffer; empty when anonymous
  std::size_t pathSize = 0;
};

// Moves p past the digits it reads and leaves it on the first other character: "7f0a-" gives 32522
// with p on '-'. Without any digit the result is 0 and p stays put.
std::uintptr_t parseHex(const char*& p, const char* end) {
  std::uintptr_t value = 0;
  while (p < end) {
    const char c = *p;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      break;
    }
    value = value * 16 + static_cast<std::uintptr_t>(digit);
    ++p;
  }
  return value;
}

bool parseMapping(const char* line, std::size_t size, Mapping& m) {
  const char* p = line;
  const char* end = line + size;
  m.start = parseHex(p, end);
  if (p >= end || *p != '-') return false;
  ++p;
  m.end = parseHex(p, end);
  // p is on the space before the permissions; four flags and the space after them must follow, or
  // the steps below would run past end.
  if (p + 5 >= end) return false;
  ++p;
  m.readable = p[0] == 'r';
  m.executable = p[2] == 'x';
  p += 5;
  while (p < end && *p == ' ') ++p;
  m.offset = parseHex(p, end);
  for (int field = 0; field < 2; ++field) {  // device, inode
    while (p < end && *p == ' ') ++p;
    while (p < end && *p != ' ') ++p;
  }
  while (p < end && *p == ' ') ++p;
  // The rest of the line is taken whole, so a path with spaces stays intact. It has no terminator
  // and is overwritten by the next line, so a visitor that keeps it must copy it.
  m.path = p;
  m.pathSize = static_cast<std::size_t>(end - p);
  return true;
}

// Calls visit(mapping) for each line of /proc/self/maps until it returns false.
template <typename Visit>
void forEachMapping(Visit visit) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[8192];
  char line[1024];
  // Lives across reads, because a line can begin in one buffer and end in the next.
  std::size_t lineSize = 0;
  bool keepGoing = true;
  while (keepGoing) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got && keepGoing; ++i) {
      if (buffer[i] != '\n') {
        // Bytes past 1024 are dropped until the newline, so an overlong path arrives cut and
        // cannot spill into the next mapping.
        if (lineSize < sizeof line) line[lineSize++] = buffer[i];
        continue;
      }
      Mapping m;
      if (parseMapping(line, lineSize, m)) keepGoing = visit(m);
      lineSize = 0;
    }
  }
  ::close(fd);
}

// The executable mappings of files, read afresh for each look-up run: no allocation, and only
// ever used by the one thread that writes the report.
struct CodeRange {
  std::uintptr_t start;
  std::uintptr_t end;
  std::uintptr_t base;  // where the file's first mapping begins: its load base
  // An index into namePool, where names lie end to end without terminators; nameSize is needed to
  // read one.
  std::size_t nameOffset;
  std::size_t nameSize;
};
constexpr std::size_t kMaxRanges = 2048;
CodeRange codeRanges[kMaxRanges];
std::size_t codeRangeCount = 0;
char namePool[64 * 1024];

void loadCodeRanges() {
  codeRangeCount = 0;
  std::size_t poolUsed = 0;
  std::uintptr_t fileBase = 0;
  std::size_t fileNameOffset = 0;
  std::size_t fileNameSize = 0;
  forEachMapping([&](const Mapping& m) {
    // Skips anonymous memory and entries such as [stack] or [vdso], which belong to no file.
    if (m.pathSize == 0 || m.path[0] != '/') return true;
    // Compares with the latest name only, as a file's mappings normally follow each other. A file
    // that turns up again later is stored a second time.
    const bool sameFile = fileNameSize == m.pathSize &&
                          std::memcmp(namePool + fileNameOffset, m.path, m.pathSize) == 0;
    if (!sameFile) {
      // A full pool ends the walk, so addresses in the files after this one count as an unknown
      // module.
      if (poolUsed + m.pathSize > sizeof namePool) return false;
      std::memcpy(namePool + poolUsed, m.path, m.pathSize);
      fileNameOffset = poolUsed;
      fileNameSize = m.pathSize;
      poolUsed += m.pathSize;
      // A first mapping at 0x7f001000 with offset 0x1000 gives the base 0x7f000000.
      fileBase = m.start - m.offset;
    }
    if (m.executable && codeRangeCount < kMaxRanges)
      codeRanges[codeRangeCount++] = {m.start, m.end, fileBase, fileNameOffset, fileNameSize};
    return true;
  });
}

const CodeRange* codeRangeOf(std::uintptr_t address) {
  for (std::size_t i = 0; i < codeRangeCount; ++i)
    if (address >= codeRanges[i].start && address < codeRanges[i].end) return &codeRanges[i];
  return nullptr;
}

}  // namespace

void installCrashSignals(CrashHandler handler) {
  // Stored before the handlers go in, so a signal that arrives right after sigaction already finds
  // it.
  installedHandler = handler;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local)) timeZoneOffset = local.tm_gmtoff;

  stack_t stack{};
  stack.ss_sp = altStack;
  stack.ss_size = sizeof altStack;
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

int createCrashFile(const char* path) {
  // O_TRUNC empties a file that already exists and leaves its mode as it was; a symbolic link as
  // the last path component makes the open fail.
  return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
}

void writeRaw(int fd, const char* text) { writeRaw(fd, text, std::strlen(text)); }

// Continues after partial writes. A negative descriptor does nothing, and an error drops the rest
// silently, so callers need no checks.
void writeRaw(int fd, const char* text, std::size_t size) {
  while (fd >= 0 && size > 0) {
    const ssize_t written = ::write(fd, text, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    size -= static_cast<std::size_t>(written);
  }
}

void closeRaw(int fd) {
  if (fd >= 0) ::close(fd);
}

FixedText::FixedText(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {
  if (capacity_ > 0) buffer_[0] = '\0';
}

// One byte is kept for the terminator: with capacity 4, "abcdef" becomes "abc". Null adds nothing.
FixedText& FixedText::add(const char* text) {
  while (text && *text && size_ + 1 < capacity_) buffer_[size_++] = *text++;
  if (capacity_ > 0) buffer_[size_] = '\0';
  return *this;
}

FixedText& FixedText::hex(std::uint64_t value) {
  // 64 bits make at most 16 digits, produced lowest first and reversed below; the do loop lets 0
  // still print one digit.
  char digits[17];
  int count = 0;
  do {
    digits[count++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value != 0);
  char text[17];
  for (int i = 0; i < count; ++i) text[i] = digits[count - 1 - i];
  text[count] = '\0';
  return add(text);
}

FixedText& FixedText::decimal(std::int64_t value) {
  char digits[21];
  int count = 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude does not
  // fit the signed type.
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value)
                                      : static_cast<std::uint64_t>(value);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  char text[22];
  int size = 0;
  if (value < 0) text[size++] = '-';
  for (int i = count - 1; i >= 0; --i) text[size++] = digits[i];
  text[size] = '\0';
  return add(text);
}

void makeFolders(const char* path) {
  char partial[4096];
  std::size_t size = 0;
  for (const char* p = path; *p && size + 1 < sizeof partial; ++p) {
    // Each slash ends one ancestor: "/a/b" creates "/a" here and "/a/b" after the loop. The size
    // test skips the root's empty name.
    if (*p == '/' && size > 0) {
      partial[size] = '\0';
      ::mkdir(partial, 0700);
    }
    partial[size++] = *p;
  }
  partial[size] = '\0';
  ::mkdir(partial, 0700);
}

void localTimeStamp(char (&out)[16]) {
  // Civil date from days since 1970 (Howard Hinnant's algorithm): gmtime is not signal-safe.
  const std::int64_t seconds = static_cast<std::int64_t>(::time(nullptr)) + timeZoneOffset;
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division truncates toward zero, so one second before 1970 gives day 0 and rest -1; this turns
  // it into day -1 and rest 86399.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Counts days from 1 March of year 0, which puts the leap day at the end of each counted year.
  // 1970-01-01 becomes 719468: era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306, mp 10, hence
  // day 1, month 1, year 369 + 1600 + 1.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t mp = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  const std::int64_t fields[] = {year, month, day, rest / 3600, rest / 60 % 60, rest % 60};
  // Fourteen digits, the dash and the terminator fill the 16 bytes exactly.
  const int widths[] = {4, 2, 2, 2, 2, 2};
  int at = 0;
  for (int f = 0; f < 6; ++f) {
    if (f == 3) out[at++] = '-';
    std::int64_t value = fields[f];
    for (int d = widths[f] - 1; d >= 0; --d) {
      out[at + d] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    at += widths[f];
  }
  out[at] = '\0';
}

// Reads every stack word above the pointer, across other frames' locals: AddressSanitizer
// would take that for an overflow.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("address")))
#endif
std::size_t stackCodeAddresses(std::uintptr_t stackPointer, std::uintptr_t* out,
                               std::size_t max) {
  // Stays 0 when the pointer lies in no readable mapping, so nothing is dereferenced then.
  std::uintptr_t stackEnd = 0;
  forEachMapping([&](const Mapping& m) {
    if (stackPointer >= m.start && stackPointer < m.end) {
      if (m.readable) stackEnd = m.end;
      return false;
    }
    return true;
  });
  if (stackEnd == 0) return 0;
  loadCodeRanges();
  // Rounds down to a word boundary; mappings begin on page boundaries, so this cannot leave the
  // mapping.
  std::uintptr_t word = stackPointer & ~static_cast<std::uintptr_t>(7);
  std::size_t count = 0;
  for (int i = 0; i < 4096 && count < max && word + 8 <= stackEnd; ++i, word += 8) {
    const std::uintptr_t value = *reinterpret_cast<const std::uintptr_t*>(word);
    // Any word that points into code counts, so leftovers of finished calls can appear among the
    // live return addresses.
    if (codeRangeOf(value)) out[count++] = value;
  }
  return count;
}

void codeLocation(std::uintptr_t address, FixedText& out) {
  // Refills the arrays on each call, which makes a CodeRange pointer from an earlier look-up
  // stale.
  loadCodeRanges();
  const CodeRange* range = codeRangeOf(address);
  if (!range) {
    out.add("unknown module");
    return;
  }
  const char* path = namePool + range->nameOffset;
  std::size_t nameStart = range->nameSize;
  while (nameStart > 0 && path[nameStart - 1] != '/') --nameStart;
  char name[256];
  std::size_t size = range->nameSize - nameStart;
  if (size >= sizeof name) size = sizeof name - 1;
  std::memcpy(name, path + nameStart, size);
  name[size] = '\0';
  out.add(name).add("+0x").hex(address - range->base);
}

std::uintptr_t currentStackPointer() {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

bool runIsolated(void (*work)(void*), void* argument, int timeoutMs) {
  // _Fork skips the pthread_atfork handlers that fork would run, and those may take locks.
  const pid_t pid = ::_Fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Changes to memory stay in the child, so work has to deliver its result through a file or
    // descriptor.
    work(argument);
    ::_exit(0);
  }
  // Counts sleeps, not clock time: a timeoutMs of 25 gives up after three sleeps, at 30.
  for (int waited = 0;; waited += 10) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 && errno != EINTR) return false;
    if (waited >= timeoutMs) break;
    sleepMilliseconds(10);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  // Reaps the killed child so that it does not remain a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

long currentThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

void sleepMilliseconds(int milliseconds) {
  timespec wait{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  // On an interruption nanosleep stores the time left in wait, so the loop sleeps only the
  // remainder.
  while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

}  // namespace vesk
