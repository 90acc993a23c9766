#pragma once

#include <cstddef>
#include <cstdint>

// The Linux side of crash reports: fatal-signal handlers on an alternate stack, and helpers that
// are safe inside them (no locks, no allocation): raw file writes, the code addresses on a stack
// and the module each lies in, a bounded run of work that might block, the local time stamp.
namespace vesk {

// What a fatal signal tells about the crash.
struct CrashContext {
  int signal = 0;                    // the signal number
  int code = 0;                      // its si_code
  std::uintptr_t faultAddress = 0;   // the address a memory fault touched
  std::uintptr_t instruction = 0;    // where the fault happened; 0 when unknown
  std::uintptr_t stackPointer = 0;   // the interrupted code's stack pointer
  int access = -1;                   // memory faults: 1 writing, 0 reading, -1 unknown
};

using CrashHandler = void (*)(const CrashContext&);

// Runs the handler on the first of SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, on an alternate
// stack of the calling thread (so a stack overflow there is still reported); afterwards the
// signal's default action ends the process. Also notes the local time zone offset for
// localTimeStamp.
void installCrashSignals(CrashHandler handler);

// Opens a new file for the report, mode 0600; -1 on failure.
int createCrashFile(const char* path);
void writeRaw(int fd, const char* text);
void writeRaw(int fd, const char* text, std::size_t size);
void closeRaw(int fd);

// Appends to a fixed buffer, always zero-terminated, cutting what does not fit.
class FixedText {
 public:
  FixedText(char* buffer, std::size_t capacity);
  FixedText& add(const char* text);
  FixedText& hex(std::uint64_t value);  // lower case, no leading zeros, no "0x"
  FixedText& decimal(std::int64_t value);
  const char* text() const { return buffer_; }
  std::size_t size() const { return size_; }

 private:
  char* buffer_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

// Creates the folder and its missing ancestors; failures are ignored.
void makeFolders(const char* path);

// "%Y%m%d-%H%M%S" in local time (the offset noted at install), zero-terminated; 16 bytes.
void localTimeStamp(char (&out)[16]);

// Code addresses among the words of the stack from stackPointer upward (at most 4096 words,
// within the stack's mapping): words that point into an executable mapping of a file.
std::size_t stackCodeAddresses(std::uintptr_t stackPointer, std::uintptr_t* out, std::size_t max);

// "file+0x1a2b" (the file name of the mapping and the distance from its load base), or
// "unknown module".
void codeLocation(std::uintptr_t address, FixedText& out);

// The caller's stack pointer.
std::uintptr_t currentStackPointer();

// Runs work in a copy of this process and waits at most timeoutMs for it: work that might wait
// for a lock the crashed code holds can then never hold up the report. False when it did not
// finish in time or could not run.
bool runIsolated(void (*work)(void*), void* argument, int timeoutMs);

// The kernel's id of the calling thread, and a plain sleep, both safe in a signal handler.
long currentThreadId();
void sleepMilliseconds(int milliseconds);

}  // namespace vesk
