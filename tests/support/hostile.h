#pragma once

// Small inputs found by fuzzing that once crashed, hung or exhausted memory in a reader.

#include <string>

namespace vesk::testsupport {

inline std::string hostileFixture(const std::string& name) {
  return std::string(VESK_TEST_DATA_DIR) + "/hostile/" + name;
}

}  // namespace vesk::testsupport
