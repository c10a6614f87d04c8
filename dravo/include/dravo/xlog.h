#pragma once
// The in-house file logger: messages with a tag, a level and the caller's function name go to
// standard output, the debugger and a dated log file, as the per-executable registry settings
// say. The file is written by a low-priority writer thread (dravo/log_buffer.h). Any thread may
// log at any time; the switches (xLogEnable, xLogSetOutput, xLogSetTags, xLogShutdown) are meant
// for the program's entry thread.

#include <cstdint>
#include <string>
#include <vector>

namespace dravo {

// Levels; lower is more severe.
enum : std::uint32_t {
  LevelError = 0,
  LevelWarning = 1,
  LevelInfo = 2,
  LevelDebug = 3,
  LevelVerbose = 4,
};

// Logs one message. A format that starts with "-tag- " carries its own tag. False only when the
// message was meant for the file and the record buffer refused it (it is counted as lost).
bool xLog(const char* tag, std::uint32_t level, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Switches logging on (file output only, levels up to Verbose, unless the registry says
// otherwise) or off; switching off shuts the record buffer down and closes the file. The next
// xLog reads the registry settings again.
void xLogEnable(bool on);

// Bit 1 standard output, 2 debugger, 4 file.
void xLogSetOutput(std::uint32_t mask);

// Only the given tags pass the tag filter from now on.
void xLogSetTags(const std::vector<std::string>& tags);

// Writes what is buffered and makes every later file record synchronous.
void xLogShutdown();

// Logs "<file>(<line>): ASSERT FAILURE! Expression: <expression>" at Error when the condition
// is false; true then.
bool xAssert(bool condition, const char* expression, const char* file, int line);

// Logs an empty Info message tagged "xlog".
void xlogShutdown_();

// For a failed stdio call on the log file: closes the file and logs the failure.
void LogFpErrorAndClose(const char* operation, const char* place);

namespace XLogPlatformSpecific {
// Deletes this executable's log files that are seven days or more older than its newest one.
void purgeOldLogFiles(const char* process_name, const char* namespace_name);
}  // namespace XLogPlatformSpecific

}  // namespace dravo
