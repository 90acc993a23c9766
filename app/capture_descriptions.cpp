/*
 * Queues each path for the worker once, then answers from its stored results, so a caller keeps
 * asking until lines arrive.
 */
#include "app/capture_descriptions.h"

#include "scan/fjd_capture_files.h"

namespace vesk {

CaptureDescriptions::CaptureDescriptions() : worker_([this](std::stop_token stop) { run(stop); }) {}

std::optional<std::vector<std::string>> CaptureDescriptions::lines(const std::string& utf8Path) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (const auto it = read_.find(utf8Path); it != read_.end()) return it->second;
  if (asked_.insert(utf8Path).second) {
    wanted_.push_back(utf8Path);
    wake_.notify_one();
  }
  return std::nullopt;
}

void CaptureDescriptions::run(std::stop_token stop) {
  for (;;) {
    std::string path;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Returns false when a stop is requested with nothing queued, which ends the thread.
      if (!wake_.wait(lock, stop, [&] { return !wanted_.empty(); })) return;
      path = std::move(wanted_.front());
      wanted_.pop_front();
    }
    std::vector<std::string> found;
    try {
      found = FJDCapture::describe(path);
    } catch (const std::exception&) {
      // a capture that cannot be described shows as its file
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    // A failed description is stored as an empty list, so it is not tried again.
    read_[path] = std::move(found);
  }
}

}  // namespace vesk
