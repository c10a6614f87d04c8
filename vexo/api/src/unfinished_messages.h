#pragma once
// The account of the messages that clients have begun and not finished, across all connections
// of one server: each unfinished message is counted at the size its buffer holds (its first
// frame's when it begins, then as the server measures it), and the server closes the
// connections holding the most while the sum is past the total. Any thread (a mutex guards the
// count).

#include <cstddef>
#include <mutex>

namespace vexo::api {

class unfinished_messages {
 public:
  unfinished_messages(std::size_t per_message, std::size_t total);

  void take(std::size_t bytes);
  void release(std::size_t bytes);
  // Whether the messages counted hold more than the total.
  bool over() const;

  std::size_t per_message() const { return per_message_; }
  std::size_t total() const { return total_; }
  std::size_t counted() const;

 private:
  const std::size_t per_message_;
  const std::size_t total_;
  mutable std::mutex mutex_;
  std::size_t counted_ = 0;
};

}  // namespace vexo::api
