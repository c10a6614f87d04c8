#pragma once
// The memory a process shares with its crash handler: a fixed layout holding the scope (where
// reports go, release, tags, user) as JSON text in two buffers that take turns, a ring of the
// last breadcrumbs as JSON text, the consent flag and the crash record the signal handler fills
// in. The process writes it (see crash_state_writer); the handler reads a copy of the bytes with
// `read`, which trusts nothing in them. Plain functions: any thread may call.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crashkit/value.h"

namespace crashkit {
namespace crash_state {

inline constexpr char magic[8] = {'C', 'R', 'A', 'S', 'H', 'K', 'I', 'T'};
inline constexpr std::uint32_t layout_version = 1;

// Limits a reader accepts, far above what the kit writes.
inline constexpr std::uint32_t max_scope_capacity = 1u << 20;
inline constexpr std::uint32_t max_slot_count = 10000;
inline constexpr std::uint32_t max_slot_capacity = 1u << 16;

// What the signal handler records about the crash.
struct crash_record {
  std::int32_t signal;
  std::int32_t code;  // the signal's si_code
  std::int32_t pid;
  std::int32_t tid;
  std::int64_t seconds;  // wall-clock time of the crash
  std::int64_t nanoseconds;
  std::uint64_t address;  // the signal's si_addr
};

// Values of header::crashed (stored in shared memory: the numbers are fixed).
enum crash_progress : std::uint32_t {
  no_crash = 0,
  recording = 1,  // the signal handler began and may not have finished
  recorded = 2,
};

// At offset 0. Fields that change while the process runs are written with atomic stores.
struct header {
  char magic[8];
  std::uint32_t version;
  std::uint32_t header_size;  // sizeof(header); the scope buffers follow
  std::uint32_t scope_capacity;
  std::uint32_t slot_count;
  std::uint32_t slot_capacity;   // bytes of text per slot, after its slot_header
  std::int32_t owner_pid;        // only this process records crashes (not a forked copy)
  std::uint32_t consent_allows;  // 1: a crash report may be written
  std::uint32_t closing;         // 1: the kit lets the handler go; no report
  std::uint32_t crashed;         // crash_progress
  std::uint32_t scope_index;     // 0 or 1: the buffer holding the current scope
  std::uint32_t scope_length[2];
  std::uint32_t reserved;
  std::uint64_t breadcrumb_count;  // breadcrumbs written so far; number n sits in slot n % count
  crash_record crash;
};

// Before each slot's text. The sequence is odd while the slot is being written.
struct slot_header {
  std::uint32_t sequence;
  std::uint32_t length;
};

// Bytes of a layout with these capacities.
std::size_t total_size(std::uint32_t scope_capacity, std::uint32_t slot_count,
                       std::uint32_t slot_capacity);

// What a reader finds.
struct snapshot {
  crash_progress crashed = no_crash;
  bool consent_allows = false;
  bool closing = false;
  crash_record crash = {};
  value scope = value::object();   // an object; empty when the text was unreadable
  std::vector<value> breadcrumbs;  // objects, oldest first; unreadable slots left out
};

// Reads a copy of the shared bytes: nullopt (with the reason in *error when given) when they do
// not hold this layout.
std::optional<snapshot> read(const void* bytes, std::size_t size, std::string* error = nullptr);

// The crash report event for a snapshot of a crashed process: level fatal, the signal as the
// exception (type "SIGSEGV" and the like), the crash time, release, dist, environment, tags and
// user from the scope, and the breadcrumbs.
value crash_event(const snapshot& state);

}  // namespace crash_state
}  // namespace crashkit
