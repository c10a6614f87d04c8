// The log file: one record becomes one file line per line of its message.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include "dravo/log_buffer.h"
#include "dravo/xlog.h"
#include "state.h"
#include "text.h"

namespace dravo {

namespace detail {

state& get_state() {
  static state instance;
  return instance;
}

// The pointer is cleared even when fclose fails, because the stream may not be used again either
// way.
int close_file_locked(state& s) {
  const int result = std::fclose(s.file) == 0 ? 0 : errno;
  s.file = nullptr;
  return result;
}

// Call without file_mutex held: these messages go through xLog and can reach output_to_file, which
// locks it.
void report_file_failure(const char* operation, const char* place, int error, int close_error) {
  xLog("xlog", LevelError, "dravo::LogFpErrorAndClose", "%s failed in %s, errno=%d", operation, place, error);
  if (close_error != 0) {
    xLog("xlog", LevelError, "dravo::LogFpErrorAndClose", "fclose failed after %s failure in %s, errno=%d", operation,
         place, close_error);
  }
}

std::uint32_t current_thread_id() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

}  // namespace detail

void LogFpErrorAndClose(const char* operation, const char* place) {
  detail::state& s = detail::get_state();
  // Copied before locking and closing can change errno. If the file is already closed, nothing is
  // logged.
  const int error = errno;
  int close_error;
  {
    std::lock_guard<std::mutex> guard(s.file_mutex);
    if (s.file == nullptr) return;
    close_error = detail::close_file_locked(s);
  }
  detail::report_file_failure(operation, place, error, close_error);
}

// Expects three terminated strings in a row, as lay_out_record leaves them: the tag between
// dashes, the function name and the message.
void output_to_file(std::uint64_t monotonic_us, std::int64_t wall_us, std::uint32_t thread_id, std::uint32_t level,
                    const char* record_text) {
  detail::state& s = detail::get_state();
  const std::string_view tag_column = record_text;
  const char* function = record_text + tag_column.size() + 1;
  std::string_view message = function + std::strlen(function) + 1;

  std::string inline_column;
  std::string_view inline_tag, rest;
  // An inline tag replaces the record's own in the tag column: "-net- connected" gives the column
  // "-net-" and the message "connected". It must come off before the function prefix, which is
  // looked for at the start of the message.
  if (detail::split_inline_tag(message, inline_tag, rest)) {
    inline_column = "-" + std::string(inline_tag) + "-";
    message = rest;
  }
  const detail::function_name name = detail::shorten_function(function);
  message = detail::strip_function_prefix(message, name);
  const std::string column = inline_column.empty() ? std::string(tag_column) : inline_column;

  char monotonic[32];
  // The six-digit padding keeps the fraction right: 12,000,345 microseconds print as 12.000345.
  std::snprintf(monotonic, sizeof monotonic, "%llu.%06u", static_cast<unsigned long long>(monotonic_us / 1000000),
                static_cast<unsigned>(monotonic_us % 1000000));
  const std::time_t seconds = static_cast<std::time_t>(wall_us / 1000000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char wall[48];
  const std::size_t wall_length = std::strftime(wall, sizeof wall, "%Y/%m/%d %H:%M:%S", &local);
  // Milliseconds are cut, not rounded: a remainder of 234,567 microseconds prints as .234.
  std::snprintf(wall + wall_length, sizeof wall - wall_length, ".%03u",
                static_cast<unsigned>((wall_us % 1000000) / 1000));

  bool failed = false;
  int error = 0, close_error = 0;
  {
    // One hold of the lock covers the whole message, so lines of other records cannot come between
    // its lines.
    std::lock_guard<std::mutex> guard(s.file_mutex);
    // With no open file the record is dropped silently.
    if (s.file == nullptr) return;
    bool first = true;
    // The body runs at least once, so an empty message still gets a line. "a\nb\n" gives two
    // lines, as a final line feed adds none, while blank lines in the middle are kept.
    do {
      const std::size_t end = message.find('\n');
      const std::string_view line = message.substr(0, end);
      message = end == std::string_view::npos ? std::string_view() : message.substr(end + 1);
      const std::string text(line);
      char formatted[1024];
      // Only the first line names the function; later ones print it with precision 0. A line too
      // long for the buffer is cut with a mark but keeps its line feed.
      detail::bounded_format(formatted, sizeof formatted, "%s\t%s\t%d\t<%05d>.%s.%s\t%d\t%-20s\t%.*s %s\n", monotonic,
                             wall, static_cast<int>(s.process_id), static_cast<int>(thread_id), "dravo",
                             s.process_name.c_str(), static_cast<int>(level), column.c_str(),
                             first ? static_cast<int>(name.short_name.size()) : 0, name.short_name.c_str(),
                             text.c_str());
      first = false;
      // The first failure closes the file and drops the remaining lines; the report waits until
      // the lock is released.
      if (std::fputs(formatted, s.file) < 0) {
        failed = true;
        error = errno;
        close_error = detail::close_file_locked(s);
        break;
      }
    } while (!message.empty());
  }
  if (failed) detail::report_file_failure("fputs", "output_to_file", error, close_error);
}

}  // namespace dravo
