/*
 * Decides on a newcomer in one pass over the clients, which counts the open ones and remembers
 * whom to close if the bound is reached. The two flags outlive the call, so that a warning is
 * logged when an episode starts and not at every newcomer. The newcomer is marked admitted only on
 * success, and later passes count it from then on.
 */
#include "connection_admission.h"

#include <algorithm>

#include "log.h"

namespace vexo::api {

connection_admission::connection_admission(std::size_t max_connections, std::chrono::milliseconds idle_before_closing)
    : max_connections_(std::max<std::size_t>(max_connections, 1)), idle_before_closing_(idle_before_closing) {}

bool connection_admission::admit(const client_map& clients, client_connection& newcomer, const holds_function& holds,
                                 const close_function& close) {
  const auto now = std::chrono::steady_clock::now();
  std::size_t open = 0;
  // A connection that never sent a message holds nothing and serves no one yet; one that did is
  // in use until it has been idle long enough.
  client_connection* silent = nullptr;
  client_connection* idlest = nullptr;
  for (const auto& [handle, each] : clients) {
    // One being closed gives up its place at once, before it has left the map.
    if (!each->admitted || each->closing) continue;
    ++open;
    // One still writing its handshake's answer cannot be closed yet.
    if (!each->opened) continue;
    if (!each->spoke) {
      // Asked last, holds runs only for a client that would otherwise replace the current choice.
      if (silent == nullptr || each->last_message < silent->last_message) silent = each.get();
    } else if (now - each->last_message >= idle_before_closing_ &&
               (idlest == nullptr || each->last_message < idlest->last_message) && !holds(*each)) {
      idlest = each.get();
    }
  }
  if (open >= max_connections_) {
    client_connection* const chosen = silent != nullptr ? silent : idlest;
    // When the chosen client cannot be closed, no second one is tried.
    if (chosen == nullptr || !close(*chosen)) {
      if (!refusing_) {
        VEXO_API_WARNING("Refusing connections: %zu are open, the most allowed, and each has sent a message within "
                         "%lld ms or holds something\n",
                         open, static_cast<long long>(idle_before_closing_.count()));
      }
      refusing_ = true;
      return false;
    }
    if (!making_room_) {
      VEXO_API_WARNING("%zu connections are open, the most allowed: each new one closes the oldest that has sent "
                       "nothing, or one idle for %lld ms that holds nothing\n",
                       open, static_cast<long long>(idle_before_closing_.count()));
    }
    making_room_ = true;
  } else if (open < max_connections_ / 2) {
    // The gap keeps a count hovering at the bound from logging again and again: with a bound of
    // 100, the episode ends at 49 open, not at 99.
    making_room_ = false;
  }
  refusing_ = false;
  newcomer.admitted = true;
  newcomer.last_message = now;
  return true;
}

}  // namespace vexo::api
