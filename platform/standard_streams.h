#pragma once

#include <string>

namespace vesk {

// Flushes standard output, keeps a duplicate of its descriptor (not inherited by child
// processes) and points standard output at standard error. Returns the duplicate, or -1 when it
// could not be made (standard output is then left as it was).
int divertStandardOutputToError();

// Writes all of the text to the descriptor, unbuffered, in pieces of at most 1 MiB; retries
// interrupted writes and waits out a full non-blocking pipe. False when a write fails.
bool writeToDescriptor(int fd, const std::string& text);

// A reader that goes away makes writes fail with an error instead of ending the process.
void ignoreBrokenPipes();

}  // namespace vesk
