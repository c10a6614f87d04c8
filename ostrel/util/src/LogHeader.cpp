/*
 * Builds the text that precedes a log entry from a set of decoration bits, and turns levels and
 * decorations into names and back. FormatHeader takes the current time and passes it to
 * FormatHeaderAt, which checks the arguments and appends the chosen pieces in a fixed order,
 * whatever the order in which the caller combined the bits. The conversions and the two listing
 * methods read the same constant tables, so a name added to a table reaches them together.
 */
#include "ostrel/util/LogHeader.h"

#include <cstring>
#include <optional>

#include "LocalTime.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/StringUtils.h"
#include "ostrel/util/SystemInfo.h"
#include "ostrel/util/Thread.h"
#include "ostrel/util/TimeSpec.h"
#include "winsys/errors.h"

namespace ostrel {
namespace util {

namespace {

struct Name {
  ui32 value;
  const char* text;
};

// The order here is the order in which GetLevels lists the levels.
constexpr Name LevelNames[] = {
    {LogHeader::Error, "Error"},
    {LogHeader::Warning, "Warning"},
    {LogHeader::Info, "Info"},
    {LogHeader::Debug, "Debug"},
    {LogHeader::Development, "Development"},
};

// The single flags, lowest bit first.
constexpr Name FlagNames[] = {
    {LogHeader::EntrySeparator, "EntrySeparator"},
    {LogHeader::Subsystem, "Subsystem"},
    {LogHeader::Level, "Level"},
    {LogHeader::Date, "Date"},
    {LogHeader::Time, "Time"},
    {LogHeader::HostName, "HostName"},
    {LogHeader::ProcessId, "ProcessId"},
    {LogHeader::ProcessPath, "ProcessPath"},
    {LogHeader::ProcessStartTime, "ProcessStartTime"},
    {LogHeader::ProcessUpTime, "ProcessUpTime"},
    {LogHeader::ThreadId, "ThreadId"},
    {LogHeader::Location, "Location"},
    {LogHeader::Multiline, "Multiline"},
};

// Looked up before the single flags. NoDecorations has to be here, as it has no bit by which the
// flag search could find it.
constexpr Name CombinationNames[] = {
    {LogHeader::NoDecorations, "NoDecorations"},
    {LogHeader::All, "All"},
    {LogHeader::SubsystemAll, "SubsystemAll"},
};

template <std::size_t N>
const char* FindText(const Name (&names)[N], ui32 value) {
  for (const Name& name : names) {
    if (name.value == value) return name.text;
  }
  return nullptr;
}

// The value of the name that is exactly text; fallback when none is.
template <std::size_t N>
ui32 FindValue(const Name (&names)[N], const std::string& text, ui32 fallback) {
  for (const Name& name : names) {
    if (text == name.text) return name.value;
  }
  return fallback;
}

// "[1d 2h 3m 4s 5ms] " and its shorter forms, starting at the first non-zero unit; "" for 0.
std::string FormatUpTime(const TimeSpec& upTime) {
  // For 93784 s and 5 ms: one day leaves 7384 s, two hours leave 184 s, which is 3 min 4 s, so
  // "[1d 2h 3m 4s 5ms] ".
  const i64 s = upTime.seconds;
  const int days = static_cast<int>(s / 86400);
  const int hours = static_cast<int>((s % 86400) / 3600);
  const int minutes = static_cast<int>((s % 3600) / 60);
  const int seconds = static_cast<int>(s % 60);
  const int milliseconds = static_cast<int>(upTime.nanoseconds / 1000000);
  // Units below the first non-zero one are printed even when zero: 3600 s gives "[1h 0m 0s 0ms] ".
  if (days > 0) {
    return FormatString("[%dd %dh %dm %ds %dms] ", days, hours, minutes, seconds, milliseconds);
  }
  if (hours > 0) return FormatString("[%dh %dm %ds %dms] ", hours, minutes, seconds, milliseconds);
  if (minutes > 0) return FormatString("[%dm %ds %dms] ", minutes, seconds, milliseconds);
  if (seconds > 0) return FormatString("[%ds %dms] ", seconds, milliseconds);
  if (milliseconds > 0) return FormatString("[%dms] ", milliseconds);
  // An up time below one millisecond also ends here, as the division above cuts it to 0.
  return std::string();
}

}  // namespace

std::string LogHeader::FormatHeader(ui32 decorations, const char* subsystem, ui32 level,
                                    const char* file, const char* function, i32 line,
                                    const char* buildTime) {
  return FormatHeaderAt(GetCurrentTime(), decorations, subsystem, level, file, function, line,
                        buildTime);
}

// The date, the time and the up time all come from now, so the pieces of one header agree with
// each other.
std::string LogHeader::FormatHeaderAt(const TimeSpec& now, ui32 decorations,
                                      const char* subsystem, ui32 level, const char* file,
                                      const char* function, i32 line, const char* buildTime) {
  // Checked before the decorations are looked at, so a null text or a level out of range throws
  // even when its piece is not asked for.
  if (decorations > SubsystemAll || subsystem == nullptr || level < Error ||
      level > Development || file == nullptr || function == nullptr || buildTime == nullptr) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  }
  std::string header;
  if (decorations == NoDecorations) return header;
  // The separator is a line of its own and so needs Multiline as well; EntrySeparator alone adds
  // nothing.
  if ((decorations & EntrySeparator) != 0 && (decorations & Multiline) != 0) {
    header.append(80, '*');
    header += "\n";
  }
  if ((decorations & Subsystem) != 0) {
    header += subsystem;
    header += " ";
  }
  if ((decorations & Level) != 0) {
    header += levelTostring(level);
    header += " ";
  }
  if ((decorations & (Date | Time)) != 0) {
    // One local-time conversion serves both pieces.
    if (const std::optional<tm> local = detail::ToLocalTime(now)) {
      if ((decorations & Date) != 0) header += detail::FormatLocalTime(*local, "%a %b %d %Y ");
      if ((decorations & Time) != 0) header += detail::FormatLocalTime(*local, "%X ");
    }
  }
  const ui32 systemPieces = HostName | ProcessId | ProcessPath;
  // Null unless one of systemPieces is set. A new piece that reads systemInfo must have its flag
  // added to that mask, or it would go through a null pointer.
  const SystemInfo* systemInfo =
      (decorations & systemPieces) != 0 ? &SystemInfo::Instance() : nullptr;
  if ((decorations & HostName) != 0) {
    header += systemInfo->GetHostName();
    header += " ";
  }
  const bool processId = (decorations & ProcessId) != 0;
  const bool threadId = (decorations & ThreadId) != 0;
  // Asked for together, the two ids share one pair of brackets, process first; alone, each gets
  // its own.
  if (processId && threadId) {
    header += FormatString("[%u:%s] ", systemInfo->GetProcessId(),
                           FormatThreadId(GetCurrentThreadId(), "%05u").c_str());
  } else if (processId) {
    header += FormatString("[%u] ", systemInfo->GetProcessId());
  } else if (threadId) {
    header += FormatString("[%s] ", FormatThreadId(GetCurrentThreadId(), "%05u").c_str());
  }
  if ((decorations & ProcessPath) != 0) {
    header += systemInfo->GetProcessPath();
    header += " ";
  }
  if ((decorations & ProcessStartTime) != 0) {
    // The start never changes: formatted for the first entry only. Never destroyed, so that
    // entries logged while the process's static objects are destroyed still find it.
    static const std::string& startTime =
        *new std::string(FormatTimeSpec(processStartTime(), "%c") + " ");
    header += startTime;
  }
  if ((decorations & ProcessUpTime) != 0) header += FormatUpTime(now - processStartTime());
  // Ends the line of the pieces above, so that the location starts on a new one. With no pieces
  // above there is no break, which would leave an empty first line.
  if (!header.empty() && (decorations & Multiline) != 0) header += "\n";
  if ((decorations & Location) != 0) {
    header += FormatString("%s:%s:%d (%s)", file, function, line, buildTime);
    if ((decorations & Multiline) != 0) header += "\n";
  }
  return header;
}

std::string LogHeader::levelTostring(ui32 level) {
  const char* text = FindText(LevelNames, level);
  return text != nullptr ? text : "Invalid";
}

// The match is exact, with case and spaces counted: "Error" is found, while "error" and " Error"
// give Invalid.
ui32 LogHeader::stringTolevel(const std::string& text) {
  return FindValue(LevelNames, text, Invalid);
}

// Gives a single name: that of a combination when the value equals it, otherwise that of the
// lowest named flag set, so Level | Date gives "Level". With no named bit set the text is empty.
std::string LogHeader::decorationsTostring(ui32 decorations) {
  const char* text = FindText(CombinationNames, decorations);
  if (text != nullptr) return text;
  for (const Name& flag : FlagNames) {
    if ((decorations & flag.value) != 0) return flag.text;
  }
  return std::string();
}

// Reads one combination name or flag names joined by '|'. In "Level | Date" the bar is at 6, so
// the pieces are "Level " and " Date", trimmed before the lookup. Unknown pieces add no bits, and
// a combination name counts only as the whole text: "All|Date" gives just Date.
ui32 LogHeader::stringTodecorations(const std::string& text) {
  // The mark for "not found" is ~0u because 0 is the value of NoDecorations, a valid result.
  const ui32 combination = FindValue(CombinationNames, text, ~0u);
  if (combination != ~0u) return combination;
  ui32 decorations = NoDecorations;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t bar = text.find('|', begin);
    const std::string piece = text.substr(begin, bar == std::string::npos ? bar : bar - begin);
    decorations |= FindValue(FlagNames, TrimSpaces(piece.c_str()), NoDecorations);
    if (bar == std::string::npos) return decorations;
    // After a bar at the very end, begin equals the length of the text; substr allows that and
    // gives an empty last piece, which adds nothing.
    begin = bar + 1;
  }
}

void LogHeader::GetLevels(std::vector<ui32>& levels) {
  for (const Name& name : LevelNames) levels.push_back(name.value);
}

// Appends to what the vector already holds. Each value listed has a name of its own, which
// decorationsTostring gives and stringTodecorations reads back.
void LogHeader::GetDecorations(std::vector<ui32>& decorations) {
  decorations.push_back(NoDecorations);
  for (const Name& flag : FlagNames) decorations.push_back(flag.value);
  decorations.push_back(All);
  decorations.push_back(SubsystemAll);
}

}  // namespace util
}  // namespace ostrel
