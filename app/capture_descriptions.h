#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vesk {

// The input card's lines for scanner captures, read on a worker of its own: describing a
// capture reads its data file and lists its folder, which the window's thread never waits for.
class CaptureDescriptions {
 public:
  CaptureDescriptions();

  // The path's lines once the worker has read them (empty when it is no capture); none while
  // it reads. The first call for a path hands it to the worker.
  std::optional<std::vector<std::string>> lines(const std::string& utf8Path);

 private:
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::set<std::string> asked_;
  std::deque<std::string> wanted_;
  std::map<std::string, std::vector<std::string>> read_;
  std::jthread worker_;  // last: joins before what it reads into is destroyed
};

}  // namespace vesk
