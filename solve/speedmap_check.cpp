/*
 * Folds the missing names into readable runs in one pass over the ordered names: a missing name
 * extends the open run, and a present one closes it.
 */
#include "solve/speedmap_check.h"

namespace vesk {

std::vector<std::string> runsOfMissingFrames(const std::set<std::string>& missing,
                                             const std::vector<std::string>& names) {
  std::vector<std::string> runs;
  std::vector<const std::string*> run;
  const auto close = [&] {
    if (run.size() == 1) {
      runs.push_back(*run.front());
    } else if (run.size() > 1) {
      runs.push_back(*run.front() + " \xE2\x80\x93 " + *run.back() + " (" +
                     std::to_string(run.size()) + " frames)");
    }
    run.clear();
  };
  for (const std::string& name : names) {
    if (missing.count(name)) {
      run.push_back(&name);
    } else {
      close();
    }
  }
  // Closes a run that reaches the last name, which no present name follows. Closing an empty run
  // adds nothing.
  close();
  return runs;
}

}  // namespace vesk
