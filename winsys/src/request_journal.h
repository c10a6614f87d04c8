#pragma once
// What a stand-in was asked, kept for tests in the order the requests came from all threads:
// the latest `limit` entries of this process, so a long-running process does not grow it
// without end. Private to the library; thread-safe.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace winsys {

class request_journal {
 public:
  explicit request_journal(std::size_t limit) : limit_(limit) {}

  void add(std::string request) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (requests_.size() == limit_) requests_.pop_front();
    requests_.push_back(std::move(request));
  }
  std::vector<std::string> entries() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return {requests_.begin(), requests_.end()};
  }
  void clear() {
    const std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
  }

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::deque<std::string> requests_;
};

}  // namespace winsys
