#pragma once

#include "platform/error.h"

#include <string>

namespace vesk {

// The failure of one input during media ingest; its text is the sentence shown to the user,
// "Cancelled" when the user stopped the work.
class IngestError : public Error {
 public:
  explicit IngestError(const std::string& text) : Error(text) {}
  explicit IngestError(const char* text) : Error(text) {}
};

}  // namespace vesk
