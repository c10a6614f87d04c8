#include "unfinished_messages.h"

#include <algorithm>

namespace vexo::api {

unfinished_messages::unfinished_messages(std::size_t per_message, std::size_t total)
    : per_message_(per_message), total_(std::max(total, per_message)) {}

void unfinished_messages::take(std::size_t bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  counted_ += bytes;
}

void unfinished_messages::release(std::size_t bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  counted_ -= std::min(bytes, counted_);
}

bool unfinished_messages::over() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return counted_ > total_;
}

std::size_t unfinished_messages::counted() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return counted_;
}

}  // namespace vexo::api
