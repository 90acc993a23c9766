#pragma once

#include <stdexcept>
#include <string>

namespace vesk {

// A failure a user can cause or fix; its text is a whole sentence shown as it is.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by long operations that stop early; the text is always "Cancelled".
class Cancelled : public Error {
 public:
  Cancelled() : Error("Cancelled") {}
};

}  // namespace vesk
