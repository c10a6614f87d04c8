#pragma once
// Values of the crash-reporting kit: events, breadcrumbs, users, tags and contexts are JSON
// documents in the report protocol's event schema. The builders stamp what the kit supplies
// (event id, timestamp, platform). Plain functions without shared state: any thread may call.

#include <nlohmann/json.hpp>
#include <string>

namespace crashkit {

using value = nlohmann::json;

// Report levels with the protocol's numbering (stored and sent: the numbers are fixed).
enum class level : int {
  debug = -1,
  info = 0,
  warning = 1,
  error = 2,
  fatal = 3,
};

// "debug", "info", "warning", "error", "fatal"; "unknown" for any other number.
const char* level_name(level l);

// A random identifier (UUID version 4) as 32 lower-case hex digits, the protocol's event id.
std::string new_event_id();

// The time now in the protocol's form: RFC 3339, UTC, milliseconds ("2024-05-01T12:00:00.250Z").
std::string timestamp_now();

// A new event: "event_id", "timestamp" and "platform" ("native").
value new_event();
// A new event with "level", "logger" (when not empty) and "message" {"formatted": text}.
value new_message_event(level l, const std::string& logger, const std::string& text);
// A breadcrumb: "timestamp", and "type" and "message" when not empty.
value new_breadcrumb(const std::string& type, const std::string& message);

// Adds the calling thread's stack to event as its one thread ("threads"): return addresses,
// outermost caller first, with the module and symbol where the dynamic linker knows them.
void add_stacktrace(value& event);

// Compact JSON text; strings that are not valid UTF-8 get U+FFFD for their bad bytes instead of
// failing.
std::string to_json(const value& v);

}  // namespace crashkit
