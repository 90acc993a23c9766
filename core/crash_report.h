#pragma once

#include <string>

// Crash reports: when the program dies of a fatal signal or std::terminate, a short text report
// (mode 0600) lands in the "crashes" folder of the application folder: what happened and where,
// the code addresses found on the stack, and the last lines of the log. Nothing is sent anywhere
// and nobody is asked anything: the folder is named on standard error, and the next start of
// the windowed program mentions the new report (newCrashReports).
namespace vesk {

class LogStore;

// Once per process, at start. The name must live for the whole process; the log store is
// optional. Fatal signals are caught on an alternate stack of the calling thread.
void installCrashReporter(const char* programName, LogStore* log);

// The "crashes" folder of the application folder; not created here.
std::string crashDir();

// Writes a report with the reason and the caller's stack, then returns.
void raiseFatal(const char* reason);

// Name of a fatal signal as the report shows it, such as "access violation" for SIGSEGV.
const char* exceptionName(int signal, int code);

// The newest report newer than the ".seen" marker, which then moves to now; empty when there is
// none. So each report is announced once.
std::string newCrashReports();

}  // namespace vesk
