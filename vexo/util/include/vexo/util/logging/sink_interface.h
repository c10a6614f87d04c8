#pragma once
// Where a logging::logger's lines end up: a sink takes finished text lines with their type. Its
// owner keeps it alive through shared ownership; loggers hold only weak references, so a sink
// can go while loggers still exist. Implementations are called from any thread at any time.

#include <cstdint>
#include <string>

namespace vexo::util::logging {

// Line types (stored in no file; the numbers are the ones every sink understands).
enum line_type : std::int32_t {
  info = 0,
  warning = 1,
  error = 2,
};

class sink_interface {
 public:
  virtual ~sink_interface() = default;

  // Writes one line of the type; text carries its own line end.
  virtual void log_message(std::int32_t type, const std::string& text) = 0;
  // Whether a line of the type would be written now, so that callers can skip formatting it.
  // The default writes everything.
  virtual bool is_enabled(std::int32_t type) const;
};

}  // namespace vexo::util::logging
