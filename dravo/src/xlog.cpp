/*
 * Turns a logging call into a record for the log file, a console line, or both. The first message
 * after start or after xLogEnable runs the initialisation, which reads the registry settings,
 * opens the log file and writes header lines through xLog itself. After that each message is
 * checked against the output mask, the levels and, for the console alone, the tags, and it is
 * formatted only if an output wants it. Settings, tag sets and the open file live in one shared
 * state; init_mutex serialises the initialisation and file_mutex guards the file.
 */
#include "dravo/xlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <ctime>

#include "clock.h"
#include "dravo/log_buffer.h"
#include "log_folder.h"
#include "registry_settings.h"
#include "state.h"
#include "text.h"
#include "winsys/debug_output.h"
#include "winsys/module_file_name.h"
#include "winsys/process_list.h"
#include "winsys/unicode.h"

namespace dravo {

namespace {

using detail::state;

constexpr const char namespace_name[] = "dravo";
constexpr const char own_function[] = "dravo::xLogInit";

// Set on the thread that runs the initialisation, whose own header lines must not wait for it.
thread_local bool initialising = false;

// Levels from 4 up all read as VERBOSE, so a level of 9 cannot index past the table.
const char* level_name(std::uint32_t level) {
  static const char* const names[] = {"ERROR", "WARNING", "INFO", "DEBUG", "VERBOSE"};
  return names[level < 4 ? level : 4];
}

// Edits a copy of the tag sets and publishes it once at the end, so sets another thread already
// holds do not change under it. "-* +net" ends restricted with net enabled; "-disk" ends
// unrestricted with disk disabled.
void apply_tags(state& s, const std::string& value) {
  auto tags = std::make_shared<detail::tag_sets>();
  if (const auto existing = s.tags()) *tags = *existing;
  // A non-empty value starts out unrestricted, and only a "-*" token restricts again. An empty
  // value leaves the mode as it was.
  if (!value.empty()) s.restrict_mode = false;
  std::size_t start = 0;
  // The last token ends at size(), so start becomes size() + 1 and the loop stops. Doubled blanks
  // give empty tokens, which no branch takes.
  while (start <= value.size()) {
    std::size_t end = value.find(' ', start);
    if (end == std::string::npos) end = value.size();
    const std::string token = value.substr(start, end - start);
    // Tested before the '-' branch, which would otherwise disable a tag called "*". It wipes the
    // tokens before it, so "+net -*" enables nothing.
    if (token == "-*") {
      tags->enabled.clear();
      tags->disabled.clear();
      s.restrict_mode = true;
    } else if (token.size() > 1 && token[0] == '+') {
      // Adding to one set removes from the other, so a tag is never in both and the later token
      // wins.
      tags->enabled.insert(token.substr(1));
      tags->disabled.erase(token.substr(1));
    } else if (token.size() > 1 && token[0] == '-') {
      tags->disabled.insert(token.substr(1));
      tags->enabled.erase(token.substr(1));
    }
    start = end + 1;
  }
  s.set_tags(std::move(tags));
}

std::string local_time_text(std::time_t time, const char* format) {
  std::tm local{};
  ::localtime_r(&time, &local);
  char text[128];
  // strftime returns 0 when the text does not fit, which gives an empty string here.
  return std::string(text, std::strftime(text, sizeof text, format, &local));
}

// The log file, appended to, owner-only, never through a link.
FILE* open_log_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, "a");
  // A failed fdopen leaves the descriptor open, so it is closed here.
  if (file == nullptr) ::close(fd);
  return file;
}

