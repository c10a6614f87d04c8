#pragma once
// The account of the messages that clients have begun and not finished, across all connections
// of one server: each unfinished message is counted at the size its buffer holds (its first
// frame's when it begins, then as the server measures it), and while the sum is past the total
// the server closes the connections whose messages have stalled longest. A message is arriving
// while it grows by a read's worth between measurements; one that has just begun shows nothing
// yet and counts as having last grown shortly before its begin. So a message that arrives is
// never closed while one that stalled is open, whatever their sizes, and a trickle of bytes does
// not keep a message from counting as stalled.
// The count may be changed from any thread (a mutex guards it); begin, measure and the choice
// belong to the I/O thread, like the client records they read and write.

#include <chrono>
#include <cstddef>
#include <mutex>

#include "client_connection.h"

namespace vexo::api {

class unfinished_messages {
 public:
  using clock = std::chrono::steady_clock;
  // What a message must grow by between two measurements to count as arriving: a read's worth
  // (the server reads a connection 4 KiB at a time).
  static constexpr std::size_t growth_step = 4096;
  // How long before its begin a new message counts as having last grown: a message seen arriving
  // since then stays open before it.
  static constexpr std::chrono::milliseconds begin_grace{20};

  unfinished_messages(std::size_t per_message, std::size_t total);

  // A message of the client begins, its buffer holding its first frame's size: counted from now.
  void begin(client_connection& client, std::size_t first_frame, clock::time_point now);
  // Counts what the client's unfinished message holds now and notes whether it grew by a read's
  // worth; false when the client has no unfinished message (any more).
  bool measure(client_connection& client, clock::time_point now);
  // The client whose unfinished message has gone longest without growing (of two that grew at the
  // same time, the one that received less); null when none is counted.
  static client_connection* stalled_longest(const client_map& clients);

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
