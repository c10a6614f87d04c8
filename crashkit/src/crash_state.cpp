/*
 * Turns the raw bytes of the shared crash state into a snapshot, and a snapshot into a fatal
 * event. read settles the header before it derives any offset from it, then parses the current
 * scope buffer and walks the breadcrumb ring. A bad header refuses the whole state, while a bad
 * scope or slot only leaves that piece out. crash_event works from the snapshot alone, so the
 * shared memory may be gone by then. The offsets in read must stay in step with total_size.
 */
#include "crashkit/crash_state.h"

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "json_text.h"
#include "time_text.h"

namespace crashkit {
namespace crash_state {
namespace {

std::optional<snapshot> refuse(std::string* error, const char* reason) {
  if (error != nullptr) *error = reason;
  return std::nullopt;
}

struct signal_text {
  int number;
  const char* name;
  const char* description;
};

constexpr signal_text signal_texts[] = {
    {SIGSEGV, "SIGSEGV", "Segmentation fault"},
    {SIGABRT, "SIGABRT", "Aborted"},
    {SIGBUS, "SIGBUS", "Bus error"},
    {SIGFPE, "SIGFPE", "Floating-point exception"},
    {SIGILL, "SIGILL", "Illegal instruction"},
    {SIGTRAP, "SIGTRAP", "Trace or breakpoint trap"},
    {SIGSYS, "SIGSYS", "Bad system call"},
};

// Signals whose address is the faulting one.
bool has_fault_address(int number) {
  return number == SIGSEGV || number == SIGBUS || number == SIGILL || number == SIGFPE;
}

// An unlisted signal keeps its number as its name: 42 gives type "signal 42" and value "Signal
// 42". A SIGSEGV at address 16 gives "Segmentation fault at 0x10".
value exception_for(const crash_record& crash) {
  std::string name = "signal " + std::to_string(crash.signal);
  std::string description = "Signal " + std::to_string(crash.signal);
  for (const signal_text& known : signal_texts) {
    if (known.number == crash.signal) {
      name = known.name;
      description = known.description;
    }
  }
  if (has_fault_address(crash.signal)) {
    // The longest text needs 23 bytes: 6 for " at 0x", 16 hex digits and the ending zero.
    char address[40];
    std::snprintf(address, sizeof address, " at 0x%llx",
                  static_cast<unsigned long long>(crash.address));
    description += address;
  }
  value mechanism{
      {"type", "signalhandler"},
      {"handled", false},
      {"synthetic", true},
      {"meta",
       value{{"signal", value{{"number", crash.signal}, {"code", crash.code}, {"name", name}}}}}};
  value exception{{"type", name}, {"value", description}, {"mechanism", std::move(mechanism)}};
  return value{{"values", value::array({std::move(exception)})}};
}

}  // namespace

// Two scope buffers and the ring follow the header: capacities 1000, 10 and 100 give 2000 + 10 *
// (8 + 100) = 3080 bytes after it.
std::size_t total_size(std::uint32_t scope_capacity, std::uint32_t slot_count,
                       std::uint32_t slot_capacity) {
  return sizeof(header) + 2 * std::size_t{scope_capacity} +
         std::size_t{slot_count} * (sizeof(slot_header) + slot_capacity);
}

std::optional<snapshot> read(const void* bytes, std::size_t size, std::string* error) {
  const auto* base = static_cast<const unsigned char*>(bytes);
  header top;
  if (size < sizeof top) return refuse(error, "shorter than the header");
  // The checks and the later uses share this one copy, since the handler also calls this on live
  // memory that the process may be changing.
  std::memcpy(&top, base, sizeof top);
  if (std::memcmp(top.magic, magic, sizeof magic) != 0) return refuse(error, "not a crash state");
  if (top.version != layout_version || top.header_size != sizeof(header)) {
    return refuse(error, "another layout version");
  }
  // Checked before the sizes are multiplied: at these limits the total is about 658 million bytes,
  // so it cannot wrap.
  if (top.scope_capacity > max_scope_capacity || top.slot_count > max_slot_count ||
      top.slot_capacity > max_slot_capacity) {
    return refuse(error, "capacities out of range");
  }
  if (total_size(top.scope_capacity, top.slot_count, top.slot_capacity) > size) {
    return refuse(error, "shorter than its capacities");
  }
  // Keeps the cast to crash_progress below within its named values.
  if (top.crashed > recorded) return refuse(error, "unknown crash progress");

  snapshot state;
  state.crashed = static_cast<crash_progress>(top.crashed);
  // Only exactly 1 counts as consent; a stray 2 reads as refused.
  state.consent_allows = top.consent_allows == 1;
  state.closing = top.closing == 1;
  state.crash = top.crash;

  // The index is checked first because it then selects one of the two lengths.
  if (top.scope_index <= 1 && top.scope_length[top.scope_index] <= top.scope_capacity) {
    const auto* text = reinterpret_cast<const char*>(
        base + sizeof(header) + std::size_t{top.scope_index} * top.scope_capacity);
    std::optional<value> scope =
        parse_json(std::string_view(text, top.scope_length[top.scope_index]));
    if (scope && scope->is_object()) state.scope = std::move(*scope);
  }

  if (top.slot_count > 0) {
    const std::size_t slots = sizeof(header) + 2 * std::size_t{top.scope_capacity};
    const std::size_t stride = sizeof(slot_header) + top.slot_capacity;
    const std::uint64_t count = top.breadcrumb_count;
    // Starts at the oldest breadcrumb still in the ring: with 130 written and 100 slots, numbers
    // 30 to 129 are read, from slots 30 to 99 and then 0 to 29. However large the count, at most
    // slot_count rounds run.
    const std::uint64_t first = count > top.slot_count ? count - top.slot_count : 0;
    for (std::uint64_t number = first; number < count; ++number) {
      const std::size_t offset = slots + static_cast<std::size_t>(number % top.slot_count) * stride;
      slot_header slot;
      // Copied out because a slot capacity that is no multiple of 4 leaves later slot headers
      // unaligned.
      std::memcpy(&slot, base + offset, sizeof slot);
      if ((slot.sequence & 1) != 0 || slot.length > top.slot_capacity) continue;  // torn or corrupt
      const auto* text = reinterpret_cast<const char*>(base + offset + sizeof slot);
      std::optional<value> breadcrumb = parse_json(std::string_view(text, slot.length));
      if (breadcrumb && breadcrumb->is_object())
        state.breadcrumbs.push_back(std::move(*breadcrumb));
    }
  }
  return state;
}

value crash_event(const snapshot& state) {
  const crash_record& crash = state.crash;
  std::string when;
  if (crash.seconds > 0) {
    when = rfc3339(crash.seconds, crash.nanoseconds);
  } else {
    when = timestamp_now();  // the record was cut short: the report's time will do
  }
  value event{{"event_id", new_event_id()},
              {"timestamp", when},
              {"platform", "native"},
              {"level", level_name(level::fatal)}};
  // Empty texts are left out of the event, not sent as blank fields.
  for (const char* key : {"release", "dist", "environment"}) {
    const auto found = state.scope.find(key);
    if (found != state.scope.end() && found->is_string() && !found->get<std::string>().empty()) {
      event[key] = *found;
    }
  }
  for (const char* key : {"tags", "user"}) {
    const auto found = state.scope.find(key);
    if (found != state.scope.end() && found->is_object() && !found->empty()) event[key] = *found;
  }
  event["exception"] = exception_for(crash);
  // Names the crashed thread by its id only; the record holds no stack.
  event["threads"] = value{
      {"values", value::array({value{{"id", crash.tid}, {"crashed", true}, {"current", true}}})}};
  if (!state.breadcrumbs.empty()) event["breadcrumbs"] = value{{"values", state.breadcrumbs}};
  return event;
}

}  // namespace crash_state
}  // namespace crashkit