// Runs with init_mutex held and initialising set, so its own xLog calls pass straight through
// ensure_initialised.
void initialise(state& s) {
  if (!s.tags()) s.set_tags(std::make_shared<detail::tag_sets>());
  std::uint32_t tag_level = s.tag_level;
  if (detail::read_registry_number("logTagLevel", tag_level)) s.tag_level = tag_level;
  std::string tags;
  if (detail::read_registry_text("LogTags", tags)) apply_tags(s, tags);

  const std::time_t start = std::time(nullptr);
  std::string executable;
  winsys::get_module_file_name(executable);
  const std::string process_name = detail::process_name_of(executable);
  std::string file_path;
  if (s.output_mask & detail::output_file) {
    const std::string folder = detail::log_folder();
    if (folder.empty()) {
      xLog("xlog", LevelError, own_function, "Could not get path for log files");
    } else {
      char name[256];
      std::snprintf(name, sizeof name, "xlog_%s_%u_%s_%s.dblog", local_time_text(start, "%Y%m%d_%H%M%S").c_str(),
                    static_cast<unsigned>(::getpid()), process_name.c_str(), namespace_name);
      const std::string path = folder + name;
      bool opened;
      {
        // The block ends the lock before the outcome is reported; opened and file_path carry the
        // result out of it.
        std::lock_guard<std::mutex> guard(s.file_mutex);
        s.process_id = static_cast<std::uint32_t>(::getpid());
        s.process_name = process_name;
        // A file still open from an earlier initialisation is kept, and the header then names that
        // file's path.
        if (s.file == nullptr) {
          s.file = open_log_file(path);
          if (s.file != nullptr) s.file_path = path;
        }
        opened = s.file != nullptr;
        if (opened) file_path = s.file_path;
      }
      if (!opened) xLog("xlog", LevelError, own_function, "Could not create log file %s", path.c_str());
    }
  }

  xLog("xlog", LevelInfo, own_function, "----------------------------------------");
  xLog("xlog", LevelInfo, own_function, "%s", local_time_text(start, "%c %Z").c_str());
  // Both levels are raised or lowered to Info while the header is written, so a file level of 0
  // does not suppress it. The exchanged values are the configured ones: they are printed in the
  // next line and put back after the logfile line.
  const std::uint32_t console_level = s.console_level.exchange(LevelInfo);
  const std::uint32_t file_level = s.file_level.exchange(LevelInfo);
  xLog("xlog", LevelInfo, own_function, "procname=%s namespace=%s logginglevel=%d loggingoutput=%d fileLevel=%d",
       process_name.c_str(), namespace_name, static_cast<int>(console_level), static_cast<int>(s.output_mask.load()),
       static_cast<int>(file_level));
  xLog("xlog", LevelInfo, own_function, "defaultEnabled=%d, defaultOutput=%d, defaultLevel=%d, defaultFileLevel=%d", 0,
       static_cast<int>(detail::default_output_mask), static_cast<int>(detail::default_console_level),
       static_cast<int>(detail::default_file_level));
  if (!file_path.empty()) xLog("xlog", LevelInfo, own_function, "logfile=%s", file_path.c_str());
  s.console_level = console_level;
  s.file_level = file_level;
  // The process name is the path with characters left out, so equal lengths mean that the path
  // would add nothing.
  if (!executable.empty() && executable.size() != process_name.size()) {
    xLog("xlog", LevelInfo, own_function, "exe=%s", executable.c_str());
  }
  std::int64_t started_ms = 0;
  if (winsys::process_creation_time(static_cast<std::uint32_t>(::getpid()), started_ms)) {
    xLog("xlog", LevelInfo, own_function, "procstart=%s",
         local_time_text(static_cast<std::time_t>(started_ms / 1000), "%c %Z").c_str());
  }
  // The tags are written in the syntax that LogTags takes, each with a leading blank.
  std::string tag_text = s.restrict_mode ? " -*" : "";
  if (const auto sets = s.tags()) {
    for (const std::string& tag : sets->enabled) tag_text += " +" + tag;
    for (const std::string& tag : sets->disabled) tag_text += " -" + tag;
  }
  xLog("xlog", LevelInfo, own_function, "tags=%s", tag_text.c_str());
  if (s.output_mask & detail::output_file) XLogPlatformSpecific::purgeOldLogFiles(process_name.c_str(), namespace_name);
}

void ensure_initialised(state& s) {
  // The thread that is initialising already holds init_mutex and would deadlock on it, hence the
  // first test. The acquire load pairs with the release store below, so a thread that sees true
  // also sees the settings.
  if (initialising || s.initialised.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> guard(s.init_mutex);
  // Another thread may have finished the work while this one waited for the lock.
  if (s.initialised.load()) return;
  initialising = true;
  std::uint32_t value;
  // Registry values override what xLogEnable set, including whether logging is on at all.
  if (detail::read_registry_number("logging", value)) s.enabled = value != 0;
  if (detail::read_registry_number("logginglevel", value)) s.console_level = value;
  if (detail::read_registry_number("loggingoutput", value)) s.output_mask = value;
  if (s.enabled) initialise(s);
  initialising = false;
  s.initialised.store(true, std::memory_order_release);
}

// Whether the tag filter lets a message above the console level through.
bool tag_passes(const state& s, std::string_view tag) {
  const auto sets = s.tags();
  const std::string name(tag);
  // A disabled tag is refused in either mode; an enabled one matters only when restricted.
  if (sets && sets->disabled.count(name) != 0) return false;
  return !s.restrict_mode || (sets && sets->enabled.count(name) != 0);
}

void print_console_line(const state& s, std::uint32_t level, const char* function, const char* message) {
  const detail::function_name name = detail::shorten_function(function);
  std::string_view text = message, inline_tag;
  const bool tagged = detail::split_inline_tag(message, inline_tag, text);
  // A message that repeats its function's name loses it: "method said hi" from Class::method
  // prints as "Class::method said hi".
  const std::string body(detail::strip_function_prefix(text, name));
  char line[1024];
  if (tagged) {
    const std::string tag(inline_tag);
    detail::bounded_format(line, sizeof line, "%s - %.*s -%s- %s\n", level_name(level),
                           static_cast<int>(name.short_name.size()), name.short_name.c_str(), tag.c_str(), body.c_str());
  } else {
    detail::bounded_format(line, sizeof line, "%s - %.*s %s\n", level_name(level),
                           static_cast<int>(name.short_name.size()), name.short_name.c_str(), body.c_str());
  }
  const std::uint32_t mask = s.output_mask;
  if (mask & detail::output_stdout) {
    std::fputs(line, stdout);
    // Once the log buffer is shut down, each line is flushed at once instead of staying in stdio's
    // buffer.
    if (detail::log_buffer_shut_down()) std::fflush(stdout);
  }
  if (mask & detail::output_debugger) {
    // A line that does not convert to UTF-16 is not sent to the debugger.
    if (const auto wide = winsys::utf8_to_utf16(line)) winsys::output_debug_string(wide->c_str());
  }
}

}  // namespace

