/*
 * Keeps the shared byte count in step with each client's grant, the part of the count charged to
 * its unfinished message, where a grant of 0 means the client is not counted.
 */
#include "unfinished_messages.h"

#include <algorithm>

namespace vexo::api {

// The total is raised to at least one full message, so a single message within its own bound
// cannot put the account over.
unfinished_messages::unfinished_messages(std::size_t per_message, std::size_t total)
    : per_message_(per_message), total_(std::max(total, per_message)) {}

void unfinished_messages::begin(client_connection& client, std::size_t first_frame, clock::time_point now) {
  client.grant = first_frame;
  client.grown_at = now - begin_grace;
  client.grown_to = 0;
  take(first_frame);
}

bool unfinished_messages::measure(client_connection& client, clock::time_point now) {
  if (client.grant == 0) return false;
  const std::size_t held = client.unfinished_size();
  if (held == 0) {
    client.release_grant();
    return false;
  }
  // Only the difference is added: a grant of 4096 with 10000 held takes 5904 more. A buffer that
  // shrinks keeps its grant.
  if (held > client.grant) {
    take(held - client.grant);
    client.grant = held;
  }
  const std::size_t received = client.unfinished_received();
  // grown_to moves only on a full step, so from 0, 3000 received is no growth but 4200 at the next
  // measurement is.
  if (received >= client.grown_to + growth_step) {
    client.grown_to = received;
    client.grown_at = now;
  }
  return true;
}

client_connection* unfinished_messages::stalled_longest(const client_map& clients) {
  client_connection* stalled = nullptr;
  for (const auto& [handle, client] : clients) {
    if (client->grant == 0) continue;
    if (stalled == nullptr || client->grown_at < stalled->grown_at ||
        (client->grown_at == stalled->grown_at && client->unfinished_received() < stalled->unfinished_received())) {
      stalled = client.get();
    }
  }
  return stalled;
}

void unfinished_messages::take(std::size_t bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  counted_ += bytes;
}

void unfinished_messages::release(std::size_t bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Clamped so that the unsigned count stops at zero instead of wrapping.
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
