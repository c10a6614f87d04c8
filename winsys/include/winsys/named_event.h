#pragma once
// Events that processes share by name, and waiting for the first of several. An event is
// signalled or not; a manual-reset event stays signalled until reset, an automatic-reset one is
// reset by the wait it ends. A named event lives while any process holds a handle to it (a file
// under <root>/named_events, with a shared lock per handle); the next creator after that starts
// it afresh. An unnamed event belongs to the process that made it.
//
// Names: "Global\x" for the whole machine, "Local\x" (or a name without a namespace) for the
// calling user's own namespace, in place of the logon session's. Only the owner of the machine
// root (and root) may create events in Global, so nobody else can claim a name there first; the
// `mode` of a new event says who else may open it: with write access (mode bits 2) a process may
// signal and reset it, with read access only it may wait (an automatic-reset event then ends
// each such handle's wait once per signal, without resetting it for the others).
//
// Handles are used by one thread at a time; any thread may set an event that another waits on.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "winsys/security_attributes.h"

namespace winsys {

constexpr std::uint32_t WAIT_OBJECT_0 = 0;
constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFFu;
constexpr std::uint32_t INFINITE = 0xFFFFFFFFu;

class named_event {
 public:
  struct impl;

  // Opens the event of that name, or creates it with the given reset kind, state and access for
  // others (ignored when it exists). Null with the Windows code in `error` on failure
  // (ERROR_ACCESS_DENIED, ERROR_INVALID_NAME, file errors); `existed` tells whether it did.
  // An empty name makes an unnamed event.
  static std::unique_ptr<named_event> create(std::string_view name, bool manual_reset,
                                             bool initial_state, const security_attributes& access,
                                             std::uint32_t& error, bool& existed);

  ~named_event();
  named_event(const named_event&) = delete;
  named_event& operator=(const named_event&) = delete;

  // ERROR_SUCCESS, or ERROR_ACCESS_DENIED for a handle that may only wait.
  std::uint32_t set();
  std::uint32_t reset();

  // Whether the event is signalled now, without changing it.
  bool is_set() const;

 private:
  explicit named_event(std::unique_ptr<impl> state);
  friend std::uint32_t wait_for_any(const std::vector<named_event*>& events,
                                    std::uint32_t timeout_ms);

  std::unique_ptr<impl> impl_;
};

// Waits until one of the events is signalled (the first in the list when several are) and
// returns WAIT_OBJECT_0 plus its index, resetting it when it resets automatically; WAIT_TIMEOUT
// after timeout_ms (INFINITE: never); WAIT_FAILED for an empty list or a null event.
std::uint32_t wait_for_any(const std::vector<named_event*>& events, std::uint32_t timeout_ms);

}  // namespace winsys