// Returns false only when LogBuffer::insert refuses the record, in which case the console line is
// left out too. A message that is filtered out or logged while disabled counts as success.
bool xLog(const char* tag, std::uint32_t level, const char* function, const char* format, ...) {
  state& s = detail::get_state();
  ensure_initialised(s);
  // Must follow ensure_initialised, which may change the flag from the registry.
  if (!s.enabled) return true;
  const std::uint64_t monotonic = detail::monotonic_microseconds();
  const std::int64_t wall = detail::wall_microseconds();
  const std::uint32_t mask = s.output_mask;
  // tag_level is the console's upper limit, whatever the tags say.
  bool console = (mask & (detail::output_stdout | detail::output_debugger)) != 0 && level <= s.tag_level;
  const bool file = (mask & detail::output_file) != 0 && level <= s.file_level;
  tag = tag != nullptr ? tag : "";
  function = function != nullptr ? function : "";
  if (console) {
    std::string_view effective = tag, inline_tag, rest;
    // The tag is looked for in the unformatted text, so one supplied through an argument does not
    // affect the filter.
    if (detail::split_inline_tag(format, inline_tag, rest)) effective = inline_tag;
    // Levels up to console_level need no tag check. With console level 1, tag level 3 and "-*
    // +net", an Info message (2) prints for net but not for disk, and an Error prints for both.
    if (!effective.empty() && level > s.console_level) console = tag_passes(s, effective);
  }
  if (!console && !file) return true;

  char message[1024];
  va_list arguments;
  va_start(arguments, format);
  const std::size_t length = detail::bounded_vformat(message, sizeof message, format, arguments);
  va_end(arguments);
  if (file && !LogBuffer::insert(monotonic, wall, detail::current_thread_id(), level, tag, function, message, length)) {
    return false;
  }
  if (console) print_console_line(s, level, function, message);
  return true;
}

// Switching off shuts the buffer down before taking file_mutex to close the file. Either way the
// output goes back to the file alone, and clearing initialised makes the next message read the
// registry and write a header again.
void xLogEnable(bool on) {
  state& s = detail::get_state();
  if (s.enabled && !on) {
    LogBuffer::shutdown2();
    std::lock_guard<std::mutex> guard(s.file_mutex);
    if (s.file != nullptr) detail::close_file_locked(s);
  }
  s.enabled = on;
  s.output_mask = detail::output_file;
  s.file_level = detail::default_file_level;
  s.initialised = false;
}

// Lasts until the next xLogEnable, or until an initialisation that finds a loggingoutput value.
void xLogSetOutput(std::uint32_t mask) { detail::get_state().output_mask = mask; }

// Adds to the enabled tags, drops the disabled ones and restricts the console to the result. Does
// nothing once the log buffer is shut down.
void xLogSetTags(const std::vector<std::string>& tags) {
  if (detail::log_buffer_shut_down()) return;
  state& s = detail::get_state();
  auto sets = std::make_shared<detail::tag_sets>();
  if (const auto existing = s.tags()) sets->enabled = existing->enabled;
  sets->enabled.insert(tags.begin(), tags.end());
  s.restrict_mode = true;
  s.set_tags(std::move(sets));
}

void xLogShutdown() { LogBuffer::shutdown(); }

// Returns true when the condition failed, so a caller can branch on the failure; execution carries
// on.
bool xAssert(bool condition, const char* expression, const char* file, int line) {
  if (condition) return false;
  xLog("xlog", LevelError, "dravo::xAssert", "%s(%d): ASSERT FAILURE! Expression: %s\n", file, line, expression);
  return true;
}

void xlogShutdown_() { xLog("xlog", LevelInfo, "dravo::xlogShutdown_", "%s", ""); }

}  // namespace dravo
